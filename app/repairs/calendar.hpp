#pragma once
// Week arithmetic of the appointment calendar: which Monday a day belongs to,
// the ISO week number, the week's heading and its seven day headers.

#include <chrono>
#include <string>

#include "app/core/json.hpp"

namespace temdix::calendar {

using Date = std::chrono::year_month_day;

// The Monday on or before d.
Date monday_of(Date d);
// ISO 8601 week number of d (1 to 53): weeks start on Monday, and week 1 is the
// one holding the year's first Thursday.
unsigned iso_week(Date d);
// "Týden 2, 5. – 11. ledna 2026", or with both month names when the week spans
// two months; only Sunday's year is shown.
std::string week_label(Date monday);
// Seven day objects, Monday first: iso, name, short, date, today, past.
Json week_days(Date monday, Date today);

}  // namespace temdix::calendar
