#include "util/log/logger.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "support/assert_ok.h"
#include "util/log/logfmt.h"

namespace hubwarden::log {
namespace {

// The caller pair of a record written on `line` of this file.
std::string Caller(int line) { return "caller=logger_test.cc:" + std::to_string(line); }

struct Fixture {
  std::shared_ptr<MemoryWriter> out = std::make_shared<MemoryWriter>();
  LoggerPtr root = NewLogfmt(out);
};

TEST(Logger, LevelledRecordsPutLevelFirstThenCallerContextAndMsg) {
  Fixture f;
  auto http = f.root->With({{"component", "http"}});
  int l1 = __LINE__ + 1;
  http->Print("listen");
  int l2 = __LINE__ + 1;
  http->Debugf("port {}", 8080);
  int l3 = __LINE__ + 1;
  http->Warn("slow");
  int l4 = __LINE__ + 1;
  http->Errorf("cannot bind {}: {}", ":80", Error("permission denied"));
  auto lines = f.out->Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "level=info " + Caller(l1) + " component=http msg=listen");
  EXPECT_EQ(lines[1], "level=debug " + Caller(l2) + " component=http msg=\"port 8080\"");
  EXPECT_EQ(lines[2], "level=warn " + Caller(l3) + " component=http msg=slow");
  EXPECT_EQ(lines[3], "level=error " + Caller(l4) +
                          " component=http msg=\"cannot bind :80: permission denied\"");
}

TEST(Logger, PlainFormsJoinWithSpacesOnlyBetweenNonTexts) {
  Fixture f;
  struct Case {
    std::string want;
    std::function<void(Logger&)> write;
  } cases[] = {
      {"a1 2", [](Logger& l) { l.Debug("a", 1, 2); }},
      {"x=1.5 true", [](Logger& l) { l.Debug("x=", 1.5, true); }},
      {"1e+06", [](Logger& l) { l.Debug(1e6); }},
      {"ab", [](Logger& l) { l.Debug("a", std::string("b")); }},
      {"open: bad", [](Logger& l) { l.Debug("open: ", Error("bad")); }},
      {"3 <nil>", [](Logger& l) { l.Debug(3, Error()); }},
  };
  for (const auto& c : cases) {
    f.out->Clear();
    c.write(*f.root);
    auto lines = f.out->Lines();
    ASSERT_EQ(lines.size(), 1u);
    std::string msg = lines[0].substr(lines[0].find(" msg=") + 5);
    std::string quoted;
    AppendValue(quoted, c.want);
    EXPECT_EQ(msg, quoted) << c.want;
  }
}

TEST(Logger, LogWritesPairsAsGivenWithoutLevel) {
  Fixture f;
  auto flags = f.root->With({{"component", "flags"}});
  int line = __LINE__ + 1;
  Error err = flags->Log({{"msg", "emit"}, {"n", 3}, {"ok", false}, {"none", nullptr}});
  EXPECT_OK(err);
  ASSERT_EQ(f.out->Lines().size(), 1u);
  EXPECT_EQ(f.out->Lines()[0], Caller(line) + " component=flags msg=emit n=3 ok=false none=null");
}

TEST(Logger, ValuesAreQuotedAndEscapedAsLogfmt) {
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "back\\slash"},
      {"tab\there", "\"tab\\there\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"null", "\"null\""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFFutf8", "\"bad\\ufffdutf8\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendValue(out, c.value);
    EXPECT_EQ(out, c.want) << c.value;
  }
  auto out = std::make_shared<MemoryWriter>();
  KitLogger bare(out, {});
  // A key that cannot be written bare keeps its pair, mended into a valid key.
  (void)bare.Log({{"k", "v v"}, {"bad key", 1}, {"", 2}, {"e", Error()}});
  EXPECT_EQ(out->Lines().at(0), "k=\"v v\" bad_key=1 _=2 e=null");
}

TEST(Logfmt, KeysThatNeedQuotesAreWrittenWithUnderscores) {
  struct Case {
    std::string key;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"response error", "response_error"},
      {"", "_"},
      {"a=b", "a_b"},
      {"say \"hi\"", "say__hi_"},
      {"tab\there", "tab_here"},
      {std::string("nul\0x", 5), "nul_x"},
      {"caf\xC3\xA9 au lait", "caf\xC3\xA9_au_lait"},
      {"bad\xFFutf8", "bad_utf8"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendKey(out, c.key);
    EXPECT_EQ(out, c.want) << c.key;
    EXPECT_TRUE(ValidKey(out)) << out;
  }
}

TEST(Logger, ContextPairsKeepTheirOrder) {
  Fixture f;
  auto l = f.root->With({{"component", "zwave"}})->With({{"node", 5}, {"ep", 1}});
  int line = __LINE__ + 1;
  l->Print("x");
  EXPECT_EQ(f.out->Lines().at(0),
            "level=info " + Caller(line) + " component=zwave node=5 ep=1 msg=x");
}

TEST(Logger, SilentLoggerWritesNothingAndLogSucceeds) {
  auto s = Silent();
  EXPECT_OK(s->Log({{"msg", "x"}}));
  s->Errorf("{}", 1);
  s->With({{"component", "x"}})->Print("y");
  SUCCEED();
}

TEST(Logger, ConcurrentRecordsNeverInterleave) {
  Fixture f;
  constexpr int kThreads = 8, kEach = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto l = f.root->With({{"component", "t" + std::to_string(t)}});
        for (int i = 0; i < kEach; ++i) l->Printf("record {} of {}", i, t);
      });
    }
  }
  auto lines = f.out->Lines();
  ASSERT_EQ(lines.size(), size_t{kThreads * kEach});
  std::set<std::string> seen(lines.begin(), lines.end());
  EXPECT_EQ(seen.size(), lines.size());
  for (const auto& l : lines) EXPECT_EQ(l.rfind("level=info caller=", 0), 0u) << l;
}

}  // namespace
}  // namespace hubwarden::log
