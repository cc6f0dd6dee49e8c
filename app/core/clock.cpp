/*
 * Supplies the current local time from the system clock unless a test has fixed it, and turns
 * calendar dates into ISO text and back. The fixed value is a mutex-guarded optional shared by now
 * and fix, so a value fixed on one thread is what the next now on any thread returns, and today
 * follows it because it goes through now. The parsers check the shape first, then the digits, then
 * whether the date exists, and they answer std::nullopt on any failure rather than throwing.
 */
#include "app/core/clock.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace temdix::clock {
namespace {

std::mutex fixed_mutex;
std::optional<LocalTime> fixed;

// True only for a non-empty run of ASCII digits, so number never meets a sign, a blank or an empty
// field.
bool digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return !s.empty();
}

// Relies on digits having passed; with at most four digits the value stays far inside int.
int number(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

}  // namespace

LocalTime now() {
    {
        std::lock_guard lock(fixed_mutex);
        // The lock ends with this block, so reading the system clock below happens outside it.
        if (fixed) return *fixed;
    }
    const auto tp = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(tp);
    std::tm tm{};
    localtime_r(&t, &tm);
    // The milliseconds come from the same time point as the seconds, so the two agree:
    // 1700000000123 ms since the epoch gives 123.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count() % 1000;
    // tm_year counts from 1900 and tm_mon from 0, so the values 124 and 0 become the year 2024,
    // January.
    return LocalTime{std::chrono::year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, static_cast<int>(ms)};
}

std::chrono::year_month_day today() { return now().date; }

void fix(std::optional<LocalTime> t) {
    std::lock_guard lock(fixed_mutex);
    fixed = t;
}

std::string iso_date(std::chrono::year_month_day d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()),
                  static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
    return buf;
}

std::optional<std::chrono::year_month_day> parse_iso_date(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    const auto y = s.substr(0, 4), m = s.substr(5, 2), d = s.substr(8, 2);
    if (!digits(y) || !digits(m) || !digits(d)) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year{number(y)},
                                          std::chrono::month{static_cast<unsigned>(number(m))},
                                          std::chrono::day{static_cast<unsigned>(number(d))}};
    // "2024-02-30" passes the shape and digit checks, but ok() refuses February 30; "0000-01-01"
    // is refused by the year test.
    if (!ymd.ok() || number(y) < 1) return std::nullopt;
    return ymd;
}

std::optional<LocalTime> parse_iso_datetime(std::string_view s) {
    // Twenty-four-hour time with no zone and no fraction; the millisecond is always 0.
    // "2024-05-01T23:59:59" is read, "2024-05-01T24:00:00" fails at the hour test.
    if (s.size() != 19 || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
    auto date = parse_iso_date(s.substr(0, 10));
    const auto h = s.substr(11, 2), mi = s.substr(14, 2), se = s.substr(17, 2);
    if (!date || !digits(h) || !digits(mi) || !digits(se)) return std::nullopt;
    const int hour = number(h), minute = number(mi), second = number(se);
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return LocalTime{*date, hour, minute, second, 0};
}

}  // namespace temdix::clock
