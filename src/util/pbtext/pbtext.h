// The single-line text form of a protobuf message, as Message::ShortDebugString writes it,
// for messages logged once a report: protobuf's text printer builds a printer, a generator
// and a field list per message, tens of µs for a report of three fields. The text is written
// from the message's wire form (its own generated serializer, into a buffer on the stack)
// by a plan made once per type from its descriptor, so a report's text touches neither
// reflection nor the printer; reports come after quiet spells, when every cache is cold.
#pragma once

#include <google/protobuf/message.h>

#include <string>

#include "ostrelpb/reports.pb.h"

namespace hubwarden::pbtext {

// Appends the message's set fields in field-number order ("name: value", a nested message
// "name { ... }", a space between) where every set field, at every depth, is a single
// integer, boolean, enum, double or message of such, with no unknown fields, of a compiled-in
// type; false (and `out` as it was) for any other, which protobuf's printer writes.
bool AppendShort(const google::protobuf::Message& m, std::string& out);

// Message::ShortDebugString's text, written by AppendShort where it can.
std::string Short(const google::protobuf::Message& m);
// The same for a device report, its plan found without a look-up.
std::string Short(const ostrelpb::DeviceReport& r);

// A device report's set case, by the report's plan (no reflection): its field's name ("" for
// none), and its text "name{...}" with the case's message as AppendShort writes it; false
// (and `out` as it was) where the printer must write that message.
std::string_view CaseName(const ostrelpb::DeviceReport& r);
bool AppendCase(const ostrelpb::DeviceReport& r, std::string& out);

}  // namespace hubwarden::pbtext
