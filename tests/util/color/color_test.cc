#include "util/color/color.h"

#include <gtest/gtest.h>

namespace hubwarden::color {
namespace {

ValuePtr V(Component c, int32_t v) {
  auto p = std::make_shared<ostrelpb::ColorValue>();
  p->set_component(c);
  p->set_value(v);
  return p;
}

TEST(Color, NewTakesPairsValuesAndLists) {
  Color c = New(kRed, 300, kRed, 5);
  EXPECT_EQ(c.Len(), 1);
  EXPECT_EQ(c.Get(kRed), 300);

  ValueList list = {V(kGreen, 1), V(kBlue, 2), V(kWarmWhite, 3)};
  Color l = New(kRed, 9, list, kColdWhite, 7);
  EXPECT_EQ(l.Len(), 3);
  EXPECT_FALSE(l.Has(kRed));
  EXPECT_FALSE(l.Has(kColdWhite));
  EXPECT_EQ(l.String(), "green=1,blue=2,warm white=3");

  Color widths =
      New(kRed, uint8_t{200}, kGreen, int64_t{0x1'0000'0005}, kBlue, -1, kWarmWhite, 4294967295u);
  EXPECT_EQ(widths.Get(kRed), 200);
  EXPECT_EQ(widths.Get(kGreen), 5);  // low 32 bits
  EXPECT_EQ(widths.Get(kBlue), -1);
  EXPECT_EQ(widths.Get(kWarmWhite), -1);

  ostrelpb::ColorValue cv;
  cv.set_component(kBlue);
  cv.set_value(16);
  EXPECT_EQ(New(cv, V(kBlue, 99)).Get(kBlue), 16);
}

TEST(Color, QueriesAndAdds) {
  Color c;
  EXPECT_EQ(c.Get(kRed), 0);
  EXPECT_FALSE(c.HasAny({}));
  EXPECT_FALSE(c.IsRGB());
  EXPECT_EQ(c.String(), "");
  c.Set(kRed, 9);
  c.SetRGB(1, 2, 3);
  EXPECT_EQ(c.Get(kRed), 9);
  EXPECT_EQ(c.Get(kGreen), 2);
  EXPECT_EQ(c.Get(kBlue), 3);
  EXPECT_TRUE(c.IsRGB());
  c.SetWarmWhite(10);
  c.SetWarmWhite(11);
  EXPECT_EQ(c.Get(kWarmWhite), 10);
  ValueList before = c.Values();
  c.Set(kRed, 255);
  EXPECT_EQ(c.Get(kRed), 255);
  EXPECT_EQ(before[0]->value(), 9);  // an earlier list keeps its values
  EXPECT_TRUE(c.HasAny({kColdWhite, kWarmWhite}));
  EXPECT_EQ(c.String(), "red=ff,green=2,blue=3,warm white=a");
  c.Set(kColdWhite, -16);
  EXPECT_EQ(New(kWarmWhite, 10).String(), "warm white=a");
  EXPECT_EQ(New(kColdWhite, -16).String(), "cold white=-10");
}

TEST(Color, FormatComponentNames) {
  EXPECT_EQ(FormatComponent(kWarmWhite), "warm white");
  EXPECT_EQ(FormatComponent(kBlue), "blue");
  EXPECT_EQ(FormatComponent(ostrelpb::COLOR_UNSPECIFIED), "COLOR_UNSPECIFIED");
  EXPECT_EQ(FormatComponent(static_cast<Component>(42)), "42");
  EXPECT_EQ(New(static_cast<Component>(42), 1).String(), "42=1");
}

TEST(Color, DecodeString) {
  auto a = DecodeString("#ff8000");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->String(), "red=ff,green=80,blue=0");
  auto b = DecodeString("ff800000ff");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Get(kColdWhite), 255);
  EXPECT_EQ(b->Get(kWarmWhite), 0);
  EXPECT_EQ(b->Len(), 5);
  EXPECT_EQ(DecodeString("ff800000ff00").error().Message(), "unsupported color format");
  EXPECT_EQ(DecodeString("").value().Len(), 0);
  EXPECT_EQ(DecodeString("#").value().Len(), 0);
  EXPECT_EQ(DecodeString("fff").error().Message(), "encoding/hex: odd length hex string");
  EXPECT_EQ(DecodeString("##ff").error().Message(), "encoding/hex: invalid byte: U+0023 '#'");
  EXPECT_EQ(DecodeString("ab").value().Get(kRed), 0xab);
}

}  // namespace
}  // namespace hubwarden::color
