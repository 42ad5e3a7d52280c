// Civil-date arithmetic for stamps in nanoseconds since the epoch (UTC, no
// time zone), shared by the native code that cuts tables to a run date.
#pragma once

#include <cstdint>

namespace pv {

inline constexpr std::int64_t kSecondNs = 1000000000LL;
inline constexpr std::int64_t kDaySeconds = 86400LL;
inline constexpr std::int64_t kDayNs = kDaySeconds * kSecondNs;

// Days since 1970-01-01 of a proleptic Gregorian date.
inline std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Midnight of a date in nanoseconds since the epoch.
inline std::int64_t midnight_ns(std::int64_t y, unsigned m, unsigned d) { return days_from_civil(y, m, d) * kDayNs; }

// The rows of a run date: from one dump interval after its midnight through
// the next midnight, both ends included (the first row of the day is stamped at
// the end of its first interval, the last at midnight).
struct DayWindow {
    std::int64_t start = 0, end = 0;
};

inline DayWindow day_window(std::int64_t midnight, std::int64_t interval_ns) {
    return DayWindow{midnight + interval_ns, midnight + kDayNs};
}

}  // namespace pv
