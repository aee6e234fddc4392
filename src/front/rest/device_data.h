// Windowed series of stored reports for charts: for each capability, the reports of the
// devices within the time range of a kind (today, this week, ...) cut into windows
// [start, start + interval), each with the mean (or, for binary sensors, the count) of
// its reports, and the smallest and largest window value.
//
//   DeviceData {"results": [{"data": {"value", "unit"}, "timeRange": {"start", "end"}}]
//               (null without windows), "min": {"value", "unit"}, "max": {...},
//               "capability"}
//
// A window without reports is 0. The reports are sorted by time once and swept with the
// windows, so a range costs its reports plus its windows, not their product. A range cut
// into more than kMaxDeviceDataWindows windows is refused (400) before anything is read,
// and a range without windows reads no reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/services.h"
#include "front/http/json_writer.h"

namespace hubwarden::rest {

// Windows of one series: a year in hours, a week in minutes... not a year in minutes.
inline constexpr int64_t kMaxDeviceDataWindows = 10'080;

struct DeviceDataWindow {
  double Value = 0;
  int64_t Start = 0;  // Unix seconds
  int64_t End = 0;
};

struct DeviceData {
  std::vector<DeviceDataWindow> Results;
  double Min = 0;
  double Max = 0;
  std::string Unit;
  std::string Capability;
  http::JSON ToJSON() const;
};

class DeviceDataService {
 public:
  explicit DeviceDataService(std::shared_ptr<core::ReportService> reports)
      : reports_(std::move(reports)) {}

  // kind: 1 hours (no windows), 2 day, 3 week, 4 month, 5 year, taken around `now` (the
  // current local time when zero). Errors: "Capability not supported: <name>", the
  // store's, the temperature conversion's; a non-positive interval is refused; 400 for
  // more capabilities than there are series kinds, or more windows than the bound.
  Result<std::vector<DeviceData>> Find(int kind, std::chrono::nanoseconds interval,
                                       const std::string& unit,
                                       const std::vector<std::string>& capabilities,
                                       const core::List<core::Device>& devices,
                                       Time now = Time()) const;

 private:
  std::shared_ptr<core::ReportService> reports_;
};

}  // namespace hubwarden::rest
