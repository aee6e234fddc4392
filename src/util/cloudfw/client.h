// The cloud's firmware service over HTTP(S): the newest firmware version for this gateway
// kind and the download of a given version as a stream. TLS peers are always verified.
// The caller's context bounds a request's duration (and cancels it); besides, a request ends
// ("Timeout was reached") when its connection is not made within Limits::Connect or when no
// byte moves for Limits::Stall: a service that stops answering never holds an update.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "base/ctx.h"
#include "base/error.h"
#include "base/io.h"
#include "base/url.h"

namespace hubwarden::cloud::firmware {

inline constexpr const char* kGatewayKind = "HB-BASE";

// What the firmware driver needs of the cloud.
class FirmwareService {
 public:
  virtual ~FirmwareService() = default;
  // The image stream, the announced size (-1 when none) or an error.
  virtual Result<std::pair<std::unique_ptr<ReadCloser>, int64_t>> DownloadFirmware(
      const Ctx& ctx, const std::string& version) = 0;
  virtual Result<std::string> LatestVersion(const Ctx& ctx) = 0;
};

struct Limits {
  std::chrono::milliseconds Connect{std::chrono::seconds(30)};
  std::chrono::seconds Stall{60};  // whole seconds (libcurl's unit)
};

class Client : public FirmwareService {
 public:
  explicit Client(URL base, Limits limits = {}) : BaseURL(std::move(base)), limits_(limits) {}
  Result<std::pair<std::unique_ptr<ReadCloser>, int64_t>> DownloadFirmware(
      const Ctx& ctx, const std::string& version) override;
  Result<std::string> LatestVersion(const Ctx& ctx) override;

  URL BaseURL;
  // The address of `path` with these query pairs (keys sorted, form-encoded).
  std::string Address(const std::string& path,
                      std::vector<std::pair<std::string, std::string>> query) const;

 private:
  Limits limits_;
};

}  // namespace hubwarden::cloud::firmware
