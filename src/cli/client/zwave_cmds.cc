// The `zwave` leaves: node dump, the network operations and their progress lines, the
// provisioning list and notification items.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <chrono>

#include "base/text.h"
#include "cli/client/commands.h"
#include "cli/client/devices.h"
#include "cli/client/provisioning.h"
#include "cli/zwfmt/node.h"
#include "services/metadatapb/metadata.h"

namespace hubwarden::cmd {
namespace {

using ZWaveStub = ostrelpb::ZWave::StubInterface;
using std::chrono::steady_clock;

std::unique_ptr<ZWaveStub> ZWaveStubOf(const Client& c) { return c.NewZWaveClient(c.Channel()); }

struct ZWaveLeafConfig {
  ConfigPtr Root;
};

// A signed 32-bit node id in base 0.
Result<int32_t> ParseNodeID(const std::string& text) {
  auto v = ParseInt(text, 0, 32);
  if (!v) return Fail(v.error());
  return static_cast<int32_t>(*v);
}

// A decimal integer of the platform's width.
Result<int64_t> ParseDecimal(const std::string& text) { return ParseInt(text, 10, 64); }

}  // namespace

struct ZWavePrintConfig {
  ConfigPtr Root;
  bool Verbose = false, Nodes = false, Failed = false, Down = false, Sleep = false;
};
using ZWaveExcludeConfig = ZWaveLeafConfig;
using ZWaveRemoveFailedConfig = ZWaveLeafConfig;
using ZWaveAbortConfig = ZWaveLeafConfig;
using ZWaveUpdateConfig = ZWaveLeafConfig;
using ZWaveResetConfig = ZWaveLeafConfig;
using ZWaveHealthCheckConfig = ZWaveLeafConfig;
using ZWaveProvisioningListConfig = ZWaveLeafConfig;
using ZWaveProvisioningAddConfig = ZWaveLeafConfig;
using ZWaveProvisioningRemoveConfig = ZWaveLeafConfig;
struct ZWaveIncludeConfig {
  ConfigPtr Root;
  bool Secure = false;
  std::ostream* Out;
};
struct ZWaveNotificationItemsConfig {
  ConfigPtr Root;
  metadata::MetadataConfig Metadata;
};

flag::CommandPtr NewZWavePrint(const ConfigPtr& root) {
  auto cfg = std::make_shared<ZWavePrintConfig>();
  cfg->Root = root;
  auto cmd = NewConfigLeaf(
      root, "print", cfg,
      [](ZWavePrintConfig& c, const Ctx& ctx, const std::vector<std::string>& args) -> Error {
        auto conn = Conn::Dial(*c.Root);
        if (!conn) return conn.error();
        auto stub = ZWaveStubOf(**conn);
        if (!args.empty()) {
          auto id = ParseDecimal(args[0]);
          if (!id) return id.error();
          ostrelpb::ZWaveNodeRequest req;
          req.set_node_id(static_cast<int32_t>(*id));
          auto resp = Call(ctx, *stub, &ZWaveStub::ZWaveReadNode, req);
          if (!resp) return resp.error();
          if (resp->has_node())
            zwfmt::FprintNode(Stdout(), *resp->mutable_node(), c.Verbose, c.Nodes);
          return {};
        }
        auto resp = Call(ctx, *stub, &ZWaveStub::ZWaveReadNodes, ostrelpb::ZWaveNodesRequest());
        if (!resp) return resp.error();
        for (auto& node : *resp->mutable_nodes()) {
          if (c.Failed && !(node.vendor_id() == 0 && node.node_id() > 1)) continue;
          if (c.Down && node.status() != ostrelpb::NODE_STATUS_DOWN) continue;
          if (c.Sleep && node.status() != ostrelpb::NODE_STATUS_SLEEP) continue;
          zwfmt::FprintNode(Stdout(), node, c.Verbose, c.Nodes);
        }
        return {};
      });
  auto& fs = *cmd->FlagSet;
  fs.BoolVar(&cfg->Verbose, "v", false, "Verbose");
  fs.BoolVar(&cfg->Nodes, "nodes", false, "Print only nodes");
  fs.BoolVar(&cfg->Failed, "failed", false, "Print only failed nodes");
  fs.BoolVar(&cfg->Down, "down", false, "Print only down nodes");
  fs.BoolVar(&cfg->Sleep, "sleep", false, "Print only sleep nodes");
  cmd->ShortUsage = "print [NODE]";
  return cmd;
}

flag::CommandPtr NewZWaveInclude(const ConfigPtr& root, std::ostream& out) {
  auto cfg = std::make_shared<ZWaveIncludeConfig>(ZWaveIncludeConfig{root, false, &out});
  auto cmd = NewConfigLeaf(
      root, "include", cfg,
      [](ZWaveIncludeConfig& c, const Ctx& ctx, const std::vector<std::string>&) -> Error {
        auto conn = Conn::Dial(*c.Root);
        if (!conn) return conn.error();
        rpcclient::ZWaveClient client(ZWaveStubOf(**conn));
        auto stream = client.Include(ctx, c.Secure);
        if (!stream) return stream.error();
        std::ostream& out = *c.Out;
        return ReadStream<ostrelpb::ZWaveIncludeStatus>(
            ctx, *stream->context, *stream->stream,
            [&](const ostrelpb::ZWaveIncludeStatus& s) -> Error {
              using S = ostrelpb::ZWaveIncludeStatus;
              switch (s.status_case()) {
                case S::kFound:
                  out << "DEVICE FOUND\n";
                  break;
                case S::kReady:
                  out << "READY\n";
                  break;
                case S::kProgress:
                  out << "IN PROGRESS...\n";
                  break;
                case S::kAdded: {
                  const int n = s.added().devices_size();
                  fmt::print(out, "ADDED {} DEVICE{}\n", n, n == 1 ? "" : "S");
                  for (const auto& d : s.added().devices()) PrintDeviceWithCapabilities(out, d);
                  break;
                }
                default:
                  break;
              }
              out.flush();
              return {};
            });
      });
  cmd->FlagSet->BoolVar(&cfg->Secure, "secure", false, "secure include");
  return cmd;
}

flag::CommandPtr NewZWaveExclude(const ConfigPtr& root) {
  return NewConfigLeaf(
      root, "exclude", std::make_shared<ZWaveExcludeConfig>(ZWaveExcludeConfig{root}),
      [](ZWaveExcludeConfig& c, const Ctx& ctx, const std::vector<std::string>&) -> Error {
        auto conn = Conn::Dial(*c.Root);
        if (!conn) return conn.error();
        auto stub = ZWaveStubOf(**conn);
        auto cc = StreamContext(ctx);
        auto reader = stub->ZWaveExclude(cc.get(), ostrelpb::ZWaveExcludeRequest());
        std::ostream& out = Stdout();
        return ReadStream<ostrelpb::ZWaveExcludeStatus>(
            ctx, *cc, *reader, [&](const ostrelpb::ZWaveExcludeStatus& s) -> Error {
              using S = ostrelpb::ZWaveExcludeStatus;
              switch (s.status_case()) {
                case S::kReady:
                  out << "READY\n";
                  break;
                case S::kProgress:
                  out << "IN PROGRESS...\n";
                  break;
                case S::kNotFound:
                  out << "DEVICE NOT FOUND\n";
                  break;
                case S::kRemoved:
                  fmt::print(out, "REMOVED: {},{}\n", s.removed().metadata().node_id(),
                             s.removed().metadata().endpoint_id());
                  break;
                default:
                  break;
              }
              out.flush();
              return {};
            });
      });
}

flag::CommandPtr NewZWaveRemoveFailed(const ConfigPtr& root) {
  return NewConfigLeaf(
      root, "remove-failed",
      std::make_shared<ZWaveRemoveFailedConfig>(ZWaveRemoveFailedConfig{root}),
      [](ZWaveRemoveFailedConfig& c, const Ctx& ctx,
         const std::vector<std::string>& args) -> Error {
        if (Error e = flag::ExactArgs(1, args)) return e;
        auto id = ParseNodeID(args[0]);
        if (!id) return id.error();
        auto conn = Conn::Dial(*c.Root);
        if (!conn) return conn.error();
        ostrelpb::ZWaveRemoveFailedRequest req;
        req.set_node_id(*id);
        return ErrOf(Call(ctx, *ZWaveStubOf(**conn), &ZWaveStub::ZWaveRemoveFailed, req));
      },
      "remove-failed NODE");
}

flag::CommandPtr NewZWaveAbort(const ConfigPtr& root) {
  return NewConfigLeaf(
      root, "abort", std::make_shared<ZWaveAbortConfig>(ZWaveAbortConfig{root}),
      [](ZWaveAbortConfig& c, const Ctx& ctx, const std::vector<std::string>&) -> Error {
        auto conn = Conn::Dial(*c.Root);
        if (!conn) return conn.error();
        return ErrOf(
            Call(ctx, *ZWaveStubOf(**conn), &ZWaveStub::ZWaveAbort, ostrelpb::ZWaveAbortRequest()));
      });
}

flag::CommandPtr NewZWaveReset(const ConfigPtr& root) {
  return NewConfigLeaf(
      root, "reset", std::make_shared<ZWaveResetConfig>(ZWaveResetConfig{root}),
      [](ZWaveResetConfig& c, const Ctx& ctx, const std::vector<std::string>&) -> Error {
        auto conn = Conn::Dial(*c.Root);
        if (!conn) return conn.error();
        return ErrOf(
            Call(ctx, *ZWaveStubOf(**conn), &ZWaveStub::ZWaveReset, ostrelpb::ZWaveResetRequest()));
      });
}

flag::CommandPtr NewZWaveUpdate(const ConfigPtr& root) {
  return NewConfigLeaf(
      root, "update", std::make_shared<ZWaveUpdateConfig>(ZWaveUpdateConfig{root}),
      [](ZWaveUpdateConfig& c, const Ctx& ctx, const std::vector<std::string>& args) -> Error {
        auto conn = Conn::Dial(*c.Root);
        if (!conn) return conn.error();
        auto stub = ZWaveStubOf(**conn);
        if (!args.empty()) {
          auto id = ParseNodeID(args[0]);
          if (!id) return id.error();
          ostrelpb::ZWaveUpdateNodeRequest req;
          req.set_node_id(*id);
          return ErrOf(Call(ctx, *stub, &ZWaveStub::ZWaveUpdateNode, req));
        }
        auto cc = StreamContext(ctx);
        const auto opened = steady_clock::now();
        auto reader = stub->ZWaveUpdate(cc.get(), ostrelpb::ZWaveUpdateRequest());
        std::ostream& out = Stdout();
        out << "NETWORK UPDATE STARTED\n" << std::flush;
        Error err = ReadStream<ostrelpb::ZWaveUpdateStatus>(
            ctx, *cc, *reader, [&](const ostrelpb::ZWaveUpdateStatus& s) -> Error {
              using S = ostrelpb::ZWaveUpdateStatus;
              switch (s.status_case()) {
                case S::kTopology:
                  out << "NETWORK TOPOLOGY UPDATE STARTED\n";
                  break;
                case S::kNeighbor:
                  out << "NODE NEIGHBOR UPDATE STARTED\n";
                  break;
                case S::kNodeInfo:
                  out << "NODE INFORMATION UPDATE STARTED\n";
                  break;
                default:
                  break;
              }
              out.flush();
              return {};
            });
        if (err) return err;
        fmt::print(out, "NETWORK UPDATE COMPLETE, DURATION: {}\n",
                   FormatDuration(steady_clock::now() - opened));
        return {};
      },
      "update [NODE]");
}

namespace {
std::string HealthName(int category) {
  switch (category) {
    case 1:
      return "green";
    case 2:
      return "yellow";
    case 3:
      return "red";
    case 4:
      return "critical";
    default:
      return ostrelpb::ZWaveHealthCategory_IsValid(category)
                 ? ostrelpb::ZWaveHealthCategory_Name(
                       static_cast<ostrelpb::ZWaveHealthCategory>(category))
                 : std::to_string(category);
  }
}
}  // namespace

flag::CommandPtr NewZWaveHealthCheck(const ConfigPtr& root) {
  return NewConfigLeaf(
      root, "healthcheck", std::make_shared<ZWaveHealthCheckConfig>(ZWaveHealthCheckConfig{root}),
      [](ZWaveHealthCheckConfig& c, const Ctx& ctx, const std::vector<std::string>&) -> Error {
        auto conn = Conn::Dial(*c.Root);
        if (!conn) return conn.error();
        auto stub = ZWaveStubOf(**conn);
        auto cc = StreamContext(ctx);
        auto reader = stub->ZWaveHealthCheck(cc.get(), ostrelpb::ZWaveHealthCheckRequest());
        std::ostream& out = Stdout();
        // Without a started message the completion shows a duration of 0s.
        std::optional<steady_clock::time_point> started;
        return ReadStream<ostrelpb::ZWaveHealthCheckStatus>(
            ctx, *cc, *reader, [&](const ostrelpb::ZWaveHealthCheckStatus& s) -> Error {
              using S = ostrelpb::ZWaveHealthCheckStatus;
              switch (s.status_case()) {
                case S::kStarted:
                  started = steady_clock::now();
                  out << "STARTED\n";
                  break;
                case S::kProgress:
                  fmt::print(out, "CHECKED {} of {}\n", s.progress().count(), s.progress().total());
                  break;
                case S::kCompleted: {
                  auto took =
                      started ? steady_clock::now() - *started : steady_clock::duration::zero();
                  fmt::print(out, "COMPLETE, DURATION: {}\n", FormatDuration(took));
                  for (const auto& n : s.completed().nodes()) {
                    fmt::print(out, "  NODE {} HEALTH {}\n", n.node_id(), HealthName(n.category()));
                  }
                  break;
                }
                default:
                  break;
              }
              out.flush();
              return {};
            });
      });
}

flag::CommandPtr NewZWaveProvisioningList(const ConfigPtr& root) {
  return NewConfigLeaf(
      root, "ls", std::make_shared<ZWaveProvisioningListConfig>(ZWaveProvisioningListConfig{root}),
      [](ZWaveProvisioningListConfig& c, const Ctx& ctx, const std::vector<std::string>&) -> Error {
        auto conn = Conn::Dial(*c.Root);
        if (!conn) return conn.error();
        rpcclient::ZWaveClient client(ZWaveStubOf(**conn));
        auto entries = client.ProvisioningList(ctx);
        if (!entries) return entries.error();
        std::ostream& out = Stdout();
        for (const auto& e : *entries) {
          auto text = EncodeProvisioning(InfoFromItems(e.info()));
          if (!text) return text.error();
          out << e.dsk() << "\n>>>\n" << *text << "\n<<<\n";
        }
        out.flush();
        return {};
      });
}

flag::CommandPtr NewZWaveProvisioningAdd(const ConfigPtr& root) {
  return NewConfigLeaf(
      root, "add", std::make_shared<ZWaveProvisioningAddConfig>(ZWaveProvisioningAddConfig{root}),
      [](ZWaveProvisioningAddConfig& c, const Ctx& ctx,
         const std::vector<std::string>& args) -> Error {
        if (args.size() < 2) return Errorf("specify DSK and FILENAME");
        auto info = ReadProvisioningFile(args[1]);
        if (!info) return info.error();
        ostrelpb::ZWaveAddEntryRequest req;
        req.set_dsk(args[0]);
        for (auto& item : ItemsFromInfo(*info)) *req.add_info() = std::move(item);
        auto conn = Conn::Dial(*c.Root);
        if (!conn) return conn.error();
        return ErrOf(Call(ctx, *ZWaveStubOf(**conn), &ZWaveStub::ZWaveAddEntry, req));
      },
      "add DSK FILE");
}

flag::CommandPtr NewZWaveProvisioningRemove(const ConfigPtr& root) {
  return NewConfigLeaf(
      root, "rm",
      std::make_shared<ZWaveProvisioningRemoveConfig>(ZWaveProvisioningRemoveConfig{root}),
      [](ZWaveProvisioningRemoveConfig& c, const Ctx& ctx,
         const std::vector<std::string>& args) -> Error {
        if (args.empty()) return Errorf("specify DSK");
        auto conn = Conn::Dial(*c.Root);
        if (!conn) return conn.error();
        ostrelpb::ZWaveRemoveEntryRequest req;
        req.set_dsk(args[0]);
        return ErrOf(Call(ctx, *ZWaveStubOf(**conn), &ZWaveStub::ZWaveRemoveEntry, req));
      },
      "rm DSK");
}

flag::CommandPtr NewZWaveNotificationItems(const ConfigPtr& root) {
  auto cfg = std::make_shared<ZWaveNotificationItemsConfig>();
  cfg->Root = root;
  auto cmd = NewConfigLeaf(root, "items", cfg,
                           [](ZWaveNotificationItemsConfig& c, const Ctx& ctx,
                              const std::vector<std::string>& args) -> Error {
                             auto md = c.Metadata.RequireMetadata();
                             if (!md) return md.error();
                             // Only a Z-Wave address names a node: others fail with the converter's
                             // error.
                             if (auto record = metadatapb::Metadata(*md); !record)
                               return record.error();
                             auto first = FirstArg(args);
                             if (!first) return first.error();
                             auto index = ParseDecimal(*first);
                             if (!index) return index.error();
                             auto conn = Conn::Dial(*c.Root);
                             if (!conn) return conn.error();
                             rpcclient::ZWaveClient client(ZWaveStubOf(**conn));
                             auto items =
                                 client.NotificationItems(ctx, *md, static_cast<int32_t>(*index));
                             if (!items) return items.error();
                             Stdout() << FormatIntList(*items) << "\n" << std::flush;
                             return {};
                           });
  cmd->ShortUsage = "items INDEX";
  return cmd;
}

}  // namespace hubwarden::cmd
