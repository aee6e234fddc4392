// The threads that the Handler's calls leave running (the node walk's reader, the reset's
// waiter): the Handler's end, as the daemon's stop brings it, stops and joins each while it
// still waits, and the caller's side sees that end.
#include <gtest/gtest.h>

#include <functional>

#include "command/commands/commands_fixture.h"
#include "support/assert_ok.h"
#include "support/threads.h"

namespace hubwarden::commands::testing {
namespace {

using hubwarden::testing::SteadyThreadCount;
using hubwarden::testing::ThreadCount;
using hubwarden::testing::ThreadCountAfterJoin;

// A backend whose node read waits while held, until its context ends.
class HeldWalk : public hubwarden::testing::FakeZWave {
 public:
  Result<std::vector<driver::Ptr<ostrelpb::ZWaveNode>>> ReadNodes(const Ctx& ctx) override {
    if (Error err = WaitWhileHeld(ctx)) return hubwarden::Fail(err);
    return FakeZWave::ReadNodes(ctx);
  }
};

class BackgroundThreadsTest : public CommandsHome {};

TEST_F(BackgroundThreadsTest, TheHandlersEndJoinsTheThreadsItsCallsLeftRunning) {
  auto backend = std::make_shared<HeldWalk>();
  manager_->ZWave = backend;
  backend->Hold();
  backend->ScriptReset(std::nullopt);  // never answers
  struct Case {
    const char* name;
    // Starts the call on `h`; answers a check of what the caller sees once `h` has gone.
    std::function<std::function<void()>(const Handler& h)> start;
  } const cases[] = {
      {"node walk",
       [this](const Handler& h) -> std::function<void()> {
         // The stream's context never ends: only the Handler's end stops the walk.
         auto walk = h.WalkNodes(Ctx::Background());
         EXPECT_TRUE(walk);
         if (!walk) return [] {};
         return [this, walk = *walk] {
           EXPECT_TRUE(Is(walk->Recv(ctx_).error(), kCanceled));
           EXPECT_OK(walk->Close());
         };
       }},
      {"reset waiter",
       [](const Handler& h) -> std::function<void()> {
         // The caller's context ends at once; the waiter stays for the answer.
         auto [ctx, cancel] = WithCancel(Ctx::Background());
         cancel();
         EXPECT_TRUE(h.ZWaveReset(ctx).SameAs(kCanceled));
         return [] {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = SteadyThreadCount();
    auto h = std::make_shared<Handler>(handler_);
    h->Background = std::make_shared<BackgroundThreads>(4);
    std::function<void()> after = c.start(*h);
    EXPECT_EQ(h->Background->Running(), 1u);
    EXPECT_EQ(ThreadCount(), before + 1);
    h.reset();  // the last copy: its end joins the thread
    EXPECT_EQ(ThreadCountAfterJoin(before), before);
    after();
  }
  backend->Release();
}

}  // namespace
}  // namespace hubwarden::commands::testing
