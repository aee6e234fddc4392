// The BLE co-processor's console (tests/support/ble_console.py, run by /usr/bin/python3)
// on the master side of a pseudo-terminal pair: the code under test opens the pair's
// slave as its serial port. The test steers the console (Control) and waits for what it
// reports ("CMD <line>" for each command line received, "LINE <line>" for other lines).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/pty_pair.h"

namespace hubwarden::testing {

inline constexpr const char* kBleConsoleScript = HW_SOURCE_DIR "/tests/support/ble_console.py";
inline constexpr const char* kSystemPython = "/usr/bin/python3";

class BleConsole {
 public:
  explicit BleConsole(const PtyPair& pty) {
    int control[2], report[2];
    if (::pipe2(control, O_CLOEXEC) != 0) return;
    if (::pipe2(report, O_CLOEXEC) != 0) {
      ::close(control[0]);
      ::close(control[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(control[0], 0);
      ::dup2(report[1], 1);
      ::dup2(pty.Master(), 3);
      for (int fd = 4; fd < 1024; ++fd) ::close(fd);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execl(kSystemPython, kSystemPython, kBleConsoleScript, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(control[0]);
    ::close(report[1]);
    control_ = control[1];
    report_ = report[0];
    reader_ = std::thread([this] { Read(); });
  }
  ~BleConsole() {
    if (pid_ > 0) {
      Control("quit");
      if (control_ >= 0) ::close(control_);
      int st = 0;
      for (int i = 0; i < 200 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (::waitpid(pid_, &st, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
    if (report_ >= 0) ::close(report_);
  }
  BleConsole(const BleConsole&) = delete;
  BleConsole& operator=(const BleConsole&) = delete;

  // True once the script reported that it runs.
  bool Ready(std::chrono::seconds bound = std::chrono::seconds(30)) {
    return WaitCount("READY", 1, bound);
  }
  void Control(const std::string& line) {
    std::string l = line + "\n";
    if (control_ >= 0) (void)!::write(control_, l.data(), l.size());
  }
  // Waits until `line` has been reported `count` times in all.
  bool WaitCount(const std::string& line, size_t count,
                 std::chrono::seconds bound = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return CountLocked(line) >= count; });
  }
  // The command lines received so far, in order.
  std::vector<std::string> Commands() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.rfind("CMD ", 0) == 0) out.push_back(l.substr(4));
    }
    return out;
  }
  std::vector<std::string> Reports() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  size_t CountLocked(const std::string& line) const {
    size_t n = 0;
    for (const auto& l : lines_) n += l == line;
    return n;
  }
  void Read() {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(report_, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      std::lock_guard lock(mu_);
      while ((nl = pending.find('\n')) != std::string::npos) {
        lines_.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
  }

  pid_t pid_ = -1;
  int control_ = -1;
  int report_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace hubwarden::testing
