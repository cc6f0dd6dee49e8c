// The page's start screen: today's work per column, inspections due soon, the
// customers opened last and the invoice overview, read afresh on every call.

#include <chrono>
#include <string>

#include "app/core/clock.hpp"
#include "app/core/text.hpp"
#include "app/shell/api.hpp"

namespace temdix {
namespace {

using std::chrono::sys_days;

// Inspections this many days ahead are on the board, overdue ones always.
constexpr std::int64_t STK_WINDOW = 60;

std::string text_or_blank(const Json& v) {
    return v.is_string() ? v.get<std::string>() : std::string();
}

// An appointment as a column shows it.
Json column_item(const Json& a) {
    return {{"id", a["id"]},         {"start", a["start_min"]},
            {"end", a["end_min"]},   {"who", a["who"]},
            {"car", a["car"]},       {"work", a["work"]},
            {"status", a["status"]}, {"customer_id", a["customer_id"]}};
}

Json columns(Database& db, const std::string& today) {
    const Json mechanics = db.mechanics();
    const Json appointments = db.appointments_on(today);
    Json out = Json::array();
    for (const auto& m : mechanics) {
        Json items = Json::array();
        for (const auto& a : appointments)
            if (a["mechanic_id"] == m["id"]) items.push_back(column_item(a));
        out.push_back({{"id", m["id"]}, {"name", m["name"]}, {"items", std::move(items)}});
    }
    return out;
}

Json inspections(Database& db, std::chrono::year_month_day today) {
    Json out = Json::array();
    for (const auto& r : db.stk_soon(clock::iso_date(today), STK_WINDOW)) {
        // One vehicle with a broken date must not take the whole board down.
        const auto due = clock::parse_iso_date(text_or_blank(r["stk_until"]));
        if (!due) continue;
        const std::string make = text_or_blank(r["make"]);
        out.push_back({{"car_id", r["car_id"]},
                       {"customer_id", r["customer_id"]},
                       {"spz", r["spz"]},
                       {"car", text::trim(make + " " + text_or_blank(r["model"]))},
                       {"make", r["make"]},
                       {"name", r["name"]},
                       {"phone", r["phone"]},
                       {"left", (sys_days(*due) - sys_days(today)).count()},
                       {"date", std::to_string(static_cast<unsigned>(due->day())) + ". " +
                                    std::to_string(static_cast<unsigned>(due->month())) + "."}});
    }
    return out;
}

// The figures of the current month, named as the board says it ("v lednu").
Json overview(Database& db, const std::string& today, unsigned month) {
    Json out = db.invoices_overview(today.substr(0, 7), today);
    out["month"] = api::MONTHS_IN[month - 1];
    return out;
}

}  // namespace

Json Api::home() {
    const auto today = clock::today();
    const std::string iso = clock::iso_date(today);
    const unsigned month = static_cast<unsigned>(today.month());
    const unsigned weekday = std::chrono::weekday(sys_days(today)).iso_encoding();  // Monday 1
    return {{"title", "Dnes v dílně, " + std::string(api::DAYS[weekday - 1]) + " " +
                          std::to_string(static_cast<unsigned>(today.day())) + ". " +
                          std::string(api::MONTHS[month - 1])},
            {"mechanics", columns(_db, iso)},
            {"stk", inspections(_db, today)},
            {"recent", _db.recent_customers(3)},
            {"showOverview", _db.get_setting("home_overview", "0") == "1"},
            {"overview", overview(_db, iso, month)}};
}

bool Api::set_home_overview(bool on) {
    _db.set_setting("home_overview", on ? "1" : "0");
    return true;
}

void register_home_methods(bridge::Registry<Api>& r) {
    r.add("home", &Api::home, {});
    r.add("set_home_overview", &Api::set_home_overview, {"on"});
}

}  // namespace temdix
