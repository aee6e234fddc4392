#pragma once
// Setting up the process-wide error-tracking client at the program's entry.
//
//   errtrack::Configure({});          // once, before the command runs; defaults apply
//   errtrack::InstallTerminateHandler();
//   ...
//   errtrack::Shutdown();             // at a normal exit: sends what is queued
//
// The endpoint comes from the configuration or, when that leaves it empty, from the
// environment variable ERROR_TRACKING_URL; without one, reports go to standard error.

#include <chrono>
#include <cstddef>
#include <string>

#include "base/error.h"

namespace hubwarden::errtrack {

inline constexpr const char* kEndpointVariable = "ERROR_TRACKING_URL";

// Empty or zero fields take their defaults.
struct Config {
  std::string Endpoint;                       // default: $ERROR_TRACKING_URL; empty: standard error
  std::string Release;                        // default: none
  std::string Environment;                    // default: none
  size_t QueueCapacity = 0;                   // default 64
  std::chrono::milliseconds Timeout{0};       // one request; default 5 s
  std::chrono::milliseconds FlushTimeout{0};  // default 2 s
};

// Installs the sink the configuration names. An endpoint that is not an http(s) URL is
// refused: the standard-error sink stays and the error is returned.
Error Configure(const Config& config);

// Sends what is queued (within the sink's flush timeout) and puts the standard-error sink
// back, ending the sender thread.
bool Shutdown();

}  // namespace hubwarden::errtrack
