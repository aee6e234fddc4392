// Thin wrappers of the command line over the local API's stubs: each builds its request
// from plain arguments, makes one call under the caller's context and unpacks the answer.
// A failed call gives its error (the server's status code kept, see client.h) and no value.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agentpb/user.grpc.pb.h"
#include "agentpb/zwave.grpc.pb.h"
#include "base/time.h"
#include "cli/rpcclient/client.h"
#include "ostrelpb/carbon_monoxide.grpc.pb.h"

namespace hubwarden::rpcclient {

// Each wrapper owns its stub through the abstract interface that gRPC generates, so a stub from
// NewStub and a mock both fit. Holding it by unique_ptr makes the wrappers movable but not
// copyable, and a moved-from wrapper has a null stub and must not be called again.
template <typename Service>
using StubPtr = std::unique_ptr<typename Service::StubInterface>;
using ostrelpb::DeviceMetadata;
using std::chrono::nanoseconds;

// A (unit, value) reading.
struct Reading {
  // The braces give the enumerator numbered 0, so a default Reading has a defined unit instead of
  // an indeterminate one.
  ostrelpb::Unit unit{};
  double value = 0;
};

class SwitchClient {
 public:
  explicit SwitchClient(StubPtr<ostrelpb::Switch> client) : client_(std::move(client)) {}
  Error On(const Ctx& ctx, const DeviceMetadata& md);
  Error Off(const Ctx& ctx, const DeviceMetadata& md);

 private:
  StubPtr<ostrelpb::Switch> client_;
};

// Holds two stubs because its calls belong to two separate services. Both are handed over at
// construction and live as long as the wrapper.
class FirmwareClient {
 public:
  FirmwareClient(StubPtr<ostrelpb::Firmware> client, StubPtr<ostrelpb::FirmwareService> client2)
      : client_(std::move(client)), client2_(std::move(client2)) {}
  // The version text; empty when the answer has none.
  Result<std::string> LatestVersion(const Ctx& ctx);
  Error Update(const Ctx& ctx, const std::string& version);
  // Lends the stub itself, for callers that drive a call on their own. The reference stays owned
  // by the wrapper, so it must not be used after the wrapper is gone, and errors of such calls
  // arrive as plain gRPC statuses, not as Error.
  ostrelpb::Firmware::StubInterface& Stream() { return *client_; }

 private:
  StubPtr<ostrelpb::Firmware> client_;
  StubPtr<ostrelpb::FirmwareService> client2_;
};

class ThermostatClient {
 public:
  explicit ThermostatClient(StubPtr<ostrelpb::Thermostat> c) : client_(std::move(c)) {}
  // The modes come back in a vector the caller owns, so they stay valid after the call's messages
  // are gone.
  Result<std::vector<ostrelpb::ThermostatMode>> GetModes(const Ctx& ctx, const DeviceMetadata& md);

 private:
  StubPtr<ostrelpb::Thermostat> client_;
};

class ColorClient {
 public:
  explicit ColorClient(StubPtr<ostrelpb::Color> c) : client_(std::move(c)) {}
  // Coarser chrono durations convert to nanoseconds implicitly and without loss: 2s arrives as
  // 2,000,000,000. A bare integer does not compile, which keeps the unit explicit at the call.
  Error Set(const Ctx& ctx, const DeviceMetadata& md,
            const std::vector<ostrelpb::ColorValue>& values, nanoseconds duration);

 private:
  StubPtr<ostrelpb::Color> client_;
};

class LevelClient {
 public:
  explicit LevelClient(StubPtr<ostrelpb::Level> c) : client_(std::move(c)) {}
  // The Result keeps a level of 0 apart from a failed call, so test it before reading the number.
  Result<int32_t> Get(const Ctx& ctx, const DeviceMetadata& md);
  Result<int32_t> Step(const Ctx& ctx, const DeviceMetadata& md);
  // Both durations have the same type, here and in the three methods below, so swapping dim and
  // down compiles without a warning. Keep the order the same in all four.
  Error Up(const Ctx& ctx, const DeviceMetadata& md, nanoseconds dim, nanoseconds down);
  Error Down(const Ctx& ctx, const DeviceMetadata& md, nanoseconds dim, nanoseconds down);
  Error Increase(const Ctx& ctx, const DeviceMetadata& md, nanoseconds dim, nanoseconds down);
  Error Decrease(const Ctx& ctx, const DeviceMetadata& md, nanoseconds dim, nanoseconds down);

 private:
  StubPtr<ostrelpb::Level> client_;
};

class MeterClient {
 public:
  explicit MeterClient(StubPtr<ostrelpb::Meter> c) : client_(std::move(c)) {}
  // Gives the whole report message instead of a Reading, so the caller picks the fields it needs
  // from it.
  Result<ostrelpb::MeterReport> Get(const Ctx& ctx, const DeviceMetadata& md, ostrelpb::Unit unit);

 private:
  StubPtr<ostrelpb::Meter> client_;
};

class TemperatureClient {
 public:
  explicit TemperatureClient(StubPtr<ostrelpb::Temperature> c) : client_(std::move(c)) {}
  // Value and unit travel together in the Reading, so a caller need not assume a scale such as
  // Celsius.
  Result<Reading> Get(const Ctx& ctx, const DeviceMetadata& md, bool refresh);

 private:
  StubPtr<ostrelpb::Temperature> client_;
};

class UltravioletClient {
 public:
  explicit UltravioletClient(StubPtr<ostrelpb::UltravioletService> c) : client_(std::move(c)) {}
  Result<Reading> Get(const Ctx& ctx, const DeviceMetadata& md);

 private:
  StubPtr<ostrelpb::UltravioletService> client_;
};

class CarbonMonoxideClient {
 public:
  explicit CarbonMonoxideClient(StubPtr<ostrelpb::CarbonMonoxideService> c)
      : client_(std::move(c)) {}
  Result<Reading> Get(const Ctx& ctx, const DeviceMetadata& md);

 private:
  StubPtr<ostrelpb::CarbonMonoxideService> client_;
};

class BatteryClient {
 public:
  explicit BatteryClient(StubPtr<ostrelpb::Battery> c) : client_(std::move(c)) {}
  Result<int32_t> Get(const Ctx& ctx, const DeviceMetadata& md);

 private:
  StubPtr<ostrelpb::Battery> client_;
};

class ConfigurationClient {
 public:
  explicit ConfigurationClient(StubPtr<ostrelpb::Configuration> c) : client_(std::move(c)) {}
  Result<std::vector<ostrelpb::ConfigurationOption>> List(const Ctx& ctx, const DeviceMetadata& md);
  // Takes a single index and gives one value message, whereas List gives option messages for the
  // whole device address.
  Result<ostrelpb::ConfigurationValue> Get(const Ctx& ctx, const DeviceMetadata& md, int32_t index);

 private:
  StubPtr<ostrelpb::Configuration> client_;
};

class SirenClient {
 public:
  explicit SirenClient(StubPtr<ostrelpb::Siren> c) : client_(std::move(c)) {}
  Result<std::vector<ostrelpb::SirenTone>> GetTones(const Ctx& ctx, const DeviceMetadata& md);
  Result<ostrelpb::SirenTone> GetDefaultTone(const Ctx& ctx, const DeviceMetadata& md);
  Result<int32_t> GetVolume(const Ctx& ctx, const DeviceMetadata& md);

 private:
  StubPtr<ostrelpb::Siren> client_;
};

class WiFiClient {
 public:
  explicit WiFiClient(StubPtr<ostrelpb::WiFi> c) : client_(std::move(c)) {}
  // Keeps the interfaces together with the time that belongs to them, so that one Result can carry
  // both.
  struct QueryResult {
    std::vector<ostrelpb::WiFiInterface> interfaces;
    Time timestamp;
  };
  Result<QueryResult> Query(const Ctx& ctx);
  Result<std::vector<ostrelpb::WiFiBSS>> Scan(const Ctx& ctx);

 private:
  StubPtr<ostrelpb::WiFi> client_;
};

class ZWaveClient {
 public:
  explicit ZWaveClient(StubPtr<ostrelpb::ZWave> c) : client_(std::move(c)) {}
  // The member order matters: members are destroyed in reverse, so the stream goes first while its
  // context still exists. gRPC requires a ClientContext to outlive the call made with it, so keep
  // context above stream and keep both together when moving them out.
  struct IncludeStream {
    std::unique_ptr<grpc::ClientContext> context;
    // Read until Read returns false, then call Finish for the final status; a false Read alone
    // does not tell a normal end from a failure. To give up early, call TryCancel on the context.
    std::unique_ptr<grpc::ClientReaderInterface<ostrelpb::ZWaveIncludeStatus>> stream;
  };
  // Hands back an open stream instead of a finished answer, so a good Result does not mean that a
  // node was included. What goes wrong afterwards shows in the stream's statuses or in Finish, not
  // here.
  Result<IncludeStream> Include(const Ctx& ctx, bool secure);
  Result<std::vector<ostrelpb::ZWaveNode>> ReadNodes(const Ctx& ctx);
  // None when the answer has no node.
  Result<std::optional<ostrelpb::ZWaveNode>> ReadNode(const Ctx& ctx, int32_t node);
  Result<std::vector<ostrelpb::ZWaveProvisioningEntry>> ProvisioningList(const Ctx& ctx);
  // Node and endpoint of the address's Z-Wave part (0 and 0 without one).
  Result<std::vector<int32_t>> NotificationItems(const Ctx& ctx, const DeviceMetadata& md,
                                                 int32_t index);

 private:
  StubPtr<ostrelpb::ZWave> client_;
};

class ZigbeeClient {
 public:
  explicit ZigbeeClient(StubPtr<ostrelpb::Zigbee> c) : client_(std::move(c)) {}
  // Returns a finished list of devices, unlike the Z-Wave Include above, so the caller has no
  // stream to read or context to keep.
  Result<std::vector<ostrelpb::Device>> Include(const Ctx& ctx);
  Result<std::vector<ostrelpb::ZigbeeNode>> Nodes(const Ctx& ctx);

 private:
  StubPtr<ostrelpb::Zigbee> client_;
};

class AddonClient {
 public:
  explicit AddonClient(StubPtr<ostrelpb::Addon> c) : client_(std::move(c)) {}
  Result<std::vector<ostrelpb::AddonListResponse::Addon>> List(const Ctx& ctx);
  // Input and output are both plain strings, so the compiler does not notice when they are
  // swapped.
  Result<std::string> AddThermostat(const Ctx& ctx, const std::string& input,
                                    const std::string& output);

 private:
  StubPtr<ostrelpb::Addon> client_;
};

// Talks to the Z-Wave service of serverpb, a different service from the ostrelpb one behind
// ZWaveClient, so the two stubs are not interchangeable.
class DebugClient {
 public:
  explicit DebugClient(StubPtr<serverpb::ZWaveService> c) : client_(std::move(c)) {}
  Error SetMotionState(const Ctx& ctx, const DeviceMetadata& md, bool detected);
  // The unit is free text here, not the ostrelpb::Unit that MeterClient::Get takes.
  Error SetPowerMeterValue(const Ctx& ctx, const DeviceMetadata& md, double value,
                           const std::string& unit);

 private:
  StubPtr<serverpb::ZWaveService> client_;
};

class UserClient {
 public:
  explicit UserClient(StubPtr<serverpb::UserService> c) : client_(std::move(c)) {}
  // Empty when the answer has no record.
  Result<std::vector<serverpb::User>> List(const Ctx& ctx);

 private:
  StubPtr<serverpb::UserService> client_;
};

// The wrappers over a client's connection and constructors.
FirmwareClient NewFirmwareWrapper(const Client& c);
// Returned by value although the wrapper cannot be copied: the result is built in place or moved,
// and the caller becomes the stub's sole owner.
DebugClient NewDebugClient(const Client& c);
UserClient NewUserClient(const Client& c);

}  // namespace hubwarden::rpcclient
