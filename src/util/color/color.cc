/*
 * Keeps a colour as a small list searched from the front, and converts it to and from text. Set is
 * the one method here that writes the list, and it looks for the component first, which keeps
 * components unique. Add calls Set only for an absent component; SetRGB and DecodeString go
 * through Add.
 */
#include "util/color/color.h"

#include <fmt/format.h>

#include "base/hex.h"

namespace hubwarden::color {

// A stored 0 and an absent component look alike here; Has tells them apart.
int32_t Color::Get(Component c) const {
  for (const auto& v : values_) {
    if (v->component() == c) return v->value();
  }
  return 0;
}

bool Color::Has(Component c) const {
  for (const auto& v : values_) {
    if (v->component() == c) return true;
  }
  return false;
}

bool Color::HasAny(std::initializer_list<Component> cs) const {
  for (Component c : cs) {
    if (Has(c)) return true;
  }
  return false;
}

void Color::Set(Component c, int32_t value) {
  for (auto& v : values_) {
    if (v->component() == c) {
      // Replace with a new message: the old one may be shared with an earlier Values().
      auto next = std::make_shared<ostrelpb::ColorValue>();
      next->set_component(c);
      next->set_value(value);
      // Assigning into the slot keeps the component's position in the list.
      v = std::move(next);
      return;
    }
  }
  auto v = std::make_shared<ostrelpb::ColorValue>();
  v->set_component(c);
  v->set_value(value);
  values_.push_back(std::move(v));
}

void Color::Add(Component c, int32_t value) {
  if (!Has(c)) Set(c, value);
}

void Color::SetRGB(int32_t r, int32_t g, int32_t b) {
  Add(kRed, r);
  Add(kGreen, g);
  Add(kBlue, b);
}

std::string Color::String() const {
  std::string out;
  for (const auto& v : values_) {
    if (!out.empty()) out += ',';
    // A negative value prints as a minus sign and its magnitude: -16 gives "-10".
    out += fmt::format("{}={:x}", FormatComponent(v->component()), v->value());
  }
  return out;
}

std::string FormatComponent(Component c) {
  switch (c) {
    case ostrelpb::COLOR_WARM_WHITE:
      return "warm white";
    case ostrelpb::COLOR_COLD_WHITE:
      return "cold white";
    case ostrelpb::COLOR_RED:
      return "red";
    case ostrelpb::COLOR_GREEN:
      return "green";
    case ostrelpb::COLOR_BLUE:
      return "blue";
    default:
      break;
  }
  if (ostrelpb::ColorComponent_IsValid(c)) return ostrelpb::ColorComponent_Name(c);
  return std::to_string(static_cast<int>(c));
}

// "#ff80" gives red 255 and green 128, and leaves the other components absent rather than 0.
Result<Color> DecodeString(std::string_view text) {
  if (!text.empty() && text[0] == '#') text.remove_prefix(1);
  auto bytes = DecodeHex(text);
  if (!bytes) return Fail(bytes.error());
  // This bound also keeps the index into kOrder valid.
  if (bytes->size() > 5) return Fail(Error("unsupported color format"));
  static constexpr Component kOrder[] = {kRed, kGreen, kBlue, kWarmWhite, kColdWhite};
  Color c;
  for (size_t i = 0; i < bytes->size(); ++i) {
    // Without the cast, byte ff would become -1 where char is signed.
    c.Add(kOrder[i], static_cast<unsigned char>((*bytes)[i]));
  }
  return c;
}

}  // namespace hubwarden::color
