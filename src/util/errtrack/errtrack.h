// Error tracking: errors that nothing else reports (a consumer that cannot store, a
// conversion that fails, a failed set-up) are handed to one process-wide client. The
// client's transport is a `Sink`; without a configured sink the report goes to standard
// error as one line, so nothing handed over is lost silently.
//
// Target `errtrack` has no network; `errtrack_http` (http_sink.h) is linked only by the
// program entry.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace hubwarden::errtrack {

// Where reports go. Implementations must be safe to call from any thread.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Capture(std::string_view message) = 0;
  // A failure that ends the process (an unhandled exception); by default a plain report.
  virtual void CaptureFatal(std::string_view message) { Capture(message); }
  // Sends what is buffered; returns false when it could not finish in time.
  virtual bool Flush() { return true; }
};

// Writes "error-tracking: <message>" lines to standard error.
class StderrSink : public Sink {
 public:
  void Capture(std::string_view message) override;
};

// Replaces the process-wide sink (nullptr restores the standard-error sink). Returns the
// previous one so tests can put it back.
std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> CurrentSink();

// Reports an error (its full text with causes); a nil error reports nothing.
void CaptureError(const Error& err);
// Reports a message text.
void CaptureMessage(std::string_view message);
// Reports a failure that ends the process.
void CaptureFatal(std::string_view message);
// Flushes the current sink.
bool Flush();

// Makes std::terminate (an exception that nothing catches, on any thread) report the
// failure as fatal, flush the sink, and then run the handler installed before, which
// ends the process as it would have without us (abort, with its own message). Installing
// it again does nothing.
void InstallTerminateHandler();
// "unhandled exception: <type>: <what>" for the exception being handled, or
// "terminate called without an active exception".
std::string DescribeCurrentException();

// Keeps every captured message; for tests.
class MemorySink : public Sink {
 public:
  void Capture(std::string_view message) override;
  std::vector<std::string> Messages() const;

 private:
  mutable Mutex mu_;
  std::vector<std::string> messages_ ABSL_GUARDED_BY(mu_);
};

}  // namespace hubwarden::errtrack
