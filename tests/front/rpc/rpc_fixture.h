// The local gRPC API wired as the daemon wires it, on 127.0.0.1 with a port of its own: the
// command layer over the recording Z-Wave backend and platform stand-ins, real stores on
// temporary files, the real buses with the report store's stand-in (a recorder on the
// report bus), the server running on its own thread. Clients connect with Channel().
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <thread>

#include "cli/rpcclient/client.h"
#include "command/commands/commands_fixture.h"
#include "front/rpc/server.h"
#include "services/metadatapb/metadata.h"
#include "services/tracing/user_service.h"
#include "support/assert_ok.h"
#include "util/metrics/registry.h"

namespace hubwarden::rpc::testing {

using commands::testing::CommandsHome;

// Every report delivered on the report bus, in order (as the report store sees them).
class ReportRecorder final : public bus::Consumer {
 public:
  void Consume(const bus::ReportPtr& r) override {
    std::lock_guard l(mu_);
    reports_.push_back(r);
    cv_.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return reports_.size() >= n; });
  }
  size_t Size() {
    std::lock_guard l(mu_);
    return reports_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bus::ReportPtr> reports_;
};

class RpcHome : public CommandsHome {
 protected:
  void SetUp() override {
    CommandsHome::SetUp();
    reports_ = std::make_shared<bus::Bus>();
    store_ = std::make_shared<ReportRecorder>();
    unregister_store_ = reports_->Register(store_);
    zwave_->SetEmitter(reports_);
    handler_ptr_ = std::make_shared<commands::Handler>(handler_);
    log_writer_ = std::make_shared<log::MemoryWriter>();
    // The user store in its tracing decorator, as the daemon hands it on.
    server_ = NewServer(log::NewLogfmt(log_writer_), "127.0.0.1:0", manager_, handler_ptr_,
                        reports_, events_, tracing::NewTracedUserService(users_));
    thread_ = std::thread([this] { run_err_ = server_->Run(); });
    for (int i = 0; i < 3000 && server_->Port() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(server_->Port(), 0) << "the server did not start";
    channel_ = grpc::CreateChannel(Addr(), grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    StopServer();
    if (unregister_store_) unregister_store_();
    CommandsHome::TearDown();
  }
  void StopServer() {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
    EXPECT_OK(run_err_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(server_->Port()); }
  std::shared_ptr<grpc::Channel> Channel() const { return channel_; }

  // The log lines of the server written since the start.
  std::vector<std::string> Lines() const { return log_writer_->Lines(); }
  std::vector<std::string> RpcLines(const std::string& method) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.find("RPC, method=" + method + ",") != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // The sample count of the request histogram for these labels.
  static uint64_t Samples(const std::string& type, const std::string& service,
                          const std::string& method, const std::string& code) {
    for (const auto& f : metrics::Default().Gather()) {
      if (f.name != "ostrel_grpc_request_duration_seconds") continue;
      for (const auto& m : f.metrics) {
        metrics::Labels want = {{"grpc_code", code},
                                {"grpc_method", method},
                                {"grpc_service", service},
                                {"grpc_type", type}};
        if (m.labels == want) return m.sample_count;
      }
    }
    return 0;
  }

  std::shared_ptr<bus::Bus> reports_;
  std::shared_ptr<ReportRecorder> store_;
  bus::Unregister unregister_store_;
  std::shared_ptr<commands::Handler> handler_ptr_;
  std::shared_ptr<log::MemoryWriter> log_writer_;
  std::shared_ptr<Server> server_;
  std::thread thread_;
  Error run_err_;
  std::shared_ptr<grpc::Channel> channel_;
};

// A Z-Wave device address of the API.
inline ostrelpb::DeviceMetadata ZWaveAddress(int node, int endpoint = 0) {
  ostrelpb::DeviceMetadata md;
  md.mutable_zwave()->set_node_id(node);
  md.mutable_zwave()->set_endpoint_id(endpoint);
  return md;
}

// The code of a status, also one the library has no name for.
inline int Code(const grpc::Status& s) { return rpcclient::StatusCode(s); }

}  // namespace hubwarden::rpc::testing
