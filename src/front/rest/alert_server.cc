// The site's alerts (list, one, count, dismiss; the signed-in user's counts per site) and
// its user-activity journal, with their texts in the caller's language ("lang"; empty is
// "en"), and today's motion in one location.
#include <limits>

#include "front/http/binder.h"
#include "front/http/values.h"
#include "front/rest/catalogue_server.h"
#include "front/rest/resources.h"
#include "ostrelpb/reports.pb.h"
#include "services/reports/handlers.h"
#include "util/i18n/fs.h"
#include "util/i18n/locale.h"

namespace hubwarden::rest {

using http::Bind;
using http::Binding;
using http::BindQueryParams;
using http::CheckPage;
using http::Context;
using http::FormatID;
using http::Group;
using http::HTTPError;
using http::JSON;
using http::ParseID;
using signin::CurrentUser;

namespace {

// Also the answer for a location that is missing or has no motion sensor, despite the name.
Error AlertNotFound() { return HTTPError(404, "Not Found"); }

// The catalogue of the request's "lang" ("" is "en"); the tag's or the loader's error.
Result<i18n::Locale> Catalogue(Context& c) {
  std::string lang = c.QueryParam("lang");
  if (lang.empty()) lang = "en";
  auto locale = i18n::LoadFS(i18n::Builtin(), lang);
  if (!locale) return Fail(CatalogueError(locale.error(), lang));
  return locale;
}

// A text the catalogue lacks is returned unchanged, so the caller sees the raw entry and not an
// error.
std::string Translate(const i18n::Locale& l, const std::string& text) {
  auto t = l.Get(text);
  return t ? std::string(*t) : text;
}

struct Page {
  int32_t page = 0, size = 0;
  Error Bind(Context& c) {
    Binding b;
    b.Field("page", &page).Field("size", &size);
    // Binding errors come first; CheckPage judges only values that were read successfully.
    if (auto err = BindQueryParams(c, b)) return err;
    return CheckPage(page, size);
  }
};

// {"id", "active", "timestamp", "trigger" ("Alert" appended to "gatewayOffline" and
// "gatewayOnline"), "securityAlert", "title", "desc" (entries translated, joined ", ")}.
JSON JSONAlert(const core::Alert& a, const i18n::Locale& locale) {
  JSON j = JSON::object();
  j["id"] = FormatID(a.ID);
  j["active"] = a.Active;
  j["timestamp"] = a.Timestamp.UnixSeconds();
  j["trigger"] = a.Trigger == "gatewayOffline" || a.Trigger == "gatewayOnline" ? a.Trigger + "Alert"
                                                                               : a.Trigger;
  j["securityAlert"] = a.SecurityAlert;
  // Sent as stored; only the description entries go through the catalogue.
  j["title"] = a.Title;
  std::string desc;
  for (size_t i = 0; i < a.Description.size(); ++i) {
    if (i) desc += ", ";
    desc += Translate(locale, a.Description[i]);
  }
  j["desc"] = desc;
  return j;
}

// {"timestamp", "action" (without "user.activity."), "description", "locationName",
// "deviceId", "userId"}.
JSON JSONUserActivity(const core::UserActivity& a, const i18n::Locale& locale,
                      const std::string& location_name) {
  JSON j = JSON::object();
  j["timestamp"] = a.Timestamp.UnixSeconds();
  std::string action = a.Name;
  // Removes every occurrence, not just a leading one; 14 is the length of "user.activity.". So
  // "user.activity.login" becomes "login". Searching again from the start also catches an
  // occurrence formed by the previous erase.
  for (auto pos = action.find("user.activity."); pos != std::string::npos;
       pos = action.find("user.activity.")) {
    action.erase(pos, 14);
  }
  j["action"] = action;
  std::vector<std::string> params;
  for (const auto& p : a.Parameters) params.push_back(Translate(locale, p));
  // The message is looked up by the full name, not by the shortened action, and its parameters are
  // already translated.
  j["description"] = locale.Format(a.Name, params);
  j["locationName"] = location_name;
  // An ID of zero or less means none and is sent as an empty string, so the field is present in
  // each entry.
  j["deviceId"] = a.DeviceID > 0 ? FormatID(a.DeviceID) : std::string();
  j["userId"] = a.UserID > 0 ? FormatID(a.UserID) : std::string();
  return j;
}

// Permission is settled before the query is read, and paging and language before the store is
// asked, so a bad request costs no lookup of alerts.
Error GetAlerts(const Resources& r, Context& c) {
  auto site = r.Enforcer->Enforce(c, core::kPermissionRead);
  if (!site) return site.error();
  Page p;
  if (auto err = p.Bind(c)) return err;
  auto locale = Catalogue(c);
  if (!locale) return locale.error();
  auto all = r.Alerts->FindAllBySite(**site, p.page, p.size);
  if (!all) return all.error();
  JSON out = JSON::array();
  for (const auto& a : *all) {
    // Null entries are skipped, so the answer can be shorter than the page the store returned.
    if (a) out.push_back(JSONAlert(*a, *locale));
  }
  return c.JSON(200, out);
}

Error GetAlert(const Resources& r, Context& c) {
  auto site = r.Enforcer->Enforce(c, core::kPermissionRead);
  if (!site) return site.error();
  auto locale = Catalogue(c);
  if (!locale) return locale.error();
  auto id = ParseID(c.Param("alertId"));
  if (!id) return id.error();
  auto a = r.Alerts->FindByID(*id);
  if (!a) return a.error();
  // FindByID is not limited to a site, while the permission was checked for this site only. An
  // alert of another site therefore gets the same 404 as one that does not exist.
  if (!*a || (*a)->SiteID != (*site)->ID) return AlertNotFound();
  return c.JSON(200, JSONAlert(**a, *locale));
}

// Serves both dismiss routes. The one without alertId leaves the text empty and id at 0, which
// selects DismissAll for the site.
Error DismissAlerts(const Resources& r, Context& c) {
  auto site = r.Enforcer->Enforce(c, core::kPermissionWrite);
  if (!site) return site.error();
  int64_t id = 0;
  if (auto text = c.Param("alertId"); !text.empty()) {
    auto parsed = ParseID(text);
    if (!parsed) return parsed.error();
    id = *parsed;
  }
  if (id > 0) {
    auto a = r.Alerts->FindByID(id);
    if (!a) return a.error();
    // The site must match before anything is changed: write permission here says nothing about
    // other sites' alerts.
    if (!*a || (*a)->SiteID != (*site)->ID) return AlertNotFound();
    if (auto err = r.Alerts->Dismiss(**a)) return err;
  } else if (auto err = r.Alerts->DismissAll(**site)) {
    return err;
  }
  return c.NoContent(200);
}

Error CountAlerts(const Resources& r, Context& c) {
  auto site = r.Enforcer->Enforce(c, core::kPermissionRead);
  if (!site) return site.error();
  auto n = r.Alerts->CountActive(**site);
  if (!n) return n.error();
  JSON j = JSON::object();
  j["count"] = *n;
  return c.JSON(200, j);
}

// The route names no site, so the Enforcer is not asked; the scope is the signed-in user's own
// list of sites. The first count that fails fails the whole answer.
Error GetAlertCounts(const Resources& r, Context& c) {
  auto me = CurrentUser(c);
  if (!me) return HTTPError(401);
  // Becomes an array only with the first counted site, so a user without sites gets "alerts": null
  // and not an empty array.
  JSON list = nullptr;
  for (const auto& us : me->Sites) {
    if (!us || !us->Site) continue;
    auto n = r.Alerts->CountActive(*us->Site);
    if (!n) return n.error();
    JSON one = JSON::object();
    // The key is left out, not sent as zero, when the site has no ID.
    if (us->Site->ID != 0) one["siteId"] = FormatID(us->Site->ID);
    one["count"] = *n;
    if (list.is_null()) list = JSON::array();
    list.push_back(std::move(one));
  }
  JSON j = JSON::object();
  j["alerts"] = std::move(list);
  return c.JSON(200, j);
}

// Adds up the motion detections of today over all motion sensors of one location, and gives the
// time of the latest report beside the sum.
Error GetActivity(const Resources& r, Context& c) {
  auto site = r.Enforcer->Enforce(c, core::kPermissionRead);
  if (!site) return site.error();
  auto id = ParseID(c.Param("locationId"));
  if (!id) return id.error();
  auto location = r.Locations->FindBySiteAndID(**site, *id);
  if (!location) return location.error();
  if (!*location) return AlertNotFound();
  Time now = r.Now();
  // Midnight in the zone that now carries: at 15:30 the range covers the 15.5 hours since 00:00
  // there, on a day without a clock change. Reading the clock once keeps both ends of the range on
  // the same day.
  Time start = Time::Date(now.Year(), now.Month(), now.Day(), 0, 0, 0, 0, now.Zone());
  auto devices = r.Devices->FindAllBySiteAndLocation(**site, **location);
  if (!devices) return devices.error();
  core::List<core::Device> sensors;
  for (const auto& d : *devices) {
    // Metadata is dereferenced for Range below, so devices without it must be dropped here.
    if (d && d->Metadata && d->Capabilities.contains("motionDetector")) sensors.push_back(d);
  }
  if (sensors.empty()) return AlertNotFound();
  int64_t sum = 0;
  Time latest;
  core::Pagination all;  // every report of the day (the store's interface always pages)
  all.Size = std::numeric_limits<int32_t>::max();
  for (const auto& d : sensors) {
    auto err =
        r.Reports->Range(*d->Metadata, start, now, reports::MotionHandler(), all,
                         [&](const ostrelpb::DeviceReport& rep) -> Error {
                           // Only DETECTED raises the sum, but the time is taken from each report
                           // handed over. A detection at 08:00 and a report in another state at
                           // 08:05 give a sum of 1 and the time of 08:05.
                           if (rep.motion().state() == ostrelpb::MotionReport::DETECTED) ++sum;
                           Time t = Time::Unix(rep.timestamp().seconds(), rep.timestamp().nanos());
                           if (latest.IsZero() || t.After(latest)) latest = t;
                           return {};
                         });
    // One sensor's failure discards what was summed so far; no partial sum is sent.
    if (err) return err;
  }
  JSON j = JSON::object();
  j["sum"] = sum;
  j["timestamp"] = latest.UnixSeconds();
  return c.JSON(200, j);
}

Error GetUserActivity(const Resources& r, Context& c) {
  auto site = r.Enforcer->Enforce(c, core::kPermissionRead);
  if (!site) return site.error();
  std::string lang = c.QueryParam("lang");
  if (lang.empty()) lang = "en";
  // A malformed tag is refused before paging and the store. Whether the language has a catalogue
  // shows only later, when Catalogue loads it after the entries were found.
  if (auto tag = i18n::ParseTag(lang); !tag) return CatalogueError(tag.error(), lang);
  Page p;
  if (auto err = p.Bind(c)) return err;
  auto all = r.Activities->FindAll(**site, p.page, p.size);
  if (!all) return all.error();
  auto locale = Catalogue(c);
  if (!locale) return locale.error();
  JSON out = JSON::array();
  for (const auto& a : *all) {
    if (!a) continue;
    std::string name;
    if (a->LocationID > 0) {
      auto l = r.Locations->FindBySiteAndID(**site, a->LocationID);
      // A failed lookup or a location that no longer exists leaves the name empty, so one such
      // entry does not cost the caller the whole journal.
      if (l && *l) name = (*l)->Name;
    }
    out.push_back(JSONUserActivity(*a, *locale, name));
  }
  return c.JSON(200, out);
}

Error DeleteUserActivity(const Resources& r, Context& c) {
  // Clearing the journal takes the admin permission, where dismissing alerts needs only write.
  auto site = r.Enforcer->Enforce(c, core::kPermissionAdmin);
  if (!site) return site.error();
  if (auto err = r.Activities->DeleteAll(**site)) return err;
  return c.NoContent(200);
}

}  // namespace

// Both dismiss routes share one handler, which tells them apart by the alertId parameter. The path
// ending in "count" also fits the ":alertId" pattern, so the two rely on the router telling a
// fixed word from a parameter.
void ConfigureAlerts(Group& g, const Resources& r) {
  g.GET("/sites/:siteId/alerts", Bound(r, GetAlerts));
  g.GET("/sites/:siteId/alerts/:alertId", Bound(r, GetAlert));
  g.POST("/sites/:siteId/alerts/:alertId/dismiss", Bound(r, DismissAlerts), http::Body::None());
  g.POST("/sites/:siteId/alerts/dismiss", Bound(r, DismissAlerts), http::Body::None());
  g.GET("/sites/:siteId/alerts/count", Bound(r, CountAlerts));
  g.GET("/alerts", Bound(r, GetAlertCounts));
}

// The location's route counts motion from device reports, while the site's two routes read and
// clear the journal of user actions.
void ConfigureActivity(Group& g, const Resources& r) {
  g.GET("/sites/:siteId/locations/:locationId/activity", Bound(r, GetActivity));
  g.GET("/sites/:siteId/userActivity", Bound(r, GetUserActivity));
  g.DELETE("/sites/:siteId/userActivity", Bound(r, DeleteUserActivity));
}

}  // namespace hubwarden::rest
