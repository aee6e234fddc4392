// A calendar window around an instant: a day, a week from Monday, a month or a year,
// shifted by a whole number of such periods, with the step in which it is cut.
#pragma once

#include "base/time.h"

namespace hubwarden::timerange {

// The window kind.
enum Duration : int { kNone = 1, kDay = 2, kWeek = 3, kMonth = 4, kYear = 5 };
// The bucket step: 1 one hour, 2 one calendar day, 3 one calendar month; 0 no step.
enum Step : int { kNoStep = 0, kHour = 1, kCalendarDay = 2, kCalendarMonth = 3 };

struct Window {
  Time from;
  Time to;
  Step step = kNoStep;
};

// The window of `kind` containing t's date (midnights in t's zone), moved by `offset`
// periods. Kind 1 and unknown kinds give the zero window (step 1 and 0).
Window Create(const Time& t, int kind, int offset);

// Calendar addition in t's zone (days and months normalised), at the same wall time.
Time AddDate(const Time& t, int years, int months, int days);

}  // namespace hubwarden::timerange
