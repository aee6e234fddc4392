// A tracing provider for tests that keeps every finished span.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "services/tracing/tracing.h"

namespace hubwarden::testing {

class SpanRecorder final : public tracing::Provider {
 public:
  void OnEnd(tracing::SpanData span) override {
    std::lock_guard l(mu_);
    spans_.push_back(std::move(span));
  }
  bool Recording() const override { return true; }
  // A copy of the spans finished so far.
  std::vector<tracing::SpanData> Spans() {
    std::lock_guard l(mu_);
    return spans_;
  }

 private:
  std::mutex mu_;
  std::vector<tracing::SpanData> spans_;
};

}  // namespace hubwarden::testing
