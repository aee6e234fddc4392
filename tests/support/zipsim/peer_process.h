// Runs an outside program (openssl s_server, gnutls-cli, python3 ...) as a test peer:
// its standard input stays open until Close(), its standard output and error are
// collected, and it is killed and reaped when the object goes away.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hubwarden::zipsim {

// Lower-case hex of bytes, as the outside tools take and print them (a key for tshark's
// "dtls.psk", its "data.data" fields).
inline std::string HexOf(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    // Built before the fork: the child of a threaded process may not allocate (another
    // thread can hold the allocator's lock at the fork, and the child would hang in it).
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    out_ = out[0];
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = read(out_, buf, sizeof buf)) > 0) {
        std::lock_guard l(mu_);
        text_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
    CloseInput();
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) close(out_);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  void Write(const std::string& s) {
    if (stdin_ >= 0) (void)!write(stdin_, s.data(), s.size());
  }
  void CloseInput() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  std::string Output() {
    std::lock_guard l(mu_);
    return text_;
  }
  // Waits until the output contains `what` (generous bound).
  bool WaitOutput(const std::string& what, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Output().find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Output().find(what) != std::string::npos;
  }
  // Waits for the process to end by itself; its exit status, or -1.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int out_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string text_;
};

}  // namespace hubwarden::zipsim
