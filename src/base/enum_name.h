// The text of an open enumeration value: its name, or the number in decimal when the
// value has no name ("7"), as the API's text forms print unlisted numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hubwarden {

inline std::string NameOrNumber(std::string_view name, int64_t number) {
  return name.empty() ? std::to_string(number) : std::string(name);
}

}  // namespace hubwarden
