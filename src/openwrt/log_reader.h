// The system log through the router's `logread` tool, run as a child process whose
// standard output is the stream: Read gives the current log, Follow the current log and
// then every new line until the stream is closed or the context ends. The filter is passed
// as one argument ("-e", filter), never through a shell.
#pragma once

#include "driver/driver.h"

namespace hubwarden::openwrt {

class OpenWrtLogger : public driver::Logger {
 public:
  Result<driver::Ptr<ReadCloser>> Read(const Ctx& ctx, std::string_view filter, int32_t lines) override;
  Result<driver::Ptr<ReadCloser>> Follow(const Ctx& ctx, std::string_view filter, int32_t lines) override;

  // The arguments of logread for these options.
  static std::vector<std::string> Args(std::string_view filter, int32_t lines, bool follow);
};

// The daemon's gateway driver: reboot, restart of an init-script service, the support
// upload service.
class GatewayDriver : public driver::Gateway {
 public:
  Error Reboot() override;
  // `service` must be a plain file name (no "/", not "." or "..").
  Error Restart(std::string_view service) override;
  Error StartSupport() override;
  Error StopSupport() override;
};

}  // namespace hubwarden::openwrt

#include "versioninfo/versioninfo.h"

namespace hubwarden::openwrt {

// The gateway's identity and build, fixed at start.
class InfoDriver : public driver::Info {
 public:
  InfoDriver(std::string common_name, versioninfo::BuildInfo info)
      : common_name_(std::move(common_name)), info_(std::move(info)) {}
  std::string BuildTime() override { return info_.Time; }
  std::string CommonName() override { return common_name_; }
  std::string FirmwareVersion() override { return info_.FirmwareVersion; }
  std::string GitCommit() override { return info_.Revision; }
  std::string Version() override { return info_.Version; }

 private:
  std::string common_name_;
  versioninfo::BuildInfo info_;
};

}  // namespace hubwarden::openwrt
