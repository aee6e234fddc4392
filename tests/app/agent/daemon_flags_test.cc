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

// Every credential of a server list, whatever its form, in the settings log and in the
// command line that "/debug/pprof/cmdline" shows.
TEST(DaemonFlagsLogTest, EveryCredentialOfTheServerListMasked) {
  struct Case {
    std::string server, shown;
  } cases[] = {
      {"nats://gw:s3cret@127.0.0.1:4222", "nats://gw:xxxxx@127.0.0.1:4222"},
      {"nats://S3CRET-TOKEN@127.0.0.1:4222", "nats://xxxxx@127.0.0.1:4222"},
      {"gw:s3cret@127.0.0.1:4222", "gw:xxxxx@127.0.0.1:4222"},
      {"S3CRET-TOKEN@127.0.0.1:4222", "xxxxx@127.0.0.1:4222"},
      // One authority as a URL parser splits it, masked to its last "@".
      {"nats://S3CRET-TOKEN@h1:4222,gw:s3cret@h2:4222", "nats://xxxxx@h2:4222"},
      {"gw:s3cret@h1:4222,nats://S3CRET-TOKEN@h2:4222", "gw:xxxxx@h1:4222,nats://xxxxx@h2:4222"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    DaemonConfig config;
    config.Root = std::make_shared<RootConfig>();
    flag::FlagSet fs("daemon", flag::ErrorHandling::kContinueOnError);
    config.RegisterFlags(fs);
    ASSERT_OK(fs.Parse({"-server", c.server}));
    auto writer = std::make_shared<log::MemoryWriter>();
    config.PrintFlags(log::NewLogfmt(writer));
    std::string all;
    for (const auto& line : writer->Lines()) all += line + "\n";
    EXPECT_THAT(all, HasSubstr("server=" + c.shown + " ")) << all;
    for (const auto& argv : {std::vector<std::string>{"agent", "daemon", "-server", c.server},
                             std::vector<std::string>{"agent", "daemon", "--server=" + c.server}}) {
      std::string shown = ShownCommandLine(argv);
      EXPECT_THAT(shown, HasSubstr(c.shown)) << shown;
      for (const char* secret : {"s3cret", "S3CRET"}) {
        EXPECT_THAT(all + shown, Not(HasSubstr(secret)));
      }
    }
  }
}

}  // namespace
}  // namespace hubwarden::cmd
