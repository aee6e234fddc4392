// The schema's services on the wire, checked by a client that is not ours: a gRPC server
// on 127.0.0.1 with server reflection registers the 27 API services the local API serves
// and the 2 private ones, with fake implementations where a check needs an answer; a
// Python client (python3-grpcio, stubs from grpc_python_plugin) talks to it.
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "agentpb/user.grpc.pb.h"
#include "agentpb/zwave.grpc.pb.h"
#include "ostrelpb/addon.grpc.pb.h"
#include "ostrelpb/admin.grpc.pb.h"
#include "ostrelpb/battery.grpc.pb.h"
#include "ostrelpb/ble.grpc.pb.h"
#include "ostrelpb/carbon_monoxide.grpc.pb.h"
#include "ostrelpb/color.grpc.pb.h"
#include "ostrelpb/configuration.grpc.pb.h"
#include "ostrelpb/devices.grpc.pb.h"
#include "ostrelpb/firmware.grpc.pb.h"
#include "ostrelpb/gateway.grpc.pb.h"
#include "ostrelpb/heartbeat.grpc.pb.h"
#include "ostrelpb/info.grpc.pb.h"
#include "ostrelpb/level.grpc.pb.h"
#include "ostrelpb/lock.grpc.pb.h"
#include "ostrelpb/meter.grpc.pb.h"
#include "ostrelpb/remote.grpc.pb.h"
#include "ostrelpb/reports.grpc.pb.h"
#include "ostrelpb/roller_shutter.grpc.pb.h"
#include "ostrelpb/siren.grpc.pb.h"
#include "ostrelpb/switch.grpc.pb.h"
#include "ostrelpb/temperature.grpc.pb.h"
#include "ostrelpb/thermostat.grpc.pb.h"
#include "ostrelpb/ultraviolet.grpc.pb.h"
#include "ostrelpb/wifi.grpc.pb.h"
#include "ostrelpb/zigbee.grpc.pb.h"
#include "ostrelpb/zwave.grpc.pb.h"
#include "schema/register.h"
#include "support/shell.h"

namespace hubwarden::rpcschema {
namespace {

using grpc::ServerContext;
using grpc::Status;

// Acknowledges every piece with one FirmwareChunkAck; ends well when the client closes.
class FakeFirmware final : public ostrelpb::Firmware::Service {
  // Reads and writes alternate, so a client may wait for each acknowledgement before it sends the
  // next piece. An upload without pieces gets no acknowledgement and still ends with OK.
  Status FirmwareUpload(ServerContext*,
                        grpc::ServerReaderWriter<ostrelpb::FirmwareChunkAck,
                                                 ostrelpb::FirmwareChunk>* stream) override {
    ostrelpb::FirmwareChunk chunk;
    // Read turns false once the client has closed its sending side and no message is left.
    while (stream->Read(&chunk)) {
      // A false Write means the stream is broken, so further reading would serve nobody.
      if (!stream->Write(ostrelpb::FirmwareChunkAck()))
        return Status(grpc::StatusCode::ABORTED, "send");
    }
    return Status::OK;
  }
};

// Answers each heartbeat with one heartbeat.
class FakeHeartbeat final : public ostrelpb::Heartbeat::Service {
  Status HeartbeatStart(
      ServerContext*,
      grpc::ServerReaderWriter<ostrelpb::HeartbeatMsg, ostrelpb::HeartbeatMsg>* stream) override {
    ostrelpb::HeartbeatMsg msg;
    while (stream->Read(&msg)) {
      // The received message itself is sent back, so the client can compare the fields it sent
      // with those it gets.
      if (!stream->Write(msg)) return Status(grpc::StatusCode::ABORTED, "send");
    }
    return Status::OK;
  }
};

// Covers a stream that succeeds, a stream that fails part way and a plain reply. A method not
// overridden here keeps the generated default, which answers UNIMPLEMENTED.
class FakeZWave final : public ostrelpb::ZWave::Service {
  // A stream that ends well: started, one progress per node, completed.
  Status ZWaveHealthCheck(ServerContext*, const ostrelpb::ZWaveHealthCheckRequest*,
                          grpc::ServerWriter<ostrelpb::ZWaveHealthCheckStatus>* w) override {
    ostrelpb::ZWaveHealthCheckStatus s;
    // Calling the mutable accessor is enough to mark the sub-message as present, even though none
    // of its fields is set.
    s.mutable_started();
    w->Write(s);
    // Sends 1 of 2 and then 2 of 2, so with the first and last message the whole stream has four
    // messages.
    for (int i = 1; i <= 2; ++i) {
      s.mutable_progress()->set_count(i);
      s.mutable_progress()->set_total(2);
      w->Write(s);
    }
    auto* done = s.mutable_completed();
    // Two nodes in the result match the total of 2 given in the progress messages.
    for (int id : {2, 3}) {
      auto* n = done->add_nodes();
      n->set_node_id(id);
      n->set_category(ostrelpb::ZWAVE_HEALTH_GREEN);
      n->set_value(10);
    }
    w->Write(s);
    return Status::OK;
  }
  // A stream that fails after some messages: ready, found, then the error.
  Status ZWaveInclude(ServerContext*, const ostrelpb::ZWaveIncludeRequest*,
                      grpc::ServerWriter<ostrelpb::ZWaveIncludeStatus>* w) override {
    ostrelpb::ZWaveIncludeStatus s;
    s.mutable_ready();
    w->Write(s);
    s.mutable_found();
    w->Write(s);
    // gRPC sends the status after the messages, so both messages above can reach the client before
    // it sees this code and text.
    return Status(grpc::StatusCode::UNKNOWN, "store devices: disk full");
  }
  Status ZWaveReadNode(ServerContext*, const ostrelpb::ZWaveNodeRequest* req,
                       ostrelpb::ZWaveNodeResponse* resp) override {
    // The id comes from the request, so a right answer shows that the request was decoded as well.
    resp->mutable_node()->set_node_id(req->node_id());
    resp->mutable_node()->set_status(ostrelpb::NODE_STATUS_ALIVE);
    return Status::OK;
  }
};

class FakeInfo final : public ostrelpb::Info::Service {
  Status Info(ServerContext*, const ostrelpb::InfoRequest*, ostrelpb::InfoResponse* r) override {
    // The answer is fixed and doesn't depend on the request.
    r->set_common_name("00:11:22:33:44:55");
    r->set_version("10.3.2");
    return Status::OK;
  }
};

class FakeUsers final : public serverpb::UserService::Service {
  Status List(ServerContext*, const serverpb::UserListRequest*,
              serverpb::UserListResponse* r) override {
    r->add_users()->set_login("admin");
    return Status::OK;
  }
};

// One server serves the whole suite, while each check runs the client as a new process. The state
// is static because googletest makes a new fixture object for each test.
class SchemaServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An empty result is the precondition for going on; otherwise the schema would be incomplete
    // before a service is registered.
    ASSERT_TRUE(schema::RegisterAll().empty());
    // This has to come before the ServerBuilder below is constructed, because the builder collects
    // the registered plugins at that moment.
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
    // The server keeps plain pointers to its services, so this list has to own them until the
    // server is gone.
    services_ = new std::vector<std::unique_ptr<grpc::Service>>();
    auto add = [](grpc::Service* s) { services_->emplace_back(s); };
    // The 27 API services the local API serves (not GateService, not StatusService).
    add(new ostrelpb::Addon::Service);
    // A plain generated service is enough where no answer is needed: its name is registered and
    // listed, and its methods answer UNIMPLEMENTED.
    add(new ostrelpb::Admin::Service);
    add(new ostrelpb::BLEService::Service);
    add(new ostrelpb::Battery::Service);
    add(new ostrelpb::CarbonMonoxideService::Service);
    add(new ostrelpb::Color::Service);
    add(new ostrelpb::Configuration::Service);
    add(new ostrelpb::Devices::Service);
    // Stands for the Firmware service; FirmwareService on the next line is a different one.
    add(new FakeFirmware);
    add(new ostrelpb::FirmwareService::Service);
    add(new ostrelpb::Gateway::Service);
    add(new FakeHeartbeat);
    add(new FakeInfo);
    add(new ostrelpb::Level::Service);
    add(new ostrelpb::Lock::Service);
    add(new ostrelpb::Meter::Service);
    add(new ostrelpb::RemoteService::Service);
    add(new ostrelpb::Reports::Service);
    add(new ostrelpb::RollerShutter::Service);
    add(new ostrelpb::Siren::Service);
    add(new ostrelpb::Switch::Service);
    add(new ostrelpb::Temperature::Service);
    add(new ostrelpb::Thermostat::Service);
    add(new ostrelpb::UltravioletService::Service);
    add(new ostrelpb::WiFi::Service);
    add(new FakeZWave);
    add(new ostrelpb::Zigbee::Service);
    // The gateway's private services.
    add(new FakeUsers);
    // A different service from the public ZWave that FakeZWave implements above, in another
    // package.
    add(new serverpb::ZWaveService::Service);

    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port, so parallel runs don't collide. The chosen number
    // is stored in port_ when the server starts, so it can't be read earlier.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    for (auto& s : *services_) builder.RegisterService(s.get());
    // Ownership moves to the raw static pointer and ends in TearDownTestSuite. A server that could
    // not start gives null, which the next check catches.
    server_ = builder.BuildAndStart().release();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port_, 0);
  }

  // The order matters: stop taking calls, wait for the running ones, delete the server, then
  // delete the services it points to.
  static void TearDownTestSuite() {
    // The pointer is null when the setup stopped early; the deletes below accept null.
    if (server_) {
      server_->Shutdown();
      server_->Wait();
    }
    delete server_;
    delete services_;
    server_ = nullptr;
    services_ = nullptr;
  }

  // Runs one check of the outside client; returns its exit status and output.
  static int RunClient(const std::string& check, std::string* output) {
    // Builds one shell command in which PYTHONPATH applies to this client process alone. For the
    // check "bidi" the command ends in "--proto-dir <source>/proto bidi".
    std::string cmd = "PYTHONPATH=" + std::string(HW_PY_STUBS) + " /usr/bin/python3 " +
                      std::string(HW_SOURCE_DIR) + "/tests/rpcschema/client.py --port " +
                      std::to_string(port_) + " --proto-dir " + std::string(HW_SOURCE_DIR) +
                      "/proto " + check;
    auto r = hubwarden::testing::Shell(cmd);
    // The text is appended, so whatever the caller already had in the string stays.
    output->append(r.text);
    return r.status;
  }

  // An exit status of zero counts as a pass. The client's output is shown when the check fails, as
  // it is the one place that tells what went wrong.
  static void ExpectClientPasses(const std::string& check) {
    std::string out;
    EXPECT_EQ(RunClient(check, &out), 0) << out;
  }

  static inline int port_ = 0;
  static inline grpc::Server* server_ = nullptr;
  static inline std::vector<std::unique_ptr<grpc::Service>>* services_ = nullptr;
};

// The list has to match in both directions, so a service added to the setup needs its counterpart
// in the client's expectations.
TEST_F(SchemaServer, ReflectionListsExactlyTheRegisteredServices) {
  ExpectClientPasses("services");
}

TEST_F(SchemaServer, ReflectionServesEverySchemaFile) { ExpectClientPasses("files"); }

// gRPC gives a service that was not registered the same status code that the generated defaults
// give for a method without an implementation.
TEST_F(SchemaServer, UnregisteredServicesAreUnimplemented) { ExpectClientPasses("unregistered"); }

// Fixed unary answers come from FakeInfo, FakeUsers and ZWaveReadNode.
TEST_F(SchemaServer, UnaryCallsOfRegisteredServices) { ExpectClientPasses("unary"); }

// ZWaveHealthCheck supplies the stream that ends with OK.
TEST_F(SchemaServer, ServerStreamEndsWell) { ExpectClientPasses("stream_ok"); }

// ZWaveInclude supplies the stream that sends two messages and then fails with UNKNOWN.
TEST_F(SchemaServer, ServerStreamEndsWithErrorAfterMessages) { ExpectClientPasses("stream_error"); }

// FirmwareUpload and HeartbeatStart are the two fakes that read and write on one stream.
TEST_F(SchemaServer, BidirectionalStreams) { ExpectClientPasses("bidi"); }

}  // namespace
}  // namespace hubwarden::rpcschema
