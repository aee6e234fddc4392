/*
 * Builds chart series by reading the reports of all given devices for one capability, sorting them
 * by time and sweeping them once with consecutive windows. A static table says, for each
 * capability, which reports to read, how a report becomes a number and whether a window adds or
 * averages. Find does its cheap refusals first, then handles the capabilities one by one, and an
 * error in one discards the whole answer. DeviceData then writes a finished series as JSON.
 */
#include "front/rest/device_data.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <utility>

#include "base/text.h"
#include "core/climate.h"
#include "front/http/context.h"
#include "front/http/values.h"
#include "front/rest/device_json.h"
#include "ostrelpb/reports.pb.h"
#include "services/reports/handlers.h"
#include "util/timerange/timerange.h"

namespace hubwarden::rest {

using http::ConvertTemperature;
using http::HTTPError;
using http::JSON;
using http::JSONMeasurement;

namespace {

using ostrelpb::DeviceReport;

// The value one report adds to its window (or an error that fails the request).
using ValueOf = std::function<Result<double>(const DeviceReport&, const std::string& unit)>;

// What differs between the series; Find handles all of them with the same loop.
struct SeriesRow {
  // Borrowed: the table keeps the address of the object the handler function returns by reference.
  const core::ReportMapper* handler;
  ValueOf value;
  // Summing suits values of 1 and 0, where it counts: reports of open, closed, open give 2, while
  // their mean would be 0.67.
  bool sum;  // else the mean
};

const std::map<std::string, SeriesRow, std::less<>>& SeriesRows() {
  namespace rp = reports;
  // Built on first use, which the language makes thread-safe, and const afterwards. Its size also
  // bounds how many capabilities one request may name.
  static const std::map<std::string, SeriesRow, std::less<>> kRows = {
      {"humidity",
       {&rp::HumidityHandler(),
        [](const DeviceReport& r, const std::string&) -> Result<double> {
          return r.humidity().value();
        },
        false}},
      {"openClose",
       {&rp::OpenCloseHandler(),
        [](const DeviceReport& r, const std::string&) -> Result<double> {
          // A state other than open adds 0, so only openings are counted.
          return r.open_close().state() == ostrelpb::OPEN_CLOSE_STATE_OPEN ? 1.0 : 0.0;
        },
        true}},
      {"powerMeter",
       {&rp::PowerMeterHandler(),
        [](const DeviceReport& r, const std::string&) -> Result<double> {
          return r.power_meter().value();
        },
        false}},
      {"temperature",
       {&rp::TemperatureHandler(),
        [](const DeviceReport& r, const std::string& unit) -> Result<double> {
          // Converted report by report before any adding, so devices that report in different
          // units can share one window.
          return ConvertTemperature(r.temperature().value(), UnitName(r.temperature().unit()),
                                    unit);
        },
        false}},
      {"illumination",
       {&rp::IlluminationHandler(),
        [](const DeviceReport& r, const std::string&) -> Result<double> {
          return r.illumination().value();
        },
        false}},
      {"motionDetector",
       {&rp::MotionHandler(),
        [](const DeviceReport& r, const std::string&) -> Result<double> {
          return r.motion().state() == ostrelpb::MotionReport::DETECTED ? 1.0 : 0.0;
        },
        true}},
  };
  return kRows;
}

// No paging: every row of the window (a negative limit is none).
const core::Pagination kEverything{0, -1, ""};

// Full nanoseconds, the same scale as the window edges this is compared with.
int64_t ReportNanos(const DeviceReport& r) {
  return Time::Unix(r.timestamp().seconds(), r.timestamp().nanos()).UnixNanos();
}

}  // namespace

JSON DeviceData::ToJSON() const {
  JSON j = JSON::object();
  // No windows gives null and not an empty array.
  if (Results.empty()) {
    j["results"] = nullptr;
  } else {
    JSON list = JSON::array();
    for (const auto& w : Results) {
      JSON e = JSON::object();
      e["data"] = JSONMeasurement(w.Value, Unit);
      JSON range = JSON::object();
      range["start"] = w.Start;
      range["end"] = w.End;
      e["timeRange"] = std::move(range);
      list.push_back(std::move(e));
    }
    j["results"] = std::move(list);
  }
  j["min"] = JSONMeasurement(Min, Unit);
  j["max"] = JSONMeasurement(Max, Unit);
  j["capability"] = Capability;
  return j;
}

Result<std::vector<DeviceData>> DeviceDataService::Find(
    int kind, std::chrono::nanoseconds interval, const std::string& unit,
    const std::vector<std::string>& capabilities, const core::List<core::Device>& devices,
    Time now) const {
  std::vector<DeviceData> out;
  if (capabilities.empty()) return out;
  // A zero interval would divide by zero in the count below, and the window loop would not
  // advance.
  if (interval <= std::chrono::nanoseconds::zero())
    return Fail(Errorf("invalid interval: {}", FormatDuration(interval)));
  const auto& rows = SeriesRows();
  // Counts names, not distinct ones: a repeated name yields its series again and uses up the
  // bound.
  if (capabilities.size() > rows.size()) {
    return Fail(HTTPError(400, fmt::format("too many capabilities: {} (at most {})",
                                           capabilities.size(), rows.size())));
  }
  if (now.IsZero()) now = Time::Now().Local();
  const auto window = timerange::Create(now, kind, 0);
  // Counted before anything is read: the answer holds every window of every series.
  const int64_t span = window.to.UnixNanos() - window.from.UnixNanos();
  // Division rounded up, written so that span and interval are not added and cannot overflow. A
  // span of 24 h in steps of 5 h gives 4 + 1 = 5 windows, and in steps of 1 h it gives 23 + 1 =
  // 24.
  const int64_t windows = span <= 0 ? 0 : (span - 1) / interval.count() + 1;
  if (windows > kMaxDeviceDataWindows) {
    return Fail(
        HTTPError(400, fmt::format("too many windows: {} (at most {}); choose a longer interval",
                                   windows, kMaxDeviceDataWindows)));
  }
  for (const auto& capability : capabilities) {
    auto row = rows.find(capability);
    // Tested even when the range has no windows, so an unknown name is refused there too.
    if (row == rows.end()) return Fail(HTTPError(400, "Capability not supported: " + capability));
    // (time, value) of every report of every device; none are read without a window.
    std::vector<std::pair<int64_t, double>> points;
    for (const auto& d : devices) {
      if (windows == 0) break;
      if (!d || !d->Metadata) continue;
      Error err = reports_->Range(*d->Metadata, window.from, window.to, *row->second.handler,
                                  kEverything, [&](const DeviceReport& r) -> Error {
                                    auto v = row->second.value(r, unit);
                                    if (!v) return v.error();
                                    points.emplace_back(ReportNanos(r), *v);
                                    return {};
                                  });
      if (err) return Fail(err);
    }
    // The reports of several devices arrive one device after another, and the sweep needs them in
    // one time order. Reports with equal times keep the order in which they were read.
    std::stable_sort(points.begin(), points.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    DeviceData data;
    data.Unit = unit;
    data.Capability = capability;
    data.Min = std::numeric_limits<double>::max();
    data.Max = -std::numeric_limits<double>::max();
    // Carried from window to window and never set back, so each report is visited once per series.
    size_t next = 0;
    // The last window keeps its full length and may end after the range: a day from 0 h in steps
    // of 5 h ends with 20 h to 25 h, though reports were requested only up to the end of the
    // range.
    for (Time start = window.from; start.Before(window.to); start = start.Add(interval)) {
      const Time end = start.Add(interval);
      const int64_t lo = start.UnixNanos(), hi = end.UnixNanos();
      while (next < points.size() && points[next].first < lo) ++next;  // before the range
      double sum = 0;
      size_t n = 0;
      // The upper edge is excluded, so a report exactly on an edge belongs to the later window.
      for (; next < points.size() && points[next].first < hi; ++next, ++n)
        sum += points[next].second;
      // The test for an empty window avoids dividing zero by zero. Its 0 takes part in the minimum
      // and maximum below like any other value.
      double v = row->second.sum || n == 0 ? sum : sum / static_cast<double>(n);
      if (v < data.Min) data.Min = v;
      if (v > data.Max) data.Max = v;
      data.Results.push_back({v, start.UnixSeconds(), end.UnixSeconds()});
    }
    out.push_back(std::move(data));
  }
  return out;
}

}  // namespace hubwarden::rest
