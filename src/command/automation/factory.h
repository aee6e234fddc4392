// The factory: turns stored records into live objects. A stored trigger becomes a class
// trigger by its event name (34 names), put behind a device and/or location filter when
// the trigger names a device or a location, and wrapped in a delay when it has a duration;
// a scene component becomes an action by its function (16 names); a schedule a test of a
// point in time; a notification row the e-mail, push and alert notifications of its
// channels, with its text fixed now.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command/automation/actions.h"
#include "command/automation/notifications.h"
#include "command/automation/thread.h"
#include "command/automation/triggers.h"
#include "core/services.h"
#include "services/gateway/context.h"
#include "util/i18n/fs.h"
#include "util/log/logger.h"

namespace hubwarden::automation {

using SunFunc = std::function<std::optional<Time>(const core::Coordinates&, const Time&)>;

class Factory final : public Builder {
 public:
  using TriggerFactory = std::function<Result<TriggerPtr>(const Ctx&, const core::MacroTrigger&)>;
  using ActionFactory = std::function<Result<ActionPtr>(const core::SceneComponent&)>;

  Factory(log::LoggerPtr logger, std::shared_ptr<const driver::Manager> driver_manager,
          std::shared_ptr<gateway::GatewayContext> agent_context,
          std::shared_ptr<core::UserService> user_service,
          std::shared_ptr<core::UserDeviceService> user_device_service,
          std::shared_ptr<core::DeviceService> device_service);

  // The two halves of SunriseSunset; settable.
  SunFunc Sunrise;
  SunFunc Sunset;
  // Where the notification texts come from (the built-in catalogues).
  const i18n::FS* Catalogues = &i18n::Builtin();

  // Put one table entry, replacing one of the same name (which keeps its place).
  void RegisterTrigger(const std::string& event, TriggerFactory factory);
  void RegisterAction(const std::string& function, ActionFactory factory);
  // The names in registration order.
  const std::vector<std::string>& TriggerNames() const { return trigger_names_; }
  const std::vector<std::string>& ActionNames() const { return action_names_; }

  Result<TriggerPtr> CreateTrigger(const Ctx& ctx, const core::MacroTrigger& trigger) override;
  Result<std::vector<ActionPtr>> CreateActions(
      const core::List<core::SceneComponent>& components) override;
  // "function '<f>' is not supported" for a function outside the table.
  Result<ActionPtr> CreateAction(const core::SceneComponent& component);
  Result<ScheduleFunc> CreateSchedule(const core::Schedule& schedule) override;
  Result<std::vector<NotificationPtr>> CreateNotifications(
      const Ctx& ctx, const core::Macro& macro, const core::MacroNotification& row) override;
  std::string ReportText(const ostrelpb::DeviceReport& report) const override;
  std::shared_ptr<core::Site> GatewaySite() override;

 private:
  void RegisterTriggers();
  void RegisterActions();
  Result<std::shared_ptr<core::User>> UserOf(const Ctx& ctx, const std::string& value);
  Result<TriggerPtr> Solar(bool sunrise);

  log::LoggerPtr logger_;
  std::shared_ptr<const driver::Manager> driverManager_;
  std::shared_ptr<gateway::GatewayContext> agentContext_;
  std::shared_ptr<core::UserService> userService_;
  std::shared_ptr<core::UserDeviceService> userDeviceService_;
  std::shared_ptr<core::DeviceService> deviceService_;
  std::map<std::string, TriggerFactory, std::less<>> triggers_;
  std::map<std::string, ActionFactory, std::less<>> actions_;
  std::vector<std::string> trigger_names_;
  std::vector<std::string> action_names_;
};

std::shared_ptr<Factory> NewFactory(log::LoggerPtr logger,
                                    std::shared_ptr<const driver::Manager> driver_manager,
                                    std::shared_ptr<gateway::GatewayContext> agent_context,
                                    std::shared_ptr<core::UserService> user_service,
                                    std::shared_ptr<core::UserDeviceService> user_device_service,
                                    std::shared_ptr<core::DeviceService> device_service);

// A scene component's real value as a 32-bit integer, the fraction dropped toward zero;
// NaN or a value outside 32 bits fails naming `what`.
Result<int32_t> Int32Of(double value, const char* what);

}  // namespace hubwarden::automation
