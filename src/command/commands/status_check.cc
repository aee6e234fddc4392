/*
 * Gathers firmware version, update offer and Wi-Fi signal in turn, stopping at the first failure,
 * and emits them together as one event.
 */
#include "command/commands/status_check.h"

#include "command/commands/handler.h"
#include "services/events/events.h"

namespace hubwarden::commands {

Error StatusChecker::Check() {
  if (!manager_ || !manager_->Info) return Error("info driver not found");
  std::string version = manager_->Info->FirmwareVersion();

  if (!manager_->Firmware) return Error("firmware driver not found");
  auto [ctx, cancel] = WithTimeout(Ctx::Background(), kLatestVersionTimeout);
  auto latest = manager_->Firmware->GetLatestVersion(ctx);
  cancel();
  if (!latest) return latest.error();
  auto cmp = manager_->Firmware->CompareVersions(*latest, version);
  if (!cmp) return cmp.error();
  // The latest version is the first operand, so 1 means it is newer than the installed one; other
  // results mean no update.
  bool update = *cmp == 1;

  if (!manager_->WiFi) return Error("wifi driver not found");
  driver::WiFiReading wifi = manager_->WiFi->Get();
  if (wifi.Err) return wifi.Err;
  // Stays 0 when no interface has a station; otherwise the first station found decides.
  int32_t signal = 0;
  for (const auto& iface : wifi.Interfaces) {
    if (iface && iface->stations_size() > 0) {
      signal = iface->stations(0).signal();
      break;
    }
  }
  if (events_) {
    events_->Emit(Ctx::Background(), std::make_shared<events::Status>(version, update, signal));
  }
  return {};
}

Error GatewayCommands::StatusCheck(const Ctx&) const {
  return StatusChecker(Manager, Events).Check();
}

}  // namespace hubwarden::commands
