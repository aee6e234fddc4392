// The site's alerts (list, one, count, dismiss; the signed-in user's counts per site) and
// its user-activity journal, with their texts in the caller's language ("lang"; empty is
// "en"), and today's motion in one location.
#pragma once

#include <functional>
#include <memory>

#include "base/time.h"
#include "core/services.h"
#include "front/http/router.h"
#include "front/signin/enforcer.h"
#include "util/i18n/locale.h"

namespace hubwarden::rest {

// {"id", "active", "timestamp", "trigger" ("Alert" appended to "gatewayOffline" and
// "gatewayOnline"), "securityAlert", "title", "desc" (entries translated, joined ", ")}.
http::JSON JSONAlert(const core::Alert& a, const i18n::Locale& locale);
// {"timestamp", "action" (without "user.activity."), "description", "locationName",
// "deviceId", "userId"}.
http::JSON JSONUserActivity(const core::UserActivity& a, const i18n::Locale& locale,
                            const std::string& location_name);

class AlertServer {
 public:
  AlertServer(std::shared_ptr<core::AlertService> alerts, signin::Enforcer& enforcer)
      : alerts_(std::move(alerts)), enforcer_(enforcer) {}
  void Configure(http::Group& g);
  Error GetAlerts(http::Context& c);
  Error GetAlert(http::Context& c);
  Error Dismiss(http::Context& c);
  Error GetCount(http::Context& c);
  Error GetStats(http::Context& c);

 private:
  std::shared_ptr<core::AlertService> alerts_;
  signin::Enforcer& enforcer_;
};

class ActivityServer {
 public:
  ActivityServer(std::shared_ptr<core::UserActivityService> activities,
                 std::shared_ptr<core::LocationService> locations,
                 std::shared_ptr<core::DeviceService> devices,
                 std::shared_ptr<core::ReportService> reports, signin::Enforcer& enforcer,
                 std::function<Time()> now)
      : activities_(std::move(activities)),
        locations_(std::move(locations)),
        devices_(std::move(devices)),
        reports_(std::move(reports)),
        enforcer_(enforcer),
        TimeNow(std::move(now)) {}
  void Configure(http::Group& g);
  Error GetActivity(http::Context& c);
  Error GetUserActivity(http::Context& c);
  Error DeleteUserActivity(http::Context& c);

 private:
  std::shared_ptr<core::UserActivityService> activities_;
  std::shared_ptr<core::LocationService> locations_;
  std::shared_ptr<core::DeviceService> devices_;
  std::shared_ptr<core::ReportService> reports_;
  signin::Enforcer& enforcer_;

 public:
  std::function<Time()> TimeNow;
};

}  // namespace hubwarden::rest
