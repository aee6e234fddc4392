/*
 * Routes each report to one process-wide sink kept in a mutex-guarded slot. The free functions
 * copy the shared pointer under g_mu and call the sink after releasing it, so a slow sink holds up
 * nobody else, and a sink replaced meanwhile lives until the call returns.
 */
#include "util/errtrack/errtrack.h"

#include <cstdio>

#include "base/mutex.h"

namespace hubwarden::errtrack {
namespace {

Mutex g_mu;
std::shared_ptr<Sink>& Slot() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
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
  MutexLock lock(g_mu);
  // The old sink moves into the parameter and leaves as the return value, so its destructor, which
  // may join a thread, does not run under g_mu.
  std::swap(Slot(), sink);
  return sink;
}

std::shared_ptr<Sink> CurrentSink() {
  MutexLock lock(g_mu);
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
  MutexLock lock(mu_);
  messages_.emplace_back(message);
}

std::vector<std::string> MemorySink::Messages() const {
  MutexLock lock(mu_);
  return messages_;
}

}  // namespace hubwarden::errtrack
