// The single-line text form of a protobuf message, as Message::ShortDebugString writes it,
// for messages logged once a report: protobuf's text printer builds a printer, a generator
// and a field list per message, tens of µs for a report of three fields.
#pragma once

#include <google/protobuf/message.h>

#include <string>

#include "ostrelpb/reports.pb.h"

namespace hubwarden::pbtext {

// Appends the message's set fields in field-number order ("name: value", a nested message
// "name { ... }", a space between) where every set field, at every depth, is a single
// integer, boolean, enum, double or message of such, with no unknown fields; false (and `out`
// as it was) for any other, which protobuf's printer writes.
bool AppendShort(const google::protobuf::Message& m, std::string& out);

// Message::ShortDebugString's text, written by AppendShort where it can.
std::string Short(const google::protobuf::Message& m);
// The same for a device report, its address and time read by their own accessors (asking
// reflection for a report's set fields asks each of its 40 fields, cold at every report).
std::string Short(const ostrelpb::DeviceReport& r);

}  // namespace hubwarden::pbtext
