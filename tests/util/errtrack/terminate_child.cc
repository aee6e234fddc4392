// A program that ends by an exception nothing catches, after setting up the
// error-tracking client as the agent's entry does. argv[1]: "main" throws on the main
// thread, "thread" on a thread of its own, "none" calls std::terminate directly.
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include "util/errtrack/client.h"
#include "util/errtrack/errtrack.h"

int main(int argc, char** argv) {
  if (hubwarden::Error err = hubwarden::errtrack::Configure({}))
    hubwarden::errtrack::CaptureError(err);
  hubwarden::errtrack::InstallTerminateHandler();
  std::string mode = argc > 1 ? argv[1] : "main";
  if (mode == "thread") {
    std::thread t([] { throw std::out_of_range("boom on a thread"); });
    t.join();
  } else if (mode == "none") {
    std::terminate();
  }
  throw std::runtime_error("boom in main");
}
