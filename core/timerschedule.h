// Timer schedules: first pops, re-arms and the display line. Times are seconds of the
// SVC1_GetTime clock, converted to the local calendar where whole minutes or hours count.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

// Pop time of a suspended timer.
constexpr int64_t kTimerNever = std::numeric_limits<int64_t>::max();

struct TimerSchedule {
  int interval;       // seconds
  int16_t startHour;  // 0..23, or -1
  uint32_t options;
};

// Alignment step in minutes for an interval (300 -> 5, 600 -> 10, 900 -> 15, 1800 -> 30,
// 3600 -> 60), else 0.
int alignmentMinutes(int interval);

// Next multiple of the interval after `now`, counted from `pop` (pop itself when later).
int64_t calcTimerPop(int64_t pop, int interval, int64_t now);

// Clock start: the next aligned minute strictly after now's minute, or the next start
// hour (tomorrow when it is not later today), on the local calendar; now itself when
// neither applies. *ok is false when the calendar conversion failed (now is returned).
int64_t calcStartTime(const TimerSchedule& s, int64_t now, bool* ok);

// First pop of a new or resumed timer.
int64_t calcFirstStartTime(const TimerSchedule& s, int64_t now, bool* ok);

// Pop after a firing of a periodic timer. Start-hour timers whose interval is whole days
// (or not positive: daily) are placed on the calendar again, so a daylight-saving change
// does not shift them; others advance by the interval, keeping their phase.
int64_t calcRearmTime(const TimerSchedule& s, int64_t previousPop, int64_t now);

// Local time text of a pop ("never" for kTimerNever).
std::string timerTimeText(int64_t pop);
