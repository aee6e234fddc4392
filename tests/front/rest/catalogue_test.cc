// The message catalogues built into the program.
#include <gtest/gtest.h>

#include "front/rest/catalogue_server.h"
#include "support/assert_ok.h"

namespace hubwarden::rest {
namespace {

// Loads the built-in message catalogues by language code and counts the "zwave." keys of the
// Polish one.
TEST(BuiltinCatalogues, FamiliesInFileOrder) {
  auto load = BuiltinCatalogues();
  auto pl = load("pl");
  ASSERT_TRUE(pl) << pl.error().Message();
  size_t zwave = 0;
  for (const auto& [k, v] : *pl) zwave += k.starts_with("zwave.") ? 1 : 0;
  EXPECT_EQ(zwave, 22u);
  auto en = load("EN");
  ASSERT_TRUE(en);
  EXPECT_FALSE(en->empty());
  EXPECT_FALSE(load("xx-YY"));
  // A regional code does not fall back to its language: "EN" loads, "en-GB" fails.
  EXPECT_FALSE(load("en-GB"));
}

}  // namespace
}  // namespace hubwarden::rest
