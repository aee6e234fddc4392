#include "util/metrics/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace hubwarden::metrics {
namespace {

using ::testing::HasSubstr;

// A counter refuses to go down, a gauge is set and moved both ways; the exposition escapes a
// help text's backslash and line feed, and a label value's double quote as well.
TEST(Registry, ValuesAndEscapes) {
  auto c = std::make_shared<Counter>(Opts{"hw", "", "c_total", "a\\b\nc\"d", {{"k", "x\"y\\z\n"}}});
  auto g = std::make_shared<Gauge>(Opts{"hw", "", "g", "", {}});
  c->Add(2);
  c->Add(-1);
  c->Inc();
  g->Set(5);
  g->Add(-7);
  EXPECT_EQ(c->Value(), 3);
  EXPECT_EQ(g->Value(), -2);
  Registry r;
  r.MustRegister(c);
  r.MustRegister(g);
  const std::string text = TextFormat(r.Gather());
  EXPECT_THAT(text, HasSubstr("# HELP hw_c_total a\\\\b\\nc\"d\n# TYPE hw_c_total counter\n"
                              "hw_c_total{k=\"x\\\"y\\\\z\\n\"} 3\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE hw_g gauge\nhw_g -2\n"));
}

}  // namespace
}  // namespace hubwarden::metrics
