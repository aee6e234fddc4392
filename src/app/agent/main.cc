// The agent executable: the daemon and its command-line client in one.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/agent/observability.h"
#include "app/agent/root.h"
#include "app/agent/signals.h"
#include "util/errtrack/client.h"
#include "util/errtrack/errtrack.h"
#include "util/exec/exec.h"

int main(int argc, char** argv) {
  // Before any thread starts: SIGPIPE ignored (a peer's close is EPIPE of its write),
  // SIGINT/SIGTERM and the other watched signals reach only the signal context.
  hubwarden::cmd::SignalContext::Block();
  std::srand(static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));
  // The error-tracking client with its defaults (ERROR_TRACKING_URL, else standard error);
  // an exception that nothing catches is reported, then ends the process as before.
  if (hubwarden::Error err = hubwarden::errtrack::Configure({}))
    hubwarden::errtrack::CaptureError(err);
  hubwarden::errtrack::InstallTerminateHandler();
  // Where the router's tools and init scripts are found (a directory of stand-ins in tests).
  if (const char* dir = std::getenv("HUBWARDEN_TOOL_DIR")) hubwarden::exec::SetToolDir(dir);
  if (const char* dir = std::getenv("HUBWARDEN_INIT_DIR")) hubwarden::exec::SetInitDir(dir);
  auto shutdown_tracing = hubwarden::cmd::SetupTracing();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    hubwarden::cmd::Run(args, std::cout, std::cerr);
  } catch (...) {
    // Spans first, then the failure goes on to the terminate handler's report.
    shutdown_tracing();
    throw;
  }
  std::cout.flush();
  shutdown_tracing();
  hubwarden::errtrack::Shutdown();
  hubwarden::cmd::EndProcess(0);
}
