// The daemon's settings log: every group printed once, no secret in clear (the NATS
// password and the passwords of URL options masked, the Z/IP key only as its length).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/agent/daemon.h"
#include "support/assert_ok.h"
#include "util/flag/flag_set.h"
#include "util/log/logger.h"

namespace hubwarden::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(DaemonFlagsLogTest, SecretsNeverPrinted) {
  DaemonConfig config;
  config.Root = std::make_shared<RootConfig>();
  flag::FlagSet fs("daemon", flag::ErrorHandling::kContinueOnError);
  config.RegisterFlags(fs);
  ASSERT_OK(fs.Parse({"-server", "nats://gw:s3cret@127.0.0.1:4222", "-zwave-psk",
                      "00112233445566778899aabbccddeeff", "-cert-server",
                      "https://certs:pw-cert@127.0.0.1/c", "-cloud-baseurl",
                      "https://cloud:pw-cloud@127.0.0.1/api"}));
  auto writer = std::make_shared<log::MemoryWriter>();
  config.PrintFlags(log::NewLogfmt(writer));
  std::string all;
  for (const auto& line : writer->Lines()) all += line + "\n";
  for (const char* secret : {"s3cret", "pw-cert", "pw-cloud", "00112233445566778899aabbccddeeff",
                             "00112233445566778899AABBCCDDEEFF"}) {
    EXPECT_THAT(all, Not(HasSubstr(secret))) << secret;
  }
  for (const char* shown :
       {"server=nats://gw:xxxxx@127.0.0.1:4222 ", "module=zwave workdir= psk=16 ",
        "cert-server=https://certs:xxxxx@127.0.0.1/c",
        "baseurl=https://cloud:xxxxx@127.0.0.1/api"}) {
    EXPECT_THAT(all, HasSubstr(shown)) << all;
  }
}

}  // namespace
}  // namespace hubwarden::cmd
