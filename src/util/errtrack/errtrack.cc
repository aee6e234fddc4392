#include "util/errtrack/errtrack.h"

#include <cstdio>

namespace hubwarden::errtrack {
namespace {

std::mutex g_mu;
std::shared_ptr<Sink>& Slot() {
  static std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
  return sink;
}

}  // namespace

void StderrSink::Capture(std::string_view message) {
  std::string line = "error-tracking: ";
  line.append(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink) {
  if (!sink) sink = std::make_shared<StderrSink>();
  std::lock_guard lock(g_mu);
  std::swap(Slot(), sink);
  return sink;
}

std::shared_ptr<Sink> CurrentSink() {
  std::lock_guard lock(g_mu);
  return Slot();
}

void CaptureError(const Error& err) {
  if (!err) return;
  CurrentSink()->Capture(err.Message());
}

void CaptureMessage(std::string_view message) { CurrentSink()->Capture(message); }

void CaptureFatal(std::string_view message) { CurrentSink()->CaptureFatal(message); }

bool Flush() { return CurrentSink()->Flush(); }

void MemorySink::Capture(std::string_view message) {
  std::lock_guard lock(mu_);
  messages_.emplace_back(message);
}

std::vector<std::string> MemorySink::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

}  // namespace hubwarden::errtrack
