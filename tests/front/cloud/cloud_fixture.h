// The home of the command-layer tests with a real nats-server, the gateway's client dialled
// to it, and the executor running; the cloud's side is the python3 peer.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "command/commands/commands_fixture.h"
#include "front/cloud/client.h"
#include "front/cloud/executor.h"
#include "support/nats/nats_server.h"
#include "support/require.h"
#include "support/temp_dir.h"

namespace hubwarden::cloud::testing {

using hubwarden::testing::NatsServer;

inline constexpr const char* kCloudMac = "aa:bb:cc:dd:ee:ff";

using hubwarden::testing::Eventually;

class CloudHome : public commands::testing::CommandsHome {
 protected:
  void SetUp() override {
    CommandsHome::SetUp();
    HW_REQUIRE_PROGRAM("nats-server");
    HW_REQUIRE_PROGRAM("/usr/bin/python3");
    server_ = NatsServer::Start(dir_.path());
    ASSERT_TRUE(server_) << "nats-server did not start";
    client_log_ = std::make_shared<log::MemoryWriter>();
    auto c = Client::Dial(log::NewLogfmt(client_log_), kCloudMac, server_->url(), {});
    ASSERT_TRUE(c) << c.error().Message();
    client_ = *c;
    ASSERT_TRUE(Eventually([&] { return client_->Connected(); }));
    exec_log_ = std::make_shared<log::MemoryWriter>();
    exec_ = std::make_shared<Handler>();
    exec_->Logger = log::NewLogfmt(exec_log_);
    exec_->Receiver = client_;
    exec_->Commands = std::make_shared<commands::Handler>(handler_);
    exec_->Events = events_;
  }
  void TearDown() override {
    (void)StopExecutor();  // a case that cares checks the run's error itself
    if (client_) client_->Close();
    server_.reset();
    CommandsHome::TearDown();
  }

  void StartExecutor() {
    run_ = std::async(std::launch::async, [this] { return exec_->Run(); });
  }
  Error StopExecutor() {
    if (!run_.valid()) return {};
    // As the supervisor does: Stop again until Run has returned (a Stop before Run began
    // ends nothing).
    while (run_.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) exec_->Stop();
    return run_.get();
  }

  // Sends `req` as the cloud does and reads `count` replies.
  std::vector<ostrelpb::CommandReply> Send(const ostrelpb::CommandRequest& req, int count,
                                           double timeout = 30) {
    std::string bytes;
    req.SerializeToString(&bytes);
    return Decode(hubwarden::testing::PeerRequest(server_->addr(), SubjectCommands(kCloudMac),
                                                  bytes, count, timeout));
  }
  static std::vector<ostrelpb::CommandReply> Decode(const std::vector<std::string>& raw) {
    std::vector<ostrelpb::CommandReply> out;
    for (const auto& r : raw) {
      ostrelpb::CommandReply reply;
      EXPECT_TRUE(reply.ParseFromString(r));
      out.push_back(reply);
    }
    return out;
  }
  static std::vector<std::string> Types(const std::vector<ostrelpb::CommandReply>& replies) {
    std::vector<std::string> out;
    for (const auto& r : replies)
      out.push_back(ostrelpb::CommandReplyType_Name(r.type()).substr(11));
    return out;
  }
  int Count(const std::shared_ptr<log::MemoryWriter>& w, std::string_view text) {
    int n = 0;
    for (const auto& line : w->Lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  hubwarden::testing::TempDir dir_;
  std::unique_ptr<NatsServer> server_;
  std::shared_ptr<log::MemoryWriter> client_log_, exec_log_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<Handler> exec_;
  std::future<Error> run_;
};

}  // namespace hubwarden::cloud::testing
