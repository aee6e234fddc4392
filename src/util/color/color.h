// The colour value list: some of a lamp's components (warm white, cold white, red, green,
// blue) with an integer value each, in the API's ColorValue messages. This is the one form
// in which colours travel between the command layer, the HTTP API, the command line, the
// automation engine and the colour driver. No component appears twice; the order is that
// of first addition. Values are shared references: Values() hands out the same messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "ostrelpb/color.pb.h"

namespace hubwarden::color {

using Component = ostrelpb::ColorComponent;
using ValuePtr = std::shared_ptr<ostrelpb::ColorValue>;
using ValueList = std::vector<ValuePtr>;

inline constexpr Component kWarmWhite = ostrelpb::COLOR_WARM_WHITE;
inline constexpr Component kColdWhite = ostrelpb::COLOR_COLD_WHITE;
inline constexpr Component kRed = ostrelpb::COLOR_RED;
inline constexpr Component kGreen = ostrelpb::COLOR_GREEN;
inline constexpr Component kBlue = ostrelpb::COLOR_BLUE;
inline constexpr Component kRGB[] = {kRed, kGreen, kBlue};

class Color {
 public:
  Color() = default;

  int Len() const { return static_cast<int>(values_.size()); }
  // 0 when absent.
  int32_t Get(Component c) const;
  bool Has(Component c) const;
  // At least one of them is present; false for none.
  bool HasAny(std::initializer_list<Component> cs) const;
  bool IsRGB() const { return HasAny({kRed, kGreen, kBlue}); }

  // Replaces a present component's value, else appends it.
  void Set(Component c, int32_t value);
  // Appends only when absent; a present component keeps its value.
  void Add(Component c, int32_t value);
  // Add of red, green, blue / warm white / cold white: present values are kept.
  void SetRGB(int32_t r, int32_t g, int32_t b);
  void SetWarmWhite(int32_t v) { Add(kWarmWhite, v); }

  // A new list of the same messages, in order.
  ValueList Values() const { return values_; }
  // "red=ff,blue=10": name "=" lower-case hexadecimal value, joined by ",".
  std::string String() const;

 private:
  ValueList values_;
};

// "warm white", "cold white", "red", "green", "blue"; another component gives its name in
// the API enumeration, or its number when the enumeration does not list it.
std::string FormatComponent(Component c);

// "#ff8000" / "ff800000ff": bytes red, green, blue, warm white, cold white (fewer set only
// the first); one leading "#" is dropped; more than five bytes fail with
// "unsupported color format"; the hexadecimal decoder's error is returned unchanged.
Result<Color> DecodeString(std::string_view text);

namespace internal {
template <typename T>
inline constexpr bool kIsInt =
    std::is_integral_v<std::remove_cvref_t<T>> && !std::is_same_v<std::remove_cvref_t<T>, bool>;
template <typename T>
inline constexpr bool kIsComponent = std::is_same_v<std::remove_cvref_t<T>, Component>;
template <typename T>
inline constexpr bool kIsValue = std::is_same_v<std::remove_cvref_t<T>, ostrelpb::ColorValue> ||
                                 std::is_same_v<std::remove_cvref_t<T>, ValuePtr>;
template <typename T>
inline constexpr bool kIsList = std::is_same_v<std::remove_cvref_t<T>, ValueList>;

inline void Build(Color&, bool&) {}

template <typename A, typename... Rest>
void Build(Color& c, bool& from_list, const A& a, const Rest&... rest);

template <typename V, typename... Rest>
void BuildPair(Color& c, bool& from_list, Component comp, const V& v, const Rest&... rest) {
  static_assert(kIsInt<V>, "invalid type: a colour component must be followed by an integer");
  if (!from_list)
    c.Add(comp, static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))));
  Build(c, from_list, rest...);
}

template <typename A, typename... Rest>
void Build(Color& c, bool& from_list, const A& a, const Rest&... rest) {
  if constexpr (kIsComponent<A>) {
    static_assert(sizeof...(Rest) > 0,
                  "invalid type: a colour component must be followed by an integer");
    if constexpr (sizeof...(Rest) > 0) BuildPair(c, from_list, a, rest...);
  } else if constexpr (kIsValue<A>) {
    if constexpr (std::is_same_v<std::remove_cvref_t<A>, ValuePtr>) {
      if (a && !from_list) c.Add(a->component(), a->value());
    } else {
      if (!from_list) c.Add(a.component(), a.value());
    }
    Build(c, from_list, rest...);
  } else if constexpr (kIsList<A>) {
    // A list makes the colour on its own: what came before and after is not used.
    if (!from_list) {
      from_list = true;
      Color only;
      for (const auto& v : a) {
        if (v) only.Add(v->component(), v->value());
      }
      c = only;
    }
    Build(c, from_list, rest...);
  } else {
    static_assert(kIsList<A>, "unsupported arg type");
  }
}
}  // namespace internal

// New(kRed, 300, kBlue, 16u), New(value), New(list): arguments left to right; a component
// is followed by an integer of any width (its low 32 bits are kept) and is added with Add
// (the first value wins); a ColorValue is added likewise; a list gives the colour of that
// list alone. Argument kinds are checked when the program is built.
template <typename... Args>
Color New(const Args&... args) {
  Color c;
  bool from_list = false;
  internal::Build(c, from_list, args...);
  return c;
}

}  // namespace hubwarden::color
