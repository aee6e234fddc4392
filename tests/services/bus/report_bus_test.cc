/*
 * Exercises the generic bus with a one-integer report. Consumers join as objects or as plain
 * functions, an emit reaches them before it returns, and the closure given back at registration
 * removes them again. Recording keeps the values in order of arrival, while StoppableConsumer
 * counts deliveries and stops. The last test runs emits against registrations from several
 * threads.
 */
#include "services/bus/report_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace hubwarden::bus {
namespace {

struct Report {
  int n = 0;
};
using TestBus = ReportBus<Report>;
using Ptr = std::shared_ptr<const Report>;

class Recording : public ReportConsumer<Report> {
 public:
  void Consume(const Ptr& r) override { seen.push_back(r->n); }
  std::vector<int> seen;
};

class StoppableConsumer : public ReportConsumer<Report>, public Stoppable {
 public:
  void Consume(const Ptr&) override { ++consumed; }
  void Stop() override { ++stops; }
  // Atomic because several emitters may deliver to the same consumer at once.
  std::atomic<int> consumed = 0;
  int stops = 0;
};

Ptr R(int n) { return std::make_shared<const Report>(Report{n}); }

TEST(ReportBus, EmitTestAnswersWhetherAnyoneReceived) {
  TestBus bus;
  EXPECT_FALSE(bus.EmitTest(R(1)));
  auto c = std::make_shared<Recording>();
  auto un = bus.Register(c);
  EXPECT_TRUE(bus.EmitTest(R(2)));
  bus.Emit(R(3));
  EXPECT_EQ(c->seen, (std::vector<int>{2, 3}));
  bus.Stop();
  bus.Stop();
  // un has not been called yet, so the answer is false because the bus is stopped, not because the
  // consumer is gone.
  EXPECT_FALSE(bus.EmitTest(R(4)));
  EXPECT_EQ(c->seen.size(), 2u);
  un();
}

TEST(ReportBus, UnregisterStopsAStoppableConsumerOnce) {
  TestBus bus;
  auto s = std::make_shared<StoppableConsumer>();
  auto un = bus.Register(s);
  bus.Emit(R(1));
  un();
  // Calling the closure again must not stop the consumer a second time.
  un();
  EXPECT_EQ(s->stops, 1);
  bus.Emit(R(2));
  EXPECT_EQ(s->consumed, 1);

  int calls = 0;
  auto unf = bus.RegisterFunc([&](const Ptr&) { ++calls; });
  bus.Emit(R(3));
  unf();  // a plain function has nothing to stop
  bus.Emit(R(4));
  EXPECT_EQ(calls, 1);
}

TEST(ReportBus, SameConsumerTwiceIsOneEntryAndNestedEmitIsDeliveredAtOnce) {
  TestBus bus;
  auto c = std::make_shared<Recording>();
  auto un1 = bus.Register(c);
  auto un2 = bus.Register(c);
  std::vector<int> order;
  auto unf = bus.RegisterFunc([&](const Ptr& r) {
    order.push_back(r->n);
    // The inner emit runs while the outer delivery is still in progress, so a bus holding a
    // non-recursive lock during delivery would hang here.
    if (r->n == 1) bus.Emit(R(10));
  });
  bus.Emit(R(1));
  EXPECT_EQ(order, (std::vector<int>{1, 10}));
  EXPECT_EQ(c->seen.size(), 2u);  // 1 and 10, once each
  un1();
  un2();
  unf();
}

TEST(ReportBus, ConcurrentEmitRegisterUnregister) {
  TestBus bus;
  auto stable = std::make_shared<StoppableConsumer>();
  auto un_stable = bus.Register(stable);
  std::atomic<bool> stop = false;
  std::vector<std::jthread> emitters, registrars;
  for (int t = 0; t < 3; ++t) {
    emitters.emplace_back([&] {
      while (!stop) bus.Emit(R(1));
    });
  }
  for (int t = 0; t < 3; ++t) {
    registrars.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto s = std::make_shared<StoppableConsumer>();
        auto un = bus.Register(s);
        auto unf = bus.RegisterFunc([](const Ptr&) {});
        un();
        unf();
        EXPECT_EQ(s->stops, 1);
      }
    });
  }
  // Clearing the vector joins its threads. The registrars must finish while the emitters are still
  // running; joining the emitters before stop is set would wait forever.
  registrars.clear();
  stop = true;
  emitters.clear();
  EXPECT_GT(stable->consumed.load(), 0);
  un_stable();
  EXPECT_EQ(stable->stops, 1);
}

}  // namespace
}  // namespace hubwarden::bus
