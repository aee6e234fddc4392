// A small file system for tests of a full disk: a tmpfs of a given size mounted over an
// empty folder in a mount namespace of its own, held by a child process, so that nothing
// outside that namespace sees it. Programs run on it through Prefix() ("nsenter -t <pid>
// -m"); the test reaches its files from its own namespace through Path() (the holder's
// /proc/<pid>/root). Fill() writes a filler file until the file system is full, Leave(n)
// then gives n bytes back, Free() removes it. A network namespace used inside (ip netns exec)
// must exist before, as the mount namespace copies its mount when it is made. Needs root,
// unshare and nsenter (util-linux): Ok() and Reason() tell.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/subprocess.h"

namespace hubwarden::testing {

class SmallDisk {
 public:
  // `folder` must exist and be empty; `bytes` is the file system's size.
  SmallDisk(const std::string& folder, size_t bytes) : folder_(folder) {
    holder_ = std::make_unique<Proc>(std::vector<std::string>{
        "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
        "mount -t tmpfs -o size=" + std::to_string(bytes) + ",mode=0755 hwsmalldisk '" + folder +
            "' && exec sleep 100000"});
    constexpr long kTmpfsMagic = 0x01021994;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
      struct statfs st {};
      if (::statfs(Path("").c_str(), &st) == 0 && st.f_type == kTmpfsMagic) {
        ok_ = true;
        return;
      }
      if (::kill(holder_->pid(), 0) != 0) break;
    }
    auto r = holder_->Wait(std::chrono::seconds(5));
    reason_ =
        "cannot mount a tmpfs in a mount namespace of its own (needs root and util-linux's "
        "unshare): " +
        r.err;
  }
  ~SmallDisk() {
    holder_->Signal(SIGKILL);
    (void)holder_->Wait();
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Reason() const { return reason_; }
  // Runs a command in the file system's namespace: Prefix() + " " + command.
  std::string Prefix() const { return "nsenter -t " + std::to_string(holder_->pid()) + " -m"; }
  // A file on the file system, as the test's namespace reaches it.
  std::string Path(const std::string& name) const {
    return "/proc/" + std::to_string(holder_->pid()) + "/root" + folder_ +
           (name.empty() ? "" : "/" + name);
  }
  // Writes the filler until the file system has no room left; false when it never filled.
  bool Fill() {
    int fd = ::open(Path("filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string block(64 * 1024, 'f');
    bool full = false;
    for (size_t size : {block.size(), size_t{4096}, size_t{512}}) {
      for (;;) {
        ssize_t n = ::write(fd, block.data(), size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          full = errno == ENOSPC;
          break;
        }
      }
    }
    ::close(fd);
    return full;
  }
  // Fills the file system, then gives back about `bytes` of the filler.
  bool Leave(size_t bytes) {
    if (!Fill()) return false;
    struct stat st {};
    if (::stat(Path("filler").c_str(), &st) != 0) return false;
    const off_t keep =
        st.st_size > static_cast<off_t>(bytes) ? st.st_size - static_cast<off_t>(bytes) : 0;
    return ::truncate(Path("filler").c_str(), keep) == 0;
  }
  void Free() { ::unlink(Path("filler").c_str()); }

 private:
  std::string folder_;
  std::unique_ptr<Proc> holder_;
  bool ok_ = false;
  std::string reason_;
};

}  // namespace hubwarden::testing
