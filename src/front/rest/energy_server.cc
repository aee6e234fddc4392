// Energy statistics and bills of a site, a location or a device over a calendar period,
// from the power-meter reports; the site's tariff plan.
#include <algorithm>
#include <map>
#include <random>

#include "base/chan.h"
#include "base/text.h"
#include "front/http/binder.h"
#include "front/http/values.h"
#include "front/rest/resources.h"
#include "ostrelpb/reports.pb.h"
#include "services/energy/energy.h"
#include "services/reports/handlers.h"
#include "util/timerange/timerange.h"

namespace hubwarden::rest {

using http::Bind;
using http::Binding;
using http::BindQueryParams;
using http::Context;
using http::FormatID;
using http::Group;
using http::HTTPError;
using http::JSON;
using http::TimeRangeParam;

namespace {

// Applied to the summed kilowatt-hours in StatsJSON, so a total of 10 kWh is reported as 5.27.
constexpr double kCarbonPerKWh = 0.527;  // lbs

// The query parameters shared by the statistics and the bill. The sign of offset is left to the
// handler: GetEnergy negates it before building its window, GetBill passes it on as it came.
struct StatsRequest {
  Time time;
  TimeRangeParam range;
  int32_t offset = 0;
  std::string order;
  std::string String() const {
    return fmt::format("{{Time:{} Range:{} Offset:{} Order:{}}}", time.Format(), range.Duration(),
                       offset, order);
  }
};

// Fills req from the query string. A missing time becomes the current time, and the result is
// turned into local time before timerange::Create derives the window from it.
Error BindStats(const Resources& r, Context& c, StatsRequest& req) {
  Binding b;
  b.Field("time", &req.time)
      .Field("range", &req.range)
      .Field("offset", &req.offset)
      .Field("order", &req.order);
  if (auto err = BindQueryParams(c, b)) return err;
  if (req.time.IsZero()) req.time = r.Now();
  req.time = req.time.Local();
  return {};
}

// The store's Range, retried under the strategy while the request lasts.
Error RangeRetried(const Resources& r, const Context& c, const core::Metadata& md, const Time& from,
                   const Time& to, const core::ReportService::RangeFunc& fn) {
  // The strategy's limits count when positive: with MaxCount 3 the third failure is returned,
  // while a MaxCount and a MaxDuration of zero leave the end of the request as the one thing that
  // stops a failing read from being retried.
  const auto& s = r.RangeStrategy;
  const auto start = std::chrono::steady_clock::now();
  auto delay = s.Delay;
  std::minstd_rand jitter(static_cast<unsigned>(start.time_since_epoch().count()));
  for (int attempts = 1;; ++attempts) {
    Error err = r.Reports->Range(md, from, to, reports::PowerMeterHandler(),
                                 core::Pagination{0, -1, ""}, fn);
    if (!err) return {};
    const bool count_left = s.MaxCount <= 0 || attempts < s.MaxCount;
    const bool time_left =
        s.MaxDuration.count() <= 0 || std::chrono::steady_clock::now() - start < s.MaxDuration;
    if (!count_left || !time_left || c.Ctx.Done()) {
      return Error::WithCause(
          fmt::format("cannot range after {} retries: {}", attempts, err.Message()), err);
    }
    auto wait = delay;
    // Unless the strategy is regular, the wait is drawn between half the delay and the full delay:
    // a delay of 200 ms waits 100 to 200 ms. The random part keeps requests that failed together
    // from retrying in step.
    if (!s.Regular && wait.count() > 0) {
      std::uniform_int_distribution<int64_t> d(wait.count() / 2, wait.count());
      wait = std::chrono::nanoseconds(d(jitter));
    }
    (void)Sleep(Until().Or(c.Ctx).After(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait)));
    // The request may have ended during the wait, and then no further read is started; the error
    // is still that of the last read.
    if (c.Ctx.Done()) {
      return Error::WithCause(
          fmt::format("cannot range after {} retries: {}", attempts, err.Message()), err);
    }
    // The delay itself grows, not the drawn wait. With a start of 100 ms, Factor 2 and MaxDelay
    // 300 ms the delays are 100, 200, 300, 300; a Factor of zero or less keeps the delay constant.
    if (s.Factor > 0)
      delay = std::chrono::nanoseconds(
          static_cast<int64_t>(static_cast<double>(delay.count()) * s.Factor));
    if (s.MaxDelay.count() > 0 && delay > s.MaxDelay) delay = s.MaxDelay;
  }
}

// Feeds the device's power readings in watts into every bucket of the summaries.
Error Feed(const Resources& r, const Context& c, const core::Device& d, const Time& from,
           const Time& to, std::initializer_list<energy::Summary*> summaries) {
  // A device without metadata has nothing to look its reports up by; it counts as zero
  // consumption, not as a failure.
  if (!d.Metadata) return {};
  return RangeRetried(r, c, *d.Metadata, from, to, [&](const ostrelpb::DeviceReport& rep) -> Error {
    if (!rep.has_power_meter() || rep.power_meter().unit() != ostrelpb::WATT) return {};
    const Time t = Time::Unix(rep.timestamp().seconds(), rep.timestamp().nanos());
    // An entry may be null: GetEnergy passes a null room for a device that has no location sum to
    // add to.
    for (auto* s : summaries) {
      if (!s) continue;
      for (auto& b : s->Buckets) b.Update(t, &rep.power_meter());
    }
    return {};
  });
}

// Running sum over summaries: energy and seconds add up, while from and to start as zero times and
// widen to the earliest start and the latest end.
struct Totals {
  double kwh = 0;
  int64_t seconds = 0;
  Time from, to;
  void Add(const energy::Summary& s) {
    kwh += Energy(s);
    seconds += std::chrono::duration_cast<std::chrono::seconds>(s.Duration()).count();
    from = energy::Earliest(from, s.From());
    if (s.To().After(to) || to.IsZero()) to = s.To().IsZero() ? to : s.To();
  }
  static double Energy(const energy::Summary& s) {
    int64_t e = 0;
    for (const auto& b : s.Buckets) {
      for (int h = 0; h < 24; ++h) e += b.Slot(h).value;
    }
    return energy::Energy{e}.KiloWattHour();
  }
};

JSON ValueJSON(double kwh, int64_t seconds, const Time& from, const Time& to) {
  JSON j = JSON::object();
  j["value"] = kwh;
  j["duration"] = seconds;
  JSON range = JSON::object();
  range["start"] = from.UnixSeconds();
  range["end"] = to.UnixSeconds();
  j["timeRange"] = std::move(range);
  return j;
}

JSON SummaryJSON(const energy::Summary& s) {
  return ValueJSON(Totals::Energy(s),
                   std::chrono::duration_cast<std::chrono::seconds>(s.Duration()).count(), s.From(),
                   s.To());
}

JSON ConsumptionJSON(int64_t id, const std::string& name, const energy::Summary& s) {
  JSON j = JSON::object();
  j["id"] = FormatID(id);
  j["name"] = name;
  j["consumption"] = SummaryJSON(s);
  return j;
}

void SortConsumptions(JSON& list, const std::string& order) {
  auto value = [](const JSON& e) { return e["consumption"]["value"].get<double>(); };
  // Equal values keep their place, and an order other than "desc", a misspelt one included, sorts
  // ascending.
  std::stable_sort(list.begin(), list.end(), [&](const JSON& a, const JSON& b) {
    return order == "desc" ? value(a) > value(b) : value(a) < value(b);
  });
}

// Prices the summaries under the plan. A site without a plan gets an amount of 0 in PLN, which
// lets the statistics be answered anyway; GetBill turns that case into a 404 before it comes here.
JSON BillJSON(const core::Ref<core::EnergyTariffPlan>& plan,
              const std::vector<const energy::Summary*>& summaries) {
  JSON j = JSON::object();
  if (!plan) {
    j["amount"] = 0;
    j["currency"] = "PLN";
    return j;
  }
  energy::Bill bill;
  bill.Plan = *plan;
  for (const auto* s : summaries) bill.Add(*s);
  j["amount"] = bill.Cost;
  j["currency"] = plan->Currency;
  return j;
}

energy::Summary NewSummary(const timerange::Window& w) {
  return energy::Summary{energy::CreateBuckets(w.from, w.to, w.step)};
}

JSON StatsJSON(JSON locations, JSON devices, JSON consumptions, const Totals& total,
               const core::Ref<core::EnergyTariffPlan>& plan,
               const std::vector<const energy::Summary*>& summaries) {
  JSON j = JSON::object();
  // Empty lists are left out of the reply: a device request carries consumptions alone, a site
  // request locations and devices. With no power meters at all the totals and the bill still
  // appear.
  if (!locations.empty()) j["locations"] = std::move(locations);
  if (!devices.empty()) j["devices"] = std::move(devices);
  if (!consumptions.empty()) j["consumptions"] = std::move(consumptions);
  j["total"] = ValueJSON(total.kwh, total.seconds, total.from, total.to);
  JSON carbon = JSON::object();
  carbon["value"] = total.kwh * kCarbonPerKWh;
  carbon["unit"] = "lbs";
  j["carbonFootprint"] = std::move(carbon);
  j["bill"] = BillJSON(plan, summaries);
  return j;
}

void LogPeriod(const Resources& r, const char* what, const StatsRequest& req, int offset,
               const timerange::Window& w) {
  if (!r.Logger) return;
  r.Logger->Debugf("get {} energy, duration={},offset={}", what, req.range.Duration(), offset);
  r.Logger->Debugf("get {} energy, from={},to={},step={}", what, w.from.Format(), w.to.Format(),
                   static_cast<int>(w.step));
}

// Takes the list by value, so the filtering works on its own copy. Null entries go too, which lets
// the callers dereference what remains.
core::List<core::Device> PowerMeters(core::List<core::Device> list) {
  std::erase_if(list, [](const auto& d) {
    return !d || !d->Capabilities.contains(core::capability::kPowerMeter);
  });
  return list;
}

// Serves the site, location and device routes. The path decides the shape: a deviceId gives the
// buckets of one device, a locationId the meters of one location, and neither gives the whole site
// with a sum per location as well.
Error GetEnergy(const Resources& r, Context& c) {
  auto site = r.Enforcer->Enforce(c, core::kPermissionRead);
  if (!site) return site.error();
  StatsRequest req;
  if (auto err = BindStats(r, c, req)) return err;
  // A request with offset=1 passes -1 to timerange::Create.
  const int offset = -req.offset;
  if (req.order.empty()) req.order = "asc";
  if (r.Logger) r.Logger->Debugf("get energy, req={}", req.String());
  auto plan = r.Energy->FindActiveTariffPlan(**site);
  if (!plan) return plan.error();
  const auto window = timerange::Create(req.time, req.range.Duration(), offset);

  if (!c.Param("deviceId").empty()) {
    LogPeriod(r, "device", req, offset, window);
    auto id = PathID(c, "deviceId");
    if (!id) return Wrap(id.error(), "parse device id");
    auto d = r.Devices->FindBySiteAndID(**site, *id);
    if (!d) return d.error();
    if (!*d) return HTTPError(404);
    auto summary = NewSummary(window);
    if (auto err = Feed(r, c, **d, window.from, window.to, {&summary})) return err;
    // Wraps every bucket in a summary of its own, so the steps of the window are reported one by
    // one with their own energy, duration and range, in bucket order and unsorted.
    JSON consumptions = JSON::array();
    for (const auto& b : summary.Buckets) {
      energy::Summary one{{b}};
      consumptions.push_back(SummaryJSON(one));
    }
    Totals total;
    total.Add(summary);
    return c.JSON(200, StatsJSON(JSON::array(), JSON::array(), std::move(consumptions), total,
                                 *plan, {&summary}));
  }

  core::List<core::Device> devices;
  const bool per_location = c.Param("locationId").empty();
  if (!per_location) {
    LogPeriod(r, "location", req, offset, window);
    auto l = PathLocation(r, c, **site);
    if (!l) return l.error();
    auto list = r.Devices->FindAllBySiteAndLocation(**site, **l);
    if (!list) return list.error();
    devices = PowerMeters(std::move(*list));
  } else {
    LogPeriod(r, "site", req, offset, window);
    auto list = r.Devices->FindAllBySite(**site);
    if (!list) return list.error();
    devices = PowerMeters(std::move(*list));
  }
  std::vector<energy::Summary> device_summaries;
  device_summaries.reserve(devices.size());
  // Keyed by location ID; a map keeps its elements in place, so room stays valid through Feed.
  // location_order remembers the first appearance, which decides between equal sums in the stable
  // sort.
  std::map<int64_t, std::pair<std::string, energy::Summary>> location_summaries;
  std::vector<int64_t> location_order;
  for (const auto& d : devices) {
    device_summaries.push_back(NewSummary(window));
    energy::Summary* room = nullptr;
    if (per_location && d->Location) {
      auto [it, fresh] =
          location_summaries.try_emplace(d->Location->ID, d->Location->Name, energy::Summary{});
      if (fresh) {
        it->second.second = NewSummary(window);
        location_order.push_back(d->Location->ID);
      }
      room = &it->second.second;
    }
    if (auto err = Feed(r, c, *d, window.from, window.to, {&device_summaries.back(), room}))
      return err;
  }
  JSON device_list = JSON::array(), location_list = JSON::array();
  Totals total;
  std::vector<const energy::Summary*> all;
  for (size_t i = 0; i < devices.size(); ++i) {
    device_list.push_back(ConsumptionJSON(devices[i]->ID, devices[i]->Name, device_summaries[i]));
    // The total comes from the device summaries, not from the locations, so a reading counts once
    // and devices without a location are included.
    total.Add(device_summaries[i]);
    // These addresses hold because device_summaries no longer grows here.
    all.push_back(&device_summaries[i]);
  }
  for (int64_t id : location_order) {
    const auto& [name, s] = location_summaries.at(id);
    location_list.push_back(ConsumptionJSON(id, name, s));
  }
  SortConsumptions(device_list, req.order);
  SortConsumptions(location_list, req.order);
  return c.JSON(200, StatsJSON(std::move(location_list), std::move(device_list), JSON::array(),
                               total, *plan, all));
}

// Prices one summary that takes the readings of the site's power meters together. Unlike GetEnergy
// it needs a tariff plan and answers 404 without one, before any report is read.
Error GetBill(const Resources& r, Context& c) {
  auto site = r.Enforcer->Enforce(c, core::kPermissionRead);
  if (!site) return site.error();
  StatsRequest req;
  if (auto err = BindStats(r, c, req)) return err;
  if (r.Logger) r.Logger->Debugf("get bill, req={}", req.String());
  auto plan = r.Energy->FindActiveTariffPlan(**site);
  if (!plan) return plan.error();
  if (!*plan) return HTTPError(404);
  auto list = r.Devices->FindAllBySite(**site);
  if (!list) return list.error();
  const auto window =
      timerange::Create(req.time, req.range.Duration(), req.offset);  // not negated here
  auto summary = NewSummary(window);
  for (const auto& d : PowerMeters(std::move(*list))) {
    if (auto err = Feed(r, c, *d, window.from, window.to, {&summary})) return err;
  }
  return c.JSON(200, BillJSON(*plan, {&summary}));
}

Error CreateTariffPlan(const Resources& r, Context& c) {
  auto site = r.Enforcer->Enforce(c, core::kPermissionWrite);
  if (!site) return site.error();
  double day = 0, night = 0;
  std::string currency, night_text;
  Binding b;
  b.Field("currency", &currency).Field("day", &day).Field("night", &night_text);
  if (auto err = Bind(c, b)) return err;
  // The night price is bound as text to tell a missing price from a price of zero: "0" makes a
  // two-rate plan, an empty value a fixed one. Text that is not a number gives a 400.
  if (!night_text.empty()) {
    auto n = ParseFloat(night_text);
    if (!n) return HTTPError(400, n.error().Message());
    night = *n;
  }
  // Both ends are included: 9 to 23 gives 15 hours and 0 to 8 gives 9, together the 24 hours of a
  // day with no overlap.
  auto rate = [](std::string name, int first, int last, double price) {
    auto r = std::make_shared<core::EnergyTariffRate>();
    r->Name = std::move(name);
    for (int h = first; h <= last; ++h) r->Hours.push_back(h);
    r->Rate = price;
    return r;
  };
  core::EnergyTariffPlan plan;
  if (night_text.empty()) {
    plan.Rates = {rate("Fixed rate", 0, 23, day)};
  } else {
    plan.Rates = {rate("Day rate", 9, 23, day), rate("Night rate", 0, 8, night)};
  }
  plan.Currency = currency;
  plan.Active = true;
  plan.CreatedAt = r.Now();
  plan.Site = *site;
  if (auto err = r.Energy->CreateTariffPlan(plan)) return Wrap(err, "create tariff plan");
  return c.NoContent(200);
}

}  // namespace

// The record names the same fields that CreateTariffPlan binds; the two lists have to change
// together. The three GetEnergy routes differ in their path parameters, which that handler tests.
void ConfigureEnergy(Group& g, const Resources& r) {
  g.POST("/sites/:siteId/energy/tariff", Bound(r, CreateTariffPlan),
         http::Body::Record({"currency", "day", "night"}));
  g.GET("/sites/:siteId/energy/bill", Bound(r, GetBill));
  g.GET("/sites/:siteId/energy", Bound(r, GetEnergy));
  g.GET("/sites/:siteId/locations/:locationId/energy", Bound(r, GetEnergy));
  g.GET("/sites/:siteId/devices/:deviceId/energy", Bound(r, GetEnergy));
}

}  // namespace hubwarden::rest
