// A pseudo-terminal pair for serial-console tests: the code under test opens the slave
// by its path (as it would /dev/ttyS2); the test plays the far side on the master.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace hubwarden::testing {

class PtyPair {
 public:
  PtyPair() {
    char name[256] = {};
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&master_, &slave_, name, &raw, nullptr) == 0) name_ = name;
  }
  ~PtyPair() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  bool Ok() const { return !name_.empty(); }
  const std::string& SlavePath() const { return name_; }
  int Master() const { return master_; }
  // Writes to the far side's output (what the code under test reads).
  bool Send(const std::string& bytes) const {
    return ::write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // What the code under test wrote, waiting up to `ms` for the first byte.
  std::string Receive(int ms) const {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return {};
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  int master_ = -1;
  int slave_ = -1;  // held open so that the master does not see a hang-up between opens
  std::string name_;
};

}  // namespace hubwarden::testing
