#pragma once
// The program's one source of "now" and "today". Tests and the bridge driver fix
// it, so every date rule can be checked against a known day.

#include <chrono>
#include <optional>
#include <string>

namespace temdix::clock {

struct LocalTime {
    std::chrono::year_month_day date;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// Local wall-clock time (or the fixed one).
LocalTime now();
std::chrono::year_month_day today();

// Fixes the clock; std::nullopt lets it run again.
void fix(std::optional<LocalTime> t);

// "YYYY-MM-DD" of a calendar date.
std::string iso_date(std::chrono::year_month_day d);
// Reads "YYYY-MM-DD" strictly (four-digit year, two-digit month and day).
std::optional<std::chrono::year_month_day> parse_iso_date(std::string_view s);
// Reads "YYYY-MM-DDTHH:MM:SS".
std::optional<LocalTime> parse_iso_datetime(std::string_view s);

}  // namespace temdix::clock
