// The two stored forms of a time window (tables macro_schedule, macro_trigger_schedule and
// security_alarm_schedule): the absolute form (start_time and end_time in seconds) when
// either time is set, else the weekly form (days and the four hour and minute fields);
// timezone_offset in both. Read back with every column optional, times in UTC.
#pragma once

#include <optional>

#include "core/services.h"
#include "services/store/store.h"

namespace hubwarden::store {

// Whether the schedule is stored in the absolute form.
inline bool IsAbsolute(const core::Schedule& s) {
  return !s.StartTime.IsZero() || !s.EndTime.IsZero();
}

// The eight columns days, start_hour, start_minute, end_hour, end_minute, start_time,
// end_time, timezone_offset as written: NULL for the columns of the form not chosen.
struct ScheduleColumns {
  explicit ScheduleColumns(const core::Schedule& s);
  std::optional<int64_t> days, start_hour, start_minute, end_hour, end_minute;
  std::optional<int64_t> start_time, end_time;
  int64_t timezone_offset = 0;
};

// Reads those eight columns (in that order) into the schedule. With `id`, the row starts
// with one more column, read into *id; otherwise the ID is left alone.
Error ScanScheduleColumns(db::Row& row, core::Schedule& schedule, int64_t* id = nullptr);

}  // namespace hubwarden::store
