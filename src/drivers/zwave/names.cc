#include "drivers/zwave/names.h"

#include <algorithm>
#include <iterator>

namespace hubwarden::zwave {
namespace {

struct NameEntry {
  int32_t value;
  std::string_view name;
};

// Strictly ascending values: NameOf's binary search needs them, and no value has two names.
template <size_t N>
constexpr bool Ascending(const NameEntry (&table)[N]) {
  for (size_t i = 1; i < N; ++i) {
    if (table[i - 1].value >= table[i].value) return false;
  }
  return true;
}

template <size_t N>
std::string NameOf(const NameEntry (&table)[N], std::string_view type, int32_t value) {
  auto it = std::lower_bound(std::begin(table), std::end(table), value,
                             [](const NameEntry& e, int32_t v) { return e.value < v; });
  if (it != std::end(table) && it->value == value) return std::string(it->name);
  return fmt::format("{}({})", type, value);
}

}  // namespace

// The sorted table of each enumeration, with the order checked when it compiles.
#define NAMED_ENUM(Type)       \
  std::string String(Type v) { \
    static constexpr NameEntry kNames[] = {
#define NAMED(name, value) {name, #name},
#define NAMED_AS(name, value, text) {name, text},
#define END_NAMED_ENUM(Type)        \
  }                                 \
  ;                                 \
  static_assert(Ascending(kNames)); \
  return NameOf(kNames, #Type, v);  \
  }
#include "drivers/zwave/names.inc"
#undef NAMED_ENUM
#undef NAMED
#undef NAMED_AS
#undef END_NAMED_ENUM

}  // namespace hubwarden::zwave
