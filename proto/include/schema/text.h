// Text forms of schema values for logs, errors and diagnostics (never parsed back).
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>

namespace hubwarden::schema {

// The one-line text format of a message: fields by their schema names, enumeration values
// by name (unknown numbers in decimal), unknown fields by number. An absent message is
// "<nil>".
inline std::string TextForm(const google::protobuf::Message* m) {
  return m ? m->ShortDebugString() : std::string("<nil>");
}

// The schema name of an enumeration number, or the number in decimal when the enumeration
// does not list it ("7").
inline std::string EnumName(const google::protobuf::EnumDescriptor& e, int number) {
  const auto* v = e.FindValueByNumber(number);
  return v ? v->name() : std::to_string(number);
}

// Same, by the generated enumeration type: EnumName(ostrelpb::SwitchValue(3)) is "3".
template <typename E>
requires std::is_enum_v<E> std::string EnumName(E value) {
  return EnumName(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace hubwarden::schema
