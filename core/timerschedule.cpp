// Timer schedules.
#include "core/timerschedule.h"

#include <ctime>

// Computes when a timer fires first and when it fires again, and renders such a time as text.
// Plain intervals are added in seconds by calcTimerPop, while start hours and aligned minutes are
// set as fields of a local calendar time that toTime turns back into seconds. No state is kept
// between calls; results depend on the arguments and the local time zone.
int alignmentMinutes(int interval) {
  switch (interval) {
    case 300:
      return 5;
    case 600:
      return 10;
    case 900:
      return 15;
    case 1800:
      return 30;
    case 3600:
      return 60;
    default:
      return 0;
  }
}

// A pop equal to now still moves on by one interval. With pop 100, interval 30 and now 170, steps
// is 70 / 30 + 1 = 3 and the result is 190.
int64_t calcTimerPop(int64_t pop, int interval, int64_t now) {
  if (interval <= 0 || pop == kTimerNever || pop > now) return pop;
  // The number of whole intervals that lead past now, without a loop.
  int64_t steps = (now - pop) / interval + 1;
  return pop + steps * interval;
}

namespace {
// Local calendar conversion; the daylight-saving state is the calendar's to decide.
bool toTime(struct tm* local, int64_t* out) {
  local->tm_isdst = -1;
  // mktime normalizes fields out of range, so callers may pass minute 60 or a day past the end of
  // the month.
  time_t t = mktime(local);
  if (t == static_cast<time_t>(-1)) return false;
  *out = t;
  return true;
}
}  // namespace

int64_t calcStartTime(const TimerSchedule& s, int64_t now, bool* ok) {
  *ok = true;
  int step = alignmentMinutes(s.interval);
  if (step == 0 && s.startHour < 0) return now;
  auto t = static_cast<time_t>(now);
  struct tm local;
  if (!localtime_r(&t, &local)) {
    *ok = false;
    return now;
  }
  local.tm_sec = 0;
  // An aligned minute moves on as well: with step 5, both 10:55 and 10:58 give minute 60, which
  // becomes 11:00.
  if (step != 0) local.tm_min = ((local.tm_min + step) / step) * step;  // may be 60
  if (s.startHour >= 0) {
    if (s.startHour <= local.tm_hour) local.tm_mday += 1;
    local.tm_min = 0;
    local.tm_hour = s.startHour;
  }
  int64_t pop = now;
  if (!toTime(&local, &pop)) {
    *ok = false;
    return now;
  }
  return pop;
}

int64_t calcFirstStartTime(const TimerSchedule& s, int64_t now, bool* ok) {
  *ok = true;
  if ((s.options & 0x20000000u) || s.startHour >= 0) return calcStartTime(s, now, ok);
  if (s.options & 0x10000000u) return now;
  // With pop equal to now this is one interval from now, or now itself when the interval is not
  // positive.
  return calcTimerPop(now, s.interval, now);
}

int64_t calcRearmTime(const TimerSchedule& s, int64_t previousPop, int64_t now) {
  const int64_t day = 86400;
  if (s.startHour >= 0 && (s.interval <= 0 || s.interval % day == 0)) {
    int days = s.interval <= 0 ? 1 : static_cast<int>(s.interval / day);
    auto t = static_cast<time_t>(previousPop);
    struct tm base;
    if (localtime_r(&t, &base)) {
      // Whole periods already missed are skipped at once.
      int64_t behind = now > previousPop ? (now - previousPop) / (day * days) : 0;
      // The estimate counts days of 86400 seconds, but a calendar day can last 23 or 25 hours, so
      // three periods are tried and the first past now wins. A daily timer 2.5 days late has
      // behind 2 and starts with day 3.
      for (int64_t k = behind + 1; k < behind + 4; ++k) {
        struct tm next = base;
        next.tm_mday += static_cast<int>(k * days);
        next.tm_hour = s.startHour;
        next.tm_min = 0;
        next.tm_sec = 0;
        int64_t pop;
        if (toTime(&next, &pop) && pop > now) return pop;
      }
    }
  }
  if (s.interval <= 0) return now + day;  // a start hour the calendar could not place
  return calcTimerPop(previousPop, s.interval, now);
}

std::string timerTimeText(int64_t pop) {
  if (pop == kTimerNever) return "never";
  auto t = static_cast<time_t>(pop);
  struct tm local;
  char text[64];
  if (!localtime_r(&t, &local) || std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", &local) == 0)
    return std::to_string(pop);
  return text;
}
