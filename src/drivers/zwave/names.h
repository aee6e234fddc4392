// The named enumerations of the Z-Wave driver: the library's result codes, operations,
// operation statuses and node statuses, and the Z-Wave vocabulary (alarms, sensors,
// meters, thermostats, command classes, ...).
//
// Each is a signed 32-bit enumeration whose values are the library's numbers; any value
// is legal. String() gives the fixed name of a value, or the type's name and the value in
// parentheses for one without ("AlarmType(21)"); fmt prints them the same way. Each value
// and its name are written once, in names.inc; the names live in sorted constant tables,
// read without locks from any thread. Our enumerators are PascalCase; a name printed in
// the library's upper case ("ALARM_TYPE_SMOKE") keeps that spelling as its text only.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace hubwarden::zwave {

template <typename T>
struct IsNamedEnum : std::false_type {};

// Each enumeration and its String(), from the list; IsNamedEnum gives it the formatter below.
#define NAMED_ENUM(Type) enum Type : int32_t {
#define NAMED(name, value) name = value,
#define NAMED_AS(name, value, text) name = value,
#define END_NAMED_ENUM(Type)  \
  }                           \
  ;                           \
  std::string String(Type v); \
  template <>                 \
  struct IsNamedEnum<Type> : std::true_type {};
#include "drivers/zwave/names.inc"
#undef NAMED_ENUM
#undef NAMED
#undef NAMED_AS
#undef END_NAMED_ENUM

}  // namespace hubwarden::zwave

template <typename T>
struct fmt::formatter<T, char, std::enable_if_t<hubwarden::zwave::IsNamedEnum<T>::value>>
    : fmt::formatter<std::string_view> {
  auto format(T v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(hubwarden::zwave::String(v), ctx);
  }
};
