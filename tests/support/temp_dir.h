// A fresh temporary directory, removed with its content when the object ends; helpers to
// write files and recording stand-in scripts into it. Database tests ask for one backed by
// memory (/dev/shm, where it exists), so that their many commits do not wait for a disk.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace hubwarden::testing {

class TempDir {
 public:
  enum class Backing { kDisk, kMemory };

  explicit TempDir(Backing backing = Backing::kDisk) {
    std::error_code ec;
    std::filesystem::path base = "/dev/shm";
    if (backing == Backing::kDisk || !std::filesystem::is_directory(base, ec) ||
        ::access(base.c_str(), W_OK) != 0) {
      base = std::filesystem::temp_directory_path();
    }
    std::string tmpl = (base / "hw-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& content, int mode = 0644) const {
    std::string p = File(name);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    chmod(p.c_str(), static_cast<mode_t>(mode));
    return p;
  }
  // A script that appends "<name> <args>" to `record` and then runs `body`.
  std::string StandIn(const std::string& name, const std::string& record,
                      const std::string& body = "exit 0") const {
    return Write(name,
                 "#!/bin/sh\necho \"" + std::filesystem::path(name).filename().string() +
                     " $*\" >> '" + record + "'\n" + body + "\n",
                 0755);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Waits (bounded) until `pred` holds.
  template <typename P>
  static bool Eventually(P pred, std::chrono::seconds bound = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

 private:
  std::string path_;
};

}  // namespace hubwarden::testing
