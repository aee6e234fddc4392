// The command classes end to end in one process: the real library on the simulated
// gateway and a simulated multi-class node (127.21.N.0/24, one N per case), the driver's
// network with the backend's visitors and capability drivers, and a consumer of the real
// report bus. The node's reports pushed to the client reach the bus decoded; the drivers'
// commands put their bytes on the wire; cached reads answer from the library's cache.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include "drivers/zwave/network.h"
#include "drivers/zwave/value_drivers.h"
#include "drivers/zwave/visitors.h"
#include "node_file.h"
#include "ostrelpb/configuration.pb.h"
#include "ostrelpb/reports.pb.h"
#include "ostrelpb/thermostat.pb.h"
#include "services/bus/report_bus.h"
#include "services/reports/report_store.h"
#include "services/reports/reports_db.h"
#include "support/assert_ok.h"
#include "support/require.h"
#include "support/shell.h"
#include "support/temp_dir.h"
#include "util/color/color.h"
#include "util/log/logger.h"
#include "zipsim/climate_model.h"
#include "zipsim/config_model.h"
#include "zipsim/device_model.h"
#include "zipsim/gw_model.h"
#include "zipsim/sensor_model.h"
#include "zipsim/test_net.h"
#include "zipsim/zipsim.h"

namespace hubwarden::zwave {
namespace {

using namespace std::chrono_literals;
namespace pb = ::ostrelpb;

constexpr uint32_t kClassesHome = 0xC0FFEE01;  // the gateway model's home id

// Node 5's classes with their versions: the simulated node's and the file's.
const std::vector<std::pair<uint16_t, uint8_t>> kNode5Classes = {
    {0x31, 5}, {0x32, 4}, {0x33, 2}, {0x40, 2}, {0x43, 2}, {0x44, 2},
    {0x71, 8}, {0x80, 1}, {0x5B, 3}, {0x30, 2}, {0x70, 1}, {0x86, 2}};

struct ClassesSim {
  std::string gw, node;
  testing::TempDir work;
  std::shared_ptr<log::MemoryWriter> out = std::make_shared<log::MemoryWriter>();
  std::unique_ptr<zipsim::Simulator> sim;
  std::unique_ptr<zipsim::GatewayModel> model;
  zipsim::ClimateModel climate;
  zipsim::ConfigModel config;
  std::unique_ptr<zipsim::DeviceModels> devices;
  std::shared_ptr<bus::Bus> bus = std::make_shared<bus::Bus>();
  std::mutex mu;
  std::vector<bus::ReportPtr> reports;
  bus::Unregister unregister;
  std::shared_ptr<hubwarden::sqlite::DB> reports_db;
  std::shared_ptr<log::MemoryWriter> store_log = std::make_shared<log::MemoryWriter>();
  std::shared_ptr<reports::ReportStore> store;
  bus::Unregister unregister_store;
  std::vector<std::string> trace;  // the glue's trace lines, under mu
  std::shared_ptr<Port> port = NewLibraryPort([this](std::string_view line) {
    std::lock_guard l(mu);
    trace.emplace_back(line);
  });
  std::shared_ptr<Network> net;

  explicit ClassesSim(int n)
      : gw(zipsim::TestAddr(fmt::format("127.21.{}.1", n))),
        node(zipsim::TestAddr(fmt::format("127.21.{}.5", n))) {
    zipsim::Config sc{.addresses = {gw, node}};
    sc.answer_nd = false;
    sc.answer_probe = false;
    sim = std::make_unique<zipsim::Simulator>(sc);
    EXPECT_EQ(sim->Start(), "");
    zipsim::GwModelConfig g{.gateway = gw};
    g.nodes = {zipsim::GwNode{5, node}};
    model = std::make_unique<zipsim::GatewayModel>(*sim, g);
    zipsim::EpModel ep;
    for (const auto& [cls, ver] : kNode5Classes) ep.classes[static_cast<uint8_t>(cls)] = ver;
    ep.battery = 0xFF;
    config.params[7] =
        zipsim::CfgParam{.size = 2, .value = 5, .format = 0, .min = 0, .max = 0xFFFF};
    zipsim::ClassHook sensors = zipsim::SensorHook(), clim = climate.Hook(), cfg = config.Hook();
    devices = std::make_unique<zipsim::DeviceModels>(
        *sim, std::vector<zipsim::NodeModel>{{node, {{0, ep}}}},
        [sensors, clim, cfg](const std::string& a, uint8_t e, const zipsim::Bytes& c,
                             std::vector<zipsim::Bytes>& o) {
          return cfg(a, e, c, o) || sensors(a, e, c, o) || clim(a, e, c, o);
        });
    auto db = reports::Register("classes_e2e")->Open(work.File("reports.db"));
    EXPECT_TRUE(db) << db.error().Message();
    if (db) {
      reports_db = *db;
      EXPECT_OK(reports::Migrate(*reports_db));
      store = std::make_shared<reports::ReportStore>(
          log::NewLogfmt(store_log), std::make_shared<reports::ReportService>(reports_db),
          reports::RetryStrategy{});
      unregister_store = bus->Register(store);
    }
    unregister = bus->RegisterFunc([this](const bus::ReportPtr& r) {
      std::lock_guard l(mu);
      reports.push_back(r);
    });
    WriteNodeFile(work.path(), kClassesHome,
                  FileNode{.id = 5,
                           .vid = 0x0086,
                           .vtype = 0x0003,
                           .pid = 0x00A5,
                           .generic = 0x08,
                           .specific = 0x06,
                           .classes = kNode5Classes});
    net = std::make_shared<Network>(Network::Options{.Logger = log::NewLogfmt(out),
                                                     .Dir = work.path(),
                                                     .Addr = Chan<Addr>(1),
                                                     .Emitter = bus,
                                                     .Port = port,
                                                     .HomeIDPoll = 20ms,
                                                     .Visitors = NewVisitors()});
    port->SetNetworkEvents(net->Events());
  }
  ~ClassesSim() {
    net->Shutdown();
    port->SetNetworkEvents(nullptr);
    devices.reset();
    model.reset();
    sim->Stop();
  }
  bool Start() {
    in_addr a{};
    inet_pton(AF_INET, gw.c_str(), &a);
    std::vector<uint8_t> ip(4);
    std::memcpy(ip.data(), &a, 4);
    Chan<Error> verdict(1);
    net->Init(1, ip, verdict);
    auto got = verdict.Recv();
    if (got.status == Chan<Error>::Status::kValue && *got.value) return false;
    // The node list (and with it every class's driver) is published once the walk of all
    // nodes has ended; the configuration's set-up, the walk's last step, asks the node.
    return Wait([&] { return net->Tree().Nodes().size() == 2; });
  }
  // A query's rows as the sqlite3 client prints them.
  std::string Rows(const std::string& sql) {
    std::string out =
        testing::Shell("sqlite3 '" + work.File("reports.db") + "' \"" + sql + "\"").text;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  bool Logged(const std::string& text) {
    for (const auto& l : out->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  static bool Wait(const std::function<bool()>& p, std::chrono::seconds bound = 30s) {
    return testing::TempDir::Eventually(p, bound);
  }
  // Where the gateway sends the node's unsolicited reports: the destination the gateway's
  // set-up gave it.
  void PointPushesAtTheClient() {
    const zipsim::GwModelConfig c = model->Config();
    devices->SetUnsolicited(fmt::format("{}.{}.{}.{}:{}", c.unsol_ip[12], c.unsol_ip[13],
                                        c.unsol_ip[14], c.unsol_ip[15], c.unsol_port));
  }
  // The first report whose text holds `want`, within the bound.
  std::string Report(const std::string& want) {
    std::string got;
    Wait([&] {
      std::lock_guard l(mu);
      for (const auto& r : reports) {
        std::string t = r->ShortDebugString();
        if (t.find(want) != std::string::npos) {
          got = t;
          return true;
        }
      }
      return false;
    });
    return got;
  }
  int Count(const std::string& want) {
    std::lock_guard l(mu);
    int n = 0;
    for (const auto& r : reports) n += r->ShortDebugString().find(want) != std::string::npos;
    return n;
  }
  bool Sent(const zipsim::Bytes& frame) {
    return devices->WaitReceived(node, [&](const std::vector<zipsim::Bytes>& r) {
      return std::find(r.begin(), r.end(), frame) != r.end();
    });
  }
};

TEST(ZWaveClassesEndToEnd, ReportsReachTheBus) {
  ClassesSim s(1);
  ASSERT_TRUE(s.Start()) << s.out->Text();
  EXPECT_FALSE(s.Logged("walk node failed")) << s.out->Text();
  s.PointPushesAtTheClient();
  struct Case {
    zipsim::Bytes frame;
    std::string want;
  } const cases[] = {
      {{0x31, 0x05, 0x01, 0x22, 0x00, 0xD7}, "temperature { unit: CELSIUS value: 21.5 }"},
      {{0x32, 0x02, 0x21, 0x74, 0x00, 0x00, 0x30, 0x39, 0x00, 0x00},
       "power_meter { unit: WATT value: 12.345 }"},
      {{0x43, 0x03, 0x01, 0x22, 0x00, 0xD2},
       "thermostat_setpoint { setpoint { value: 21 unit: CELSIUS } }"},
      {{0x71, 0x05, 0x00, 0x00, 0x00, 0xFF, 0x06, 0x16, 0x00}, "open_close { }"},
      {{0x30, 0x03, 0xFF, 0x0C}, "motion { state: DETECTED }"},
      {{0x80, 0x03, 0xFF}, "battery { level: 255 }"},
      {{0x5B, 0x03, 0x01, 0x00, 0x02}, "remote { event: PRESSED count: 1 key: 2 }"},
      {{0x33, 0x04, 0x02, 0xFF, 0xFF, 0x00},
       "color { values { component: COLOR_RED value: 255 } }"},
      {{0x40, 0x03, 0x01}, "thermostat_mode { mode: THERMOSTAT_MODE_HEAT }"},
      {{0x44, 0x03, 0x03}, "thermostat_fan_mode { fan_mode: THERMOSTAT_FAN_MODE_HIGH }"},
  };
  for (const auto& c : cases) {
    s.devices->Push(s.node, c.frame);
    const std::string got = s.Report(c.want);
    EXPECT_NE(got, "") << c.want << "\n" << s.out->Text();
    EXPECT_NE(got.find("metadata { zwave { node_id: 5 } }"), std::string::npos) << got;
  }
  // Each report callback's trace lines: its time stamp in seconds before, "complete" after.
  std::lock_guard l(s.mu);
  for (const char* name : {"sensor_rpt_cb", "meter_rpt_cb", "battery_cb", "color_rpt_cb"}) {
    const std::string ts = std::string(name) + ", ts: ";
    auto it = std::find_if(s.trace.begin(), s.trace.end(),
                           [&](const std::string& t) { return t.starts_with(ts); });
    ASSERT_NE(it, s.trace.end()) << name;
    EXPECT_TRUE(std::regex_match(*it, std::regex(ts + "[1-9][0-9]{9}\n"))) << *it;
    EXPECT_NE(std::find(it, s.trace.end(), std::string(name) + ", complete\n"), s.trace.end())
        << name;
  }
}

// A water sensor's alarms through the library: a leak stays active while the same sensor
// reports water pressure and temperature alarms and their end; the end of the leak clears it.
TEST(ZWaveClassesEndToEnd, APressureAlarmLeavesALeakActive) {
  ClassesSim s(1);
  ASSERT_TRUE(s.Start()) << s.out->Text();
  s.PointPushesAtTheClient();
  auto water = [](uint8_t event, std::vector<uint8_t> params = {}) {
    zipsim::Bytes f{
        0x71, 0x05, 0x00, 0x00, 0x00, 0xFF, 0x05, event, static_cast<uint8_t>(params.size())};
    f.insert(f.end(), params.begin(), params.end());
    return f;
  };
  s.devices->Push(s.node, water(0x02));
  ASSERT_NE(s.Report("flood { state: FLOOD }"), "") << s.out->Text();
  s.devices->Push(s.node, water(0x07, {0x03}));  // pressure above its high threshold
  s.devices->Push(s.node, water(0x08, {0x02}));  // temperature below its low threshold
  s.devices->Push(s.node, water(0x00, {0x07}));  // the pressure alarm ends
  s.devices->Push(s.node, {0x80, 0x03, 0x42});   // a marker behind them
  ASSERT_NE(s.Report("battery { level: 66 }"), "") << s.out->Text();
  EXPECT_EQ(s.Count("flood"), 1);
  s.devices->Push(s.node, water(0x00, {0x02}));  // the leak ends
  ASSERT_NE(s.Report("flood { }"), "") << s.out->Text();
  EXPECT_EQ(s.Count("flood"), 2);
}

TEST(ZWaveClassesEndToEnd, CommandsOnTheWireAndCachedReads) {
  HW_REQUIRE_PROGRAM("sqlite3");
  ClassesSim s(2);
  ASSERT_TRUE(s.Start()) << s.out->Text();
  s.PointPushesAtTheClient();
  const Ctx ctx = Ctx::Background();
  const core::Metadata at = ZWaveAddress(5, 0);

  auto th = NewThermostatDriver(s.net, at);
  pb::ThermostatSetpoint sp;
  sp.set_value(21.5);
  sp.set_unit(pb::CELSIUS);
  sp.set_precision(1);
  // The first command after the start: its error and the network's log, if it fails.
  const Error set = th->SetpointSet(ctx, pb::THERMOSTAT_SETPOINT_TYPE_HEAT, sp);
  EXPECT_OK(set) << s.out->Text();
  EXPECT_TRUE(s.Sent({0x43, 0x01, 0x01, 0x22, 0x00, 0xD7}));
  EXPECT_OK(th->FanModeSet(ctx, pb::THERMOSTAT_FAN_MODE_OFF));
  EXPECT_TRUE(s.Sent({0x44, 0x01, 0x80}));
  EXPECT_OK(th->FanModeSet(ctx, pb::THERMOSTAT_FAN_MODE_HIGH));
  EXPECT_TRUE(s.Sent({0x44, 0x01, 0x03}));
  EXPECT_OK(NewColorDriver(s.net, at)->Set(ctx, color::New(color::kRed, 255), 0ns));
  EXPECT_TRUE(s.Sent({0x33, 0x05, 0x03, 0x02, 0xFF, 0x00, 0x00, 0x01, 0x00, 0x00}));

  // Cached reads: a pushed value, then the read with flag 1 answers it from the library's
  // cache (reported again with its old time) without asking the node.
  s.devices->Push(s.node, {0x31, 0x05, 0x01, 0x22, 0x00, 0xD7});
  ASSERT_NE(s.Report("temperature { unit: CELSIUS value: 21.5 }"), "");
  const size_t asked = s.devices->Received(s.node).size();
  auto t = NewTemperatureDriver(s.net, at)->Get(ctx);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Value, 21.5);
  EXPECT_EQ(t->Unit, pb::CELSIUS);
  // The repeat reaches the bus after the read has answered.
  EXPECT_TRUE(
      ClassesSim::Wait([&] { return s.Count("temperature { unit: CELSIUS value: 21.5 }") >= 2; }));
  EXPECT_EQ(s.Count("temperature { unit: CELSIUS value: 21.5 }"), 2);
  // The report store takes the repeat: a second row at the same time, no error.
  // (The library's background device poll may add readings of the node's own value.)
  EXPECT_TRUE(ClassesSim::Wait([&] {
    return s.Rows(
               "SELECT count(DISTINCT timestamp) || '/' || count(*) FROM temperature_data WHERE "
               "value = 21.5") == "1/2";
  })) << s.Rows("SELECT timestamp, value, unit FROM temperature_data")
      << s.store_log->Text();
  EXPECT_EQ(s.store_log->Text(), "");
  // The driver's cached meter read asks for no particular rate type (0): it finds a reading
  // reported without one and an import reading alike.
  struct MeterCase {
    zipsim::Bytes frame;
    pb::Unit unit;
    double value;
  } const meter_cases[] = {
      {{0x32, 0x02, 0x01, 0x74, 0x00, 0x00, 0x30, 0x39, 0x00, 0x00},
       pb::WATT,
       12.345},  // rate type 0
      {{0x32, 0x02, 0x21, 0x64, 0x00, 0x00, 0x04, 0xD2, 0x00, 0x00}, pb::KWH, 1.234},  // import
  };
  auto meter = NewMeterDriver(s.net, at);
  for (const MeterCase& c : meter_cases) {
    SCOPED_TRACE(pb::Unit_Name(c.unit));
    const std::string want = fmt::format("unit: {} value: {}", pb::Unit_Name(c.unit), c.value);
    s.devices->Push(s.node, c.frame);
    ASSERT_NE(s.Report(want), "");
    auto w = meter->Get(ctx, c.unit);
    ASSERT_TRUE(w) << w.error().Message() << "\n" << s.out->Text();
    ASSERT_TRUE(*w);
    EXPECT_EQ((*w)->value(), c.value);
    EXPECT_EQ((*w)->unit(), c.unit);
  }
  // Only the meter's capabilities were asked for (its first use); no value was. (Gets of
  // other classes may come from the library's background device poll.)
  const std::vector<zipsim::Bytes> received = s.devices->Received(s.node);
  for (size_t i = asked; i < received.size(); ++i) {
    EXPECT_FALSE(received[i].size() >= 2 && received[i][0] == 0x32 && received[i][1] != 0x03)
        << "sent " << fmt::format("{:02X}", fmt::join(received[i], " "));
  }
  // The meter allows a reset: Meter Reset on the wire.
  EXPECT_OK(meter->Reset(ctx));
  EXPECT_TRUE(s.Sent({0x32, 0x05}));
  // A configuration parameter: the set's bytes on the wire, then the read of the value.
  auto cfg = NewConfigurationDriver(s.net, at);
  pb::ConfigurationValue v;
  v.mutable_scalar()->set_int16_value(-2);
  EXPECT_OK(cfg->Set(ctx, 7, v));
  EXPECT_TRUE(s.Sent({0x70, 0x04, 0x07, 0x02, 0xFF, 0xFE}));
  auto back = cfg->Get(ctx, 7);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ((*back)->ShortDebugString(), "scalar { int16_value: -2 }");
  EXPECT_TRUE(s.Sent({0x70, 0x05, 0x07}));
}

}  // namespace
}  // namespace hubwarden::zwave
