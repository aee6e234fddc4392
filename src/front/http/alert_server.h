// The site's alerts (list, one, count, dismiss; the signed-in user's counts per site) and
// its user-activity journal, with their texts in the caller's language ("lang"; empty is
// "en"), and today's motion in one location.
#pragma once

#include <functional>
#include <memory>

#include "base/time.h"
#include "core/services.h"
#include "front/http/enforcer.h"
#include "front/http/router.h"
#include "util/i18n/locale.h"

namespace hubwarden::http {

// {"id", "active", "timestamp", "trigger" ("Alert" appended to "gatewayOffline" and
// "gatewayOnline"), "securityAlert", "title", "desc" (entries translated, joined ", ")}.
JSON JSONAlert(const core::Alert& a, const i18n::Locale& locale);
// {"timestamp", "action" (without "user.activity."), "description", "locationName",
// "deviceId", "userId"}.
JSON JSONUserActivity(const core::UserActivity& a, const i18n::Locale& locale,
                      const std::string& location_name);

class AlertServer {
 public:
  AlertServer(std::shared_ptr<core::AlertService> alerts, Enforcer& enforcer)
      : alerts_(std::move(alerts)), enforcer_(enforcer) {}
  void Configure(Group& g);
  Error GetAlerts(Context& c);
  Error GetAlert(Context& c);
  Error Dismiss(Context& c);
  Error GetCount(Context& c);
  Error GetStats(Context& c);

 private:
  std::shared_ptr<core::AlertService> alerts_;
  Enforcer& enforcer_;
};

class ActivityServer {
 public:
  ActivityServer(std::shared_ptr<core::UserActivityService> activities,
                 std::shared_ptr<core::LocationService> locations,
                 std::shared_ptr<core::DeviceService> devices,
                 std::shared_ptr<core::ReportService> reports, Enforcer& enforcer,
                 std::function<Time()> now)
      : activities_(std::move(activities)),
        locations_(std::move(locations)),
        devices_(std::move(devices)),
        reports_(std::move(reports)),
        enforcer_(enforcer),
        TimeNow(std::move(now)) {}
  void Configure(Group& g);
  Error GetActivity(Context& c);
  Error GetUserActivity(Context& c);
  Error DeleteUserActivity(Context& c);

 private:
  std::shared_ptr<core::UserActivityService> activities_;
  std::shared_ptr<core::LocationService> locations_;
  std::shared_ptr<core::DeviceService> devices_;
  std::shared_ptr<core::ReportService> reports_;
  Enforcer& enforcer_;

 public:
  std::function<Time()> TimeNow;
};

}  // namespace hubwarden::http
