// The system log through the router's `logread` tool, run as a child process whose
// standard output is the stream: Read gives the current log, Follow the current log and
// then every new line until the stream is closed or the context ends. The filter is passed
// as one argument ("-e", filter), never through a shell.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "services/driver/driver.h"

namespace hubwarden::openwrt {

class OpenWrtLogger : public driver::Logger {
 public:
  Result<driver::Ptr<ReadCloser>> Read(const Ctx& ctx, std::string_view filter,
                                       int32_t lines) override;
  Result<driver::Ptr<ReadCloser>> Follow(const Ctx& ctx, std::string_view filter,
                                         int32_t lines) override;

  // The arguments of logread for these options.
  static std::vector<std::string> Args(std::string_view filter, int32_t lines, bool follow);
};

}  // namespace hubwarden::openwrt
