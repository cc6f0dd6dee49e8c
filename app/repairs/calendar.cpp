/*
 * Works out the appointment calendar's weeks with std::chrono. monday_of gives the Monday that
 * starts a week. iso_week numbers that week from its Thursday. week_label and week_days take that
 * Monday to build the heading and the seven JSON day headers. Month and weekday names are read
 * from api::MONTHS and api::DAYS, indexed from zero.
 */
#include "app/repairs/calendar.hpp"

#include "app/shell/api.hpp"
#include "app/core/clock.hpp"
#include "app/core/text.hpp"

namespace temdix::calendar {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

unsigned day_number(Date d) {
    return static_cast<unsigned>(d.day());
}
unsigned month_number(Date d) {
    return static_cast<unsigned>(d.month());
}
std::string_view month_name(Date d) {
    // Month 1 (January) reads entry 0.
    return api::MONTHS[month_number(d) - 1];
}

// "pondělí" -> "Pondělí": the weekday as a column heading.
std::string capitalised(std::string_view name) {
    const std::string first = text::cut(name, 1);
    // The rest of the name starts at first.size(), the byte length of the piece that cut returned.
    return text::upper(first) + std::string(name.substr(first.size()));
}

}  // namespace

Date monday_of(Date d) {
    const sys_days day{d};
    // iso_encoding runs from Monday = 1 to Sunday = 7, so a Sunday steps back 6 days.
    const unsigned from_monday = std::chrono::weekday{day}.iso_encoding() - 1;
    return Date{day - days{from_monday}};
}

unsigned iso_week(Date d) {
    // The week belongs to the year of its Thursday; counting Thursdays from
    // that year's first one gives the number.
    const sys_days thursday = sys_days{monday_of(d)} + days{3};
    const std::chrono::year year = Date{thursday}.year();
    const sys_days first_day{year / std::chrono::January / 1};
    // Monday 5 Jan 2026 has Thursday 8 Jan, which is 7 days after 1 Jan, so 7 / 7 + 1 = 2.
    return static_cast<unsigned>((thursday - first_day).count() / 7 + 1);
}

std::string week_label(Date monday) {
    const Date sunday{sys_days{monday} + days{6}};
    std::string label = "Týden " + std::to_string(iso_week(monday)) + ", " +
                        std::to_string(day_number(monday)) + ". ";
    // A week from 29 Dec to 4 Jan names Monday's month too.
    if (monday.month() != sunday.month() || monday.year() != sunday.year()) {
        label += month_name(monday);
        label += " ";
    }
    label.append("– ").append(std::to_string(day_number(sunday))).append(". ");
    label += month_name(sunday);
    label.append(" ").append(std::to_string(static_cast<int>(sunday.year())));
    return label;
}

Json week_days(Date monday, Date today) {
    Json out = Json::array();
    const sys_days first{monday};
    const sys_days now{today};
    for (unsigned i = 0; i < 7; ++i) {
        const sys_days day = first + days{i};
        const Date date{day};
        // DAYS is read Monday first, in step with the days added to first.
        const std::string name = capitalised(api::DAYS[i]);
        Json d = Json::object();
        d["iso"] = clock::iso_date(date);
        d["name"] = name;
        d["short"] = text::cut(name, 2);
        d["date"] =
            std::to_string(day_number(date)) + ". " + std::to_string(month_number(date)) + ".";
        d["today"] = day == now;
        // The comparison is by whole days, so today is not past.
        d["past"] = day < now;
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace temdix::calendar
