// The terminate handler that reports an unhandled exception before the process ends.
#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "util/errtrack/errtrack.h"

namespace hubwarden::errtrack {
namespace {

std::terminate_handler g_previous = nullptr;
std::atomic<bool> g_installed{false};

std::string Demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns malloc'ed memory, hence the std::free deleter. A name it cannot decode
  // is returned as it was.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

[[noreturn]] void OnTerminate() {
  static std::atomic<bool> entered{false};
  // A second failure (on another thread, or while reporting) goes straight on.
  if (!entered.exchange(true)) {
    try {
      CaptureFatal(DescribeCurrentException());
      Flush();
    } catch (...) {
    }
  }
  // abort covers both a null previous handler and one that returns, since a terminate handler must
  // not return.
  if (g_previous != nullptr) g_previous();
  std::abort();
}

}  // namespace

std::string DescribeCurrentException() {
  std::exception_ptr current = std::current_exception();
  if (!current) return "terminate called without an active exception";
  std::string type;
  if (const std::type_info* t = abi::__cxa_current_exception_type()) type = Demangle(t->name());
  try {
    // Rethrowing is the way to reach what() through an exception_ptr: std::runtime_error("x")
    // gives "unhandled exception: std::runtime_error: x". Exceptions not derived from
    // std::exception yield the type alone.
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return "unhandled exception: " + type + ": " + e.what();
  } catch (...) {
    return "unhandled exception: " + (type.empty() ? std::string("unknown") : type);
  }
}

void InstallTerminateHandler() {
  // A second set_terminate would hand back OnTerminate itself as g_previous, and the handler would
  // then call itself without end.
  if (g_installed.exchange(true)) return;
  g_previous = std::set_terminate(OnTerminate);
}

}  // namespace hubwarden::errtrack
