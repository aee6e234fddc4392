// The daemon's one wiring function: every component is built here, in a fixed order, and
// handed what it needs. Each later subsystem adds its step at its marked place below.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "agent/consumers/activity.h"
#include "agent/consumers/alert.h"
#include "agent/consumers/security.h"
#include "agent/reports/activity_store.h"
#include "agent/reports/backup.h"
#include "agent/reports/macro_log_store.h"
#include "agent/reports/report_store.h"
#include "agent/reports/reports_db.h"
#include "agent/sqlite/climate_store.h"
#include "agent/sqlite/device_store.h"
#include "agent/sqlite/gateway_store.h"
#include "agent/sqlite/macro_store.h"
#include "agent/sqlite/open.h"
#include "agent/sqlite/scene_store.h"
#include "agent/sqlite/security_store.h"
#include "agent/sqlite/site_store.h"
#include "agent/sqlite/token_store.h"
#include "agent/sqlite/user_device_store.h"
#include "agent/sqlite/user_store.h"
#include "automation/log_consumer.h"
#include "bus/report_bus.h"
#include "cloud/client.h"
#include "cmd/agent/daemon.h"
#include "cmd/agent/observability.h"
#include "driver/manager.h"
#include "events/bus.h"
#include "gateway/context.h"
#include "openwrt/firmware.h"
#include "openwrt/log_reader.h"
#include "supervisor/consumers.h"
#include "supervisor/supervisor.h"
#include "versioninfo/versioninfo.h"

namespace hubwarden::cmd {

namespace {

using namespace std::chrono_literals;

// Release actions, run from the last pushed to the first when the owner ends: after an
// orderly shutdown and equally after a start-up step failed half-way.
class ReleaseList {
 public:
  ReleaseList() = default;
  ReleaseList(const ReleaseList&) = delete;
  ReleaseList& operator=(const ReleaseList&) = delete;
  ~ReleaseList() { Run(); }
  void Push(std::function<void()> action) { actions_.push_back(std::move(action)); }
  void Run() {
    while (!actions_.empty()) {
      auto action = std::move(actions_.back());
      actions_.pop_back();
      action();
    }
  }

 private:
  std::vector<std::function<void()>> actions_;
};

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Registers a component on every bus whose consumer operation it has, the report bus
// first; the returned action unregisters in the same order.
template <typename T>
std::function<void()> RegisterConsumer(const std::shared_ptr<T>& component, bus::Bus& reports,
                                       events::Bus& events) {
  std::vector<std::function<void()>> undo;
  if constexpr (std::is_base_of_v<bus::Consumer, T>) {
    undo.push_back(reports.Register(std::static_pointer_cast<bus::Consumer>(component)));
  }
  if constexpr (std::is_base_of_v<events::Consumer, T>) {
    undo.push_back(events.Register(std::static_pointer_cast<events::Consumer>(component)));
  }
  return [undo = std::move(undo)] {
    for (const auto& u : undo) u();
  };
}

// The report store's retries from the "reports-retry" option; a zero count or duration
// sets no limit.
agent::reports::RetryStrategy ReportRetry(const flag::RetryStrategy& s) {
  agent::reports::RetryStrategy r;
  r.first = s.Delay;
  r.max = std::max(s.MaxDelay, s.Delay);
  r.factor = s.Factor > 0 ? s.Factor : 1;
  r.attempts = s.MaxCount > 0 ? s.MaxCount : std::numeric_limits<int>::max();
  r.total =
      s.MaxDuration > s.MaxDuration.zero() ? s.MaxDuration : std::chrono::nanoseconds::max() / 2;
  return r;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool EmptyOrMissing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 || st.st_size == 0;
}

// Deletes one file of a damaged reports database, logging why and any failure.
void RemoveReportsFile(log::Logger& logger, const std::string& what, const std::string& path,
                       const Error& cause) {
  logger.Log({{"msg", "remove " + what}, {"path", path}, {"cause", cause}});
  std::error_code ec;
  if (!std::filesystem::remove(path, ec) && ec) {
    logger.With({{"path", path}, {"err", ec.message()}})->Error("cannot remove " + what);
  }
}

// Runs a service of a component that does not know the supervisor (Run and Stop of the
// same shape).
template <typename T>
class Supervised final : public supervisor::Service {
 public:
  explicit Supervised(std::shared_ptr<T> service) : service_(std::move(service)) {}
  Error Run() override { return service_->Run(); }
  void Stop() override { service_->Stop(); }

 private:
  std::shared_ptr<T> service_;
};

// The options of most tasks: restarted after 1 s, started by Start.
[[maybe_unused]] supervisor::Options Always() {
  return {.Restart = supervisor::RestartAlways,
          .RestartTimeout = 1s,
          .AutoStart = supervisor::AutoStartEnabled};
}

}  // namespace

Error DaemonConfig::Exec(const Ctx& ctx, const std::vector<std::string>&) {
  ReleaseList release;

  // 1-3. Build information, the logger, every setting.
  versioninfo::BuildInfo build = versioninfo::ReadBuildInfo();
  log::LoggerPtr logger = InitLogger();
  logger->Log({{"version", build.Version},
               {"rev", build.Revision},
               {"time", build.Time},
               {"firmware", build.FirmwareVersion},
               {"gcc", build.ToolchainVersion}});
  PrintFlags(logger);

  // 4. The gateway's identity: the MAC of the configured interface.
  auto mac_read = ReadMACFromNetworkInterface(ifaceName);
  if (!mac_read) return Wrap(mac_read.error(), "read iface mac");
  const std::string mac = Upper(*mac_read);
  logger->Log({{"mac", mac}});

  // 5. Metrics collectors.
  RegisterCollectors(logger, mac);

  // 6. The main database. A new file is made private (0600) before SQLite creates it
  //    with the process's default mode.
  if (!dbPath.empty()) {
    int fd = ::open(dbPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  auto db_open = agent::sqlite::Open(*logger, dbPath);
  if (!db_open) return Wrap(db_open.error(), "open");
  std::shared_ptr<sqlite::DB> db = *db_open;
  release.Push([db, logger] {
    if (Error err = db->Close()) logger->Error("cannot close database: ", err);
  });

  // 7-8. The event bus and the device-report bus.
  auto events = std::make_shared<events::Bus>(logger);
  release.Push([events] { events->Stop(); });
  auto reports = std::make_shared<bus::Bus>();
  release.Push([reports] { reports->Stop(); });

  // 9. The cloud's firmware service.
  auto cloud_client = std::make_shared<cloud::Client>(cloudBaseURL.value_or(URL{}));

  // 10. Board (I/O expander pins): `Init` with the daemon logger, failure "init board: %w".
  //     [board services: not built yet]

  // 11. Stores of the main database, in their fixed order.
  //     The user store is handed on wrapped in the tracing decorator of the HTTP API
  //     [HTTP API: not built yet; until then the plain store].
  std::shared_ptr<agent::UserService> users = agent::sqlite::NewUserService(db);
  auto sites = agent::sqlite::NewSiteService(db);
  auto gateways = agent::sqlite::NewGatewayService(db);
  auto devices = agent::sqlite::NewDeviceService(logger, db);
  auto macros = agent::sqlite::NewMacroService(db);
  auto security_alarms = agent::sqlite::NewSecurityService(db);
  auto access_tokens = agent::sqlite::NewAccessTokenService(db);
  auto user_devices = agent::sqlite::NewUserDeviceService(db);
  auto user_device_locations = agent::sqlite::NewUserDeviceLocationService(db);
  auto tokens = agent::sqlite::NewTokenService(db);
  auto registrations = agent::sqlite::NewRegistrationService(db, mac);
  auto locations = agent::sqlite::NewLocationService(db);
  auto places = agent::sqlite::NewPlaceService(db);
  auto beacons = agent::sqlite::NewBeaconService(db);
  auto scenes = agent::sqlite::NewSceneService(db);
  auto thermostats = agent::sqlite::NewThermostatService(db);
  auto energy = agent::sqlite::NewEnergyService(db);

  // 12. The gateway context.
  auto gateway_context = std::make_shared<gateway::GatewayContext>();
  gateway_context->Logger = logger;
  gateway_context->GatewayService = gateways;
  gateway_context->DeviceService = devices;
  gateway_context->Mac = mac;

  // 13. The supervisor.
  auto sup = std::make_shared<supervisor::Supervisor>(log::Silent(), logger);

  // 14-15. Platform drivers and the driver manager.
  auto manager = std::make_shared<driver::Manager>();
  manager->Info = std::make_shared<openwrt::InfoDriver>(mac, build);
  manager->Firmware = std::make_shared<openwrt::OpenWrtFirmware>(
      logger, fwup.sockfile, cloud_client, openwrt::GatewayOf(gateway_context), events);
  manager->Gateway = std::make_shared<openwrt::GatewayDriver>();
  manager->Logger = std::make_shared<openwrt::OpenWrtLogger>();
  release.Push([manager] { manager->Stop(); });

  // 16. Command layer: UserDeviceLocationProcessor (user, user device and location stores,
  //     event bus, wall clock) and the Handler (logger, manager, event bus, gateway
  //     context, device store, processor). [command layer: not built yet]

  // 17. Status LED: NewStatus(logger, board, skip-status, status-pin, status-duration);
  //     unless skipped add the task "status" and register it on the event bus, push its
  //     unregistration. [board services: not built yet]

  // 18. Reports database: restore from the backup, open, migrate, then its stores and the
  //     backup task.
  // Restore copies the backup only over a missing or empty live file (a live file with
  // content is newer than the last backup); whether it did tells below which file a
  // corruption came from.
  const bool from_backup =
      !reportsBackupPath.empty() && Exists(reportsBackupPath) && EmptyOrMissing(reportsPath);
  if (!reportsBackupPath.empty()) {
    if (Error err = agent::reports::Restore(reportsBackupPath, reportsPath)) {
      return Errorf("reports restore: {}", err);
    }
  }
  auto reports_driver = agent::reports::Register("sqlite3_reports");
  auto reports_open = reports_driver->Open(reportsPath);
  if (!reports_open) {
    const Error& cause = reports_open.error();
    if (agent::reports::IsCorrupt(cause)) {
      // A damaged file is removed so that the next start does not fail again: the backup
      // too when the live file was just copied from it. A damaged live file of its own is
      // removed alone, and the next start restores the history from the backup.
      if (from_backup) RemoveReportsFile(*logger, "reports backup file", reportsBackupPath, cause);
      RemoveReportsFile(*logger, "reports file", reportsPath, cause);
    }
    return Wrap(cause, "reports open");
  }
  std::shared_ptr<sqlite::DB> reports_db = *reports_open;
  if (Error err = agent::reports::Migrate(*reports_db)) {
    (void)reports_db->Close();
    return Wrap(err, "reports migrate");
  }
  release.Push([reports_db, logger] {
    if (Error err = reports_db->Close()) logger->Error("cannot close reports database: ", err);
  });
  auto report_service = std::make_shared<agent::reports::ReportService>(reports_db);
  auto macro_logs = std::make_shared<agent::reports::MacroLogService>(reports_db);
  auto user_activities = std::make_shared<agent::reports::UserActivityService>(reports_db);
  auto alerts = std::make_shared<agent::reports::AlertService>(reports_db);
  if (reportsBackupPeriod > reportsBackupPeriod.zero()) {
    auto backup = std::make_shared<agent::reports::Backup>(logger, reports_driver,
                                                           reportsBackupPath, reportsBackupPeriod);
    sup->Add("reports-backup", std::make_shared<Supervised<agent::reports::Backup>>(backup),
             {.Restart = supervisor::RestartNever,
              .RestartTimeout = 900s,
              .AutoStart = supervisor::AutoStartEnabled});
  }

  // 19. Consumers, each through RegisterConsumer with a push of its release action.
  release.Push(RegisterConsumer(std::make_shared<agent::reports::ReportStore>(
                                    logger, report_service, ReportRetry(reportsRetryStrategy)),
                                *reports, *events));
  release.Push(RegisterConsumer(std::make_shared<automation::LogConsumer>(logger, macro_logs),
                                *reports, *events));
  release.Push(RegisterConsumer(
      agent::consumers::NewUserActivityConsumer(logger, user_activities, gateway_context, devices),
      *reports, *events));
  release.Push(
      RegisterConsumer(agent::consumers::NewAlertConsumer(logger, alerts, gateway_context, devices),
                       *reports, *events));
  release.Push(RegisterConsumer(agent::consumers::NewSecurityProcessor(
                                    logger, gateway_context, security_alarms, devices, events),
                                *reports, *events));

  // 20. Automations: NewFactory, NewThread, Load of the gateway site's macros, the task
  //     "automation", RegisterConsumer. [automation engine: not built yet]

  // 21. gRPC API on the root "addr": the task "rpc". [not built yet]

  // 22-26. Policy enforcer, websocket pusher (push its Close), EventService
  //     (RegisterConsumer), the HTTP server (task "http") and, when any of "http-tls-addr",
  //     "http-ca", "http-cert", "http-key" is set, the HTTPS server (task "https").
  //     [HTTP API: not built yet]

  // 27. Cloud link, when "server" is set. [not built yet]

  // 28-30. DNS-SD (task "dnssd"), the metrics endpoint when "metrics-listen" is set (task
  //     "metrics"), Wi-Fi (task "wifi", the manager's WiFi). [board services: not built yet]

  // 31-33. BLE, the serial console and BLE advertising at start.
  const bool skip_serial = serial.Skip || Skip("SERIAL");
  const bool skip_ble = skip_serial || Skip("BLE");
  if (skip_ble) {
    logger->Info("skip ble");
  } else {
    // BLE worker and service: the task "ble", the manager's BLE. [board services: not built yet]
  }
  if (skip_serial) {
    logger->Info("skip serial");
  } else {
    logger->Debug("open serial");
    // NewSerial and the serial console service: the task "serial".
    // [board services: not built yet]
  }
  if (skip_ble || !ble.AdvertisingAutostart) {
    logger->Info("skip ble autostart");
  } else {
    // The auto-start service (task "ble-autostart", never started by Start) and the
    // monitor that starts it at the serial console's first "opened".
    // [board services: not built yet]
  }

  // 34. Z-Wave.
  if (!Skip("ZWAVE")) {
    if (Error err = InitZWaveDriver(zwave)) return err;
    // The Z-Wave driver over the work directory, key, switches and subnet with the
    // device-report bus as its emitter: the task "zwave", the manager's ZWave.
    // [Z-Wave driver: not built yet]
  }

  // 35. Network check: the task "netcheck". [board services: not built yet]

  // 36. Task-event consumers: restart, log, status.
  sup->RunLoop(supervisor::Restart(*sup));
  sup->RunLoop(supervisor::LogEvents(logger, *sup));
  sup->RunLoop(supervisor::UpdateStatus(*sup));

  // 37-38. Run until the command's context ends.
  logger->Log({{"msg", "supervisor start"}});
  sup->Start();
  ctx.Wait();

  // 39. Shutdown; the release list runs when this function returns.
  logger->Log({{"msg", "supervisor stop"}});
  sup->Stop();
  logger->Log({{"msg", "supervisor wait"}});
  sup->Wait();
  logger->Log({{"msg", "supervisor shutdown"}});
  sup->Shutdown();
  logger->Log({{"msg", "supervisor done"}});
  return {};
}

}  // namespace hubwarden::cmd
