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

// Days in month m (1..12) of year y of the proleptic Gregorian calendar.
inline unsigned days_in_month(std::int64_t y, unsigned m) {
    if (m == 2) return (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) ? 29 : 28;
    return (m == 4 || m == 6 || m == 9 || m == 11) ? 30 : 31;
}

// The rows of a run date: from one dump interval after its midnight through
// the next midnight, both ends included (the first row of the day is stamped at
// the end of its first interval, the last at midnight).
struct DayWindow {
    std::int64_t start = 0, end = 0;
};

inline DayWindow day_window(std::int64_t midnight, std::int64_t interval_ns) {
    return DayWindow{midnight + interval_ns, midnight + kDayNs};
}

// The proleptic Gregorian date of a day number (days since 1970-01-01).
inline void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

}  // namespace pv
