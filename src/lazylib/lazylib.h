#pragma once

// A shared library opened on first use with dlopen(), for the C libraries that the lean
// build loads only when a feature first needs them (libcurl, libnats). The forwarding entry
// points of such a library call Open() and then their bound slot.

#include <functional>
#include <mutex>
#include <string>

namespace lazylib {

class Library {
 public:
  constexpr explicit Library(const char* path) : path_(path) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Opens the library and runs `bind` once (thread-safe); later calls give the first
  // answer. False when the library cannot be opened or `bind` fails; error() says why.
  bool Open(const std::function<bool(Library&)>& bind);

  // Looks up `name` into `slot`; false (and error() set) when the library lacks it.
  template <typename F>
  bool Bind(F& slot, const char* name) {
    slot = reinterpret_cast<F>(Symbol(name));
    return slot != nullptr;
  }

  // Why the library could not be opened; empty after a successful load or before any.
  const std::string& error() const { return error_; }

  // Tests only, before the first use: open `path` instead.
  void SetPathForTesting(const char* path) { path_ = path; }

 private:
  void* Symbol(const char* name);

  std::once_flag once_;
  const char* path_;
  void* handle_ = nullptr;
  bool loaded_ = false;
  std::string error_;
};

}  // namespace lazylib
