// The local gRPC API against an echo of the same stack, for scripts/bench/rpc-vs-echo (not a
// Google Benchmark program: the script runs each server in a process of its own, pinned to
// its cores, and the clients in another).
//
//   bench_rpc_echo serve ours|echo     serves on 127.0.0.1 until standard input closes;
//                                      prints "port <n>" once it listens
//   bench_rpc_echo load <port> <route> <threads> <seconds>
//                                      <threads> clients, each on a connection of its own,
//                                      call <route> one call after another; prints
//                                      "calls <n> seconds <s>"
//   bench_rpc_echo calls <port> <route> <n>
//                                      <n> calls on one connection (for callgrind)
//
// Routes: info (ostrelpb.Info/Info), devices (ostrelpb.Devices/DevicesList, 232 devices),
// users (serverpb.UserService/List, 5 users).
//
// "ours" is rpc::Server as the daemon wires it (its accept loop and connection rules, the
// wrapper of every method, the daemon's logger on standard error, the traced user store on
// a SQLite file in WAL mode); the command layer reaches a Z-Wave backend that builds the
// listing's 232 devices afresh at every call, as the driver does. "echo" is the library's
// own listener with the same server options and a trivial service of the same methods that
// answers each with a message made once, byte for byte the answer of ours.
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_builder.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "agentpb/user.grpc.pb.h"
#include "front/rpc/server.h"
#include "ostrelpb/devices.grpc.pb.h"
#include "ostrelpb/info.grpc.pb.h"
#include "services/store/open.h"
#include "services/store/site_store.h"
#include "services/store/user_store.h"
#include "services/tracing/user_service.h"
#include "support/fake_zwave/fake_zwave.h"
#include "support/temp_dir.h"
#include "util/log/logger.h"

namespace {

using namespace hubwarden;  // NOLINT

constexpr int kDevices = 232;
constexpr int kUsers = 5;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench_rpc_echo: %s\n", why.c_str());
  std::exit(2);
}

// The home's devices as the Z-Wave driver lists them: a light with a switch, a dimmer and a
// power meter on every node.
std::vector<ostrelpb::Device> HomeDevices() {
  std::vector<ostrelpb::Device> out;
  for (int i = 0; i < kDevices; ++i) {
    ostrelpb::Device d;
    d.set_name("Light " + std::to_string(i + 1));
    d.mutable_metadata()->mutable_zwave()->set_node_id(i + 2);
    d.mutable_metadata()->mutable_zwave()->set_endpoint_id(0);
    d.add_capabilities()->mutable_switch_();
    d.add_capabilities()->mutable_level();
    auto* meter = d.add_capabilities()->mutable_power_meter();
    meter->add_units(ostrelpb::Unit(1));
    meter->set_reset(true);
    d.set_i18n("light");
    d.set_group(ostrelpb::Device::LIGHTS);
    out.push_back(std::move(d));
  }
  return out;
}

std::string Login(int i) { return "user" + std::to_string(i) + "@example.com"; }

struct BenchInfo final : driver::Info {
  std::string BuildTime() override { return "2026-12-24T20:00:00Z"; }
  std::string CommonName() override { return "hubwarden-bench-gateway"; }
  std::string FirmwareVersion() override { return "2026.12.1"; }
  std::string GitCommit() override { return "0123456789abcdef0123456789abcdef01234567"; }
  std::string Version() override { return "1.0.0"; }
};

// The recording backend whose listing, as the Z-Wave driver's, is made afresh at every call
// (from devices made once; the recorder keeps every call, the listing's are not worth
// keeping here).
class ListingZWave final : public testing::FakeZWave {
 public:
  Result<std::vector<driver::Owned<ostrelpb::Device>>> Devices(const Ctx&) override {
    std::vector<driver::Owned<ostrelpb::Device>> out;
    out.reserve(devices_.size());
    for (const auto& d : devices_) out.push_back(std::make_unique<ostrelpb::Device>(d));
    return out;
  }

 private:
  const std::vector<ostrelpb::Device> devices_ = HomeDevices();
};

ostrelpb::InfoResponse InfoAnswer() {
  BenchInfo i;
  ostrelpb::InfoResponse r;
  r.set_common_name(i.CommonName());
  r.set_version(i.Version());
  r.set_git_commit(i.GitCommit());
  r.set_build_time(i.BuildTime());
  r.set_firmware_version(i.FirmwareVersion());
  return r;
}

// Blocks until standard input closes (the script's end of the pipe).
void WaitForEnd() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

int ServeOurs() {
  testing::TempDir dir(testing::TempDir::Backing::kMemory);
  auto logger = log::NewLogfmt(log::StderrWriter());
  auto db = store::Open(*log::Silent(), dir.File("main.db"));
  if (!db) Die("open: " + db.error().Message());
  auto site = std::make_shared<core::Site>();
  site->Name = "Home";
  if (Error e = store::NewSiteService(*db)->Create(*site)) Die("site: " + e.Message());
  auto users = tracing::NewTracedUserService(store::NewUserService(*db));  // as the daemon
  for (int i = 0; i < kUsers; ++i) {
    core::User u;
    u.Login = Login(i);
    u.Name = "User " + std::to_string(i);
    u.Site = site;
    if (Error e = users->Create(Ctx::Background(), u)) Die("user: " + e.Message());
  }
  auto reports = std::make_shared<bus::Bus>();
  auto zwave = std::make_shared<ListingZWave>();
  zwave->SetEmitter(reports);
  auto manager = std::make_shared<driver::Manager>();
  manager->ZWave = zwave;
  manager->Info = std::make_shared<BenchInfo>();
  auto events = std::make_shared<events::Bus>(log::Silent());
  auto handler = std::make_shared<commands::Handler>();
  handler->Manager = manager;
  handler->Events = events;
  auto server = rpc::NewServer(logger, "127.0.0.1:0", manager, handler, reports, events, users);
  Error run_err;
  std::thread run([&] { run_err = server->Run(); });
  while (server->Port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::cout << "port " << server->Port() << std::endl;
  WaitForEnd();
  server->Stop();
  run.join();
  if (run_err) Die(run_err.Message());
  return 0;
}

// The echo: each method answers the message it was given at start.
class EchoInfo final : public ostrelpb::Info::Service {
 public:
  grpc::Status Info(grpc::ServerContext*, const ostrelpb::InfoRequest*,
                    ostrelpb::InfoResponse* resp) override {
    *resp = answer_;
    return grpc::Status::OK;
  }

 private:
  const ostrelpb::InfoResponse answer_ = InfoAnswer();
};

class EchoDevices final : public ostrelpb::Devices::Service {
 public:
  EchoDevices() {
    for (auto& d : HomeDevices()) *answer_.add_devices() = std::move(d);
  }
  grpc::Status DevicesList(grpc::ServerContext*, const ostrelpb::DevicesListRequest*,
                           ostrelpb::DevicesListResponse* resp) override {
    *resp = answer_;
    return grpc::Status::OK;
  }

 private:
  ostrelpb::DevicesListResponse answer_;
};

class EchoUsers final : public serverpb::UserService::Service {
 public:
  EchoUsers() {
    for (int i = 0; i < kUsers; ++i) answer_.add_users()->set_login(Login(i));
  }
  grpc::Status List(grpc::ServerContext*, const serverpb::UserListRequest*,
                    serverpb::UserListResponse* resp) override {
    *resp = answer_;
    return grpc::Status::OK;
  }

 private:
  serverpb::UserListResponse answer_;
};

int ServeEcho() {
  // The options rpc::Server gives the library (Limits' defaults: the quota, the HTTP/2 and
  // connection timers, the pollers), without its accept loop.
  const rpc::Limits limits;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  rpc::SetLibraryOptions(builder, limits);
  EchoInfo info;
  EchoDevices devices;
  EchoUsers users;
  builder.RegisterService(&info);
  builder.RegisterService(&devices);
  builder.RegisterService(&users);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) Die("echo: cannot start");
  std::cout << "port " << port << std::endl;
  WaitForEnd();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  return 0;
}

// One client connection and the route it calls.
class Client {
 public:
  Client(int port, const std::string& route) : route_(route) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    auto ch = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                        grpc::InsecureChannelCredentials(), args);
    info_ = ostrelpb::Info::NewStub(ch);
    devices_ = ostrelpb::Devices::NewStub(ch);
    users_ = serverpb::UserService::NewStub(ch);
    if (route != "info" && route != "devices" && route != "users") Die("unknown route " + route);
  }
  // One call; false when it failed.
  bool Call() {
    grpc::ClientContext c;
    if (route_ == "info") {
      ostrelpb::InfoResponse r;
      return info_->Info(&c, {}, &r).ok() && !r.common_name().empty();
    }
    if (route_ == "devices") {
      ostrelpb::DevicesListResponse r;
      return devices_->DevicesList(&c, {}, &r).ok() && r.devices_size() == kDevices;
    }
    serverpb::UserListResponse r;
    return users_->List(&c, {}, &r).ok() && r.users_size() == kUsers;
  }

 private:
  std::string route_;
  std::unique_ptr<ostrelpb::Info::Stub> info_;
  std::unique_ptr<ostrelpb::Devices::Stub> devices_;
  std::unique_ptr<serverpb::UserService::Stub> users_;
};

int Load(int port, const std::string& route, int threads, double seconds) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < threads; ++i) {
    clients.push_back(std::make_unique<Client>(port, route));
    if (!clients.back()->Call()) Die("the first call failed");  // connected
  }
  std::atomic<bool> go{false}, stop{false}, failed{false};
  std::atomic<int64_t> calls{0};
  std::vector<std::thread> workers;
  for (auto& c : clients) {
    workers.emplace_back([&, client = c.get()] {
      while (!go) std::this_thread::yield();
      int64_t n = 0;
      while (!stop) {
        if (!client->Call()) {
          failed = true;
          break;
        }
        ++n;
      }
      calls += n;
    });
  }
  auto start = std::chrono::steady_clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) Die("a call failed");
  std::cout << "calls " << calls.load() << " seconds " << took << std::endl;
  return 0;
}

int Calls(int port, const std::string& route, int n) {
  Client c(port, route);
  for (int i = 0; i < n; ++i) {
    if (!c.Call()) Die("a call failed");
  }
  std::cout << "calls " << n << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "serve" && a[1] == "ours") return ServeOurs();
  if (a.size() == 2 && a[0] == "serve" && a[1] == "echo") return ServeEcho();
  if (a.size() == 5 && a[0] == "load") {
    return Load(std::stoi(a[1]), a[2], std::stoi(a[3]), std::stod(a[4]));
  }
  if (a.size() == 4 && a[0] == "calls") return Calls(std::stoi(a[1]), a[2], std::stoi(a[3]));
  Die("usage: serve ours|echo | load <port> <route> <threads> <seconds> | calls <port> <route> "
      "<n>");
}
