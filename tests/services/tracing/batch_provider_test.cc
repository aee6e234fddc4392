#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "services/tracing/tracing.h"

namespace hubwarden::tracing {
namespace {

// Records the batches; the first export waits until the test lets it go.
class HeldExporter : public Exporter {
 public:
  HeldExporter(std::promise<void>& entered, std::shared_future<void> release,
               std::vector<std::vector<std::string>>& batches)
      : entered_(entered), release_(std::move(release)), batches_(batches) {}
  Error Export(const Resource&, const std::vector<SpanData>& spans) override {
    if (batches_.empty()) {
      entered_.set_value();
      release_.wait();
    }
    auto& names = batches_.emplace_back();
    for (const auto& s : spans) names.push_back(s.name);
    return {};
  }

 private:
  std::promise<void>& entered_;
  std::shared_future<void> release_;
  std::vector<std::vector<std::string>>& batches_;  // the provider's thread's until Shutdown
};

// A full batch is exported at once; while an export runs the queue holds 2048 spans and
// refuses the newer ones; what is queued goes out at shutdown in batches of 512, in order.
TEST(BatchProvider, BoundedQueueInBatchesInOrder) {
  std::promise<void> entered;
  std::promise<void> release;
  std::vector<std::vector<std::string>> batches;
  BatchProvider provider(
      {}, std::make_unique<HeldExporter>(entered, release.get_future().share(), batches),
      std::chrono::hours(1));
  auto end = [&](int from, int to) {
    for (int i = from; i < to; ++i) provider.OnEnd(SpanData{.name = std::to_string(i)});
  };
  end(0, 512);
  entered.get_future().wait();  // the first batch is out of the queue
  end(512, 512 + 2048 + 5);     // the last 5 find the queue full
  release.set_value();
  ASSERT_FALSE(provider.Shutdown(std::chrono::minutes(1)));
  ASSERT_EQ(batches.size(), 5u);
  int next = 0;
  for (const auto& batch : batches) {
    EXPECT_EQ(batch.size(), 512u);
    for (const auto& name : batch) EXPECT_EQ(name, std::to_string(next++));
  }
  EXPECT_EQ(next, 512 + 2048);
}

}  // namespace
}  // namespace hubwarden::tracing
