/*
 * Pins the service-deadline logic that turns a vehicle's inspection date, odometer, repair history
 * and per-vehicle interval rows into due items. defaults builds each kind's shop-wide rule from
 * settings text through a lookup callback. dues takes a car, repairs, rows, those rules and an
 * optional day, and answers inspection, oil, timing and brake items followed by the vehicle's own
 * items. The helper tests cover what dues is built from: month arithmetic, number and plural text,
 * the per-kind _compute, and matching repair text to kinds.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "app/core/errors.hpp"
#include "app/core/text.hpp"
#include "app/customers/service.hpp"
#include "support.hpp"

namespace temdix {
namespace {

using namespace std::chrono;

// The fixed today handed to dues and _compute, so their day counts do not depend on the real
// clock.
constexpr year_month_day REF = 2025y / November / 1d;

// The built-in rules: every settings lookup returns its fallback.
Json factory() {
    return service::defaults([](std::string_view, std::string_view fb) { return std::string(fb); });
}

Json repair(std::string day, Json km, std::string title, std::string parts = "") {
    return {{"day", day}, {"km", km}, {"title", title}, {"parts", parts}};
}

// Builds a vehicle row in the shape dues reads; nulls mean unset, and warn_days is set here only
// on stk rows.
Json interval(std::string kind, Json every_km, Json every_months, std::string mode,
              Json last_day = nullptr, Json last_km = nullptr, Json warn = nullptr, int id = 1) {
    return {{"id", id},
            {"car_id", 1},
            {"kind", kind},
            {"name", ""},
            {"mode", mode},
            {"every_km", every_km},
            {"every_months", every_months},
            {"last_day", last_day},
            {"last_km", last_km},
            {"warn_days", warn}};
}

Json car(Json stk_until, Json km) {
    return {{"stk_until", stk_until}, {"km", km}};
}

TEST(ServiceDefaults, SettingsTextBecomesRulePerKind) {
    struct Case {
        std::string stored;
        Json rule;
    };
    // Settings text reads km|months|mode: an empty field is null, a missing mode is both, blanks
    // and a plus sign pass, and fields past the third are ignored. The largest values kept are 99
    // 999 999 km and 1 200 months. Anything larger, negative, grouped or fractional drops the
    // whole rule to the factory one, not only the bad field.
    const std::vector<Case> cases{
        {"", {{"every_km", 15000}, {"every_months", 12}, {"mode", "both"}}},
        {"10000|6|km", {{"every_km", 10000}, {"every_months", 6}, {"mode", "km"}}},
        {"20000", {{"every_km", 20000}, {"every_months", nullptr}, {"mode", "both"}}},
        {"|24|", {{"every_km", nullptr}, {"every_months", 24}, {"mode", "both"}}},
        {" +9000 | 12 |months|extra",
         {{"every_km", 9000}, {"every_months", 12}, {"mode", "months"}}},
        // Unreadable numbers keep the factory rule rather than failing every
        // vehicle screen and the settings page that could repair the value.
        {"15 000|12|both", {{"every_km", 15000}, {"every_months", 12}, {"mode", "both"}}},
        {"10000|1.5|km", {{"every_km", 15000}, {"every_months", 12}, {"mode", "both"}}},
        {"abc", {{"every_km", 15000}, {"every_months", 12}, {"mode", "both"}}},
        // So are numbers no vehicle's own interval could hold.
        {"99999999|1200|km", {{"every_km", 99999999}, {"every_months", 1200}, {"mode", "km"}}},
        {"15000|1201|both", {{"every_km", 15000}, {"every_months", 12}, {"mode", "both"}}},
        {"100000000|12|km", {{"every_km", 15000}, {"every_months", 12}, {"mode", "both"}}},
        {"9223372036854775807|12|both",
         {{"every_km", 15000}, {"every_months", 12}, {"mode", "both"}}},
        {"-15000|12|km", {{"every_km", 15000}, {"every_months", 12}, {"mode", "both"}}},
    };
    for (const auto& c : cases) {
        // Only interval_oil is overridden; the brake check shows that the other kinds keep their
        // factory rules.
        const Json defs = service::defaults([&](std::string_view key, std::string_view fb) {
            return key == "interval_oil" ? c.stored : std::string(fb);
        });
        EXPECT_EQ(defs["oil"], c.rule) << c.stored;
        EXPECT_EQ(defs["brake"],
                  (Json{{"every_km", nullptr}, {"every_months", 24}, {"mode", "months"}}));
    }
    const Json defs = factory();
    // The dump keeps insertion order: kinds as oil, timing, brake, and each rule as km, months,
    // mode.
    EXPECT_EQ(defs.dump(), R"({"oil":{"every_km":15000,"every_months":12,"mode":"both"},)"
                           R"("timing":{"every_km":120000,"every_months":60,"mode":"both"},)"
                           R"("brake":{"every_km":null,"every_months":24,"mode":"months"}})");
}

TEST(ServiceDefaults, ReadsTheStore) {
    test::TempDir dir;
    Database db(dir.path() / "temdix.db");
    // An empty mode field falls back to both.
    db.set_setting("interval_timing", "90000|48|");
    // Unreadable, so brake keeps its factory 24 months.
    db.set_setting("interval_brake", "x|y|z");
    const Json defs = service::defaults(db);
    EXPECT_EQ(defs["timing"], (Json{{"every_km", 90000}, {"every_months", 48}, {"mode", "both"}}));
    EXPECT_EQ(defs["brake"]["every_months"], 24);
}

TEST(ServiceHelpers, AddMonthsClipsTheDay) {
    // The day is clipped to the target month's length. Of the century years, 2000 is a leap year
    // and 2100 is not. Negative counts step back across years.
    const std::vector<std::tuple<year_month_day, int, year_month_day>> cases{
        {2024y / January / 31d, 1, 2024y / February / 29d},
        {2000y / January / 31d, 1, 2000y / February / 29d},
        {2023y / January / 31d, 1, 2023y / February / 28d},
        {2100y / January / 31d, 1, 2100y / February / 28d},
        {2025y / November / 30d, 3, 2026y / February / 28d},
        {2025y / March / 15d, -5, 2024y / October / 15d},
        {2025y / January / 10d, -12, 2024y / January / 10d},
        {2025y / May / 2d, 0, 2025y / May / 2d},
    };
    for (const auto& [from, months, to] : cases)
        EXPECT_EQ(service::add_months(from, months), to) << service::_cz(from) << " " << months;
    // Counts that overflow or leave std::chrono's year range give nullopt: 480 000 months is 40
    // 000 years past the start.
    for (const std::int64_t months : {std::numeric_limits<std::int64_t>::max(),
                                      std::numeric_limits<std::int64_t>::min(),
                                      std::int64_t{12} * 40000})
        EXPECT_EQ(service::add_months(2025y / May / 2d, months), std::nullopt) << months;
}

TEST(ServiceHelpers, LeftTextCountsDaysThenMonths) {
    // Under 60 days the count is in days, with forms for 1, 2 to 4, and 5 or more. From 60 on it
    // is in months, where 76 days still reads 2 and 77 reads 3. Negative days read as expired, and
    // 0 as today.
    const std::vector<std::pair<int, std::string>> cases{
        {-3, "prošlé"},        {0, "dnes"},         {1, "za 1 den"},      {2, "za 2 dny"},
        {4, "za 4 dny"},       {5, "za 5 dní"},     {59, "za 59 dní"},    {60, "za 2 měsíce"},
        {76, "za 2 měsíce"},   {77, "za 3 měsíce"}, {228, "za 8 měsíců"}, {365, "za 12 měsíců"},
        {730, "za 24 měsíců"}, {30, "za 30 dní"},   {45, "za 45 dní"},    {20, "za 20 dní"},
    };
    for (const auto& [days, text] : cases) EXPECT_EQ(service::_left_text(days), text) << days;
}

TEST(ServiceHelpers, NumbersGroupWithPlainBlanks) {
    // Groups of three digits are separated by plain spaces; the minus stays outside the grouping,
    // so -100 gets no blank.
    const std::vector<std::pair<std::int64_t, std::string>> cases{
        {0, "0"},          {999, "999"},        {1000, "1 000"},
        {15000, "15 000"}, {120000, "120 000"}, {1234567, "1 234 567"},
        {-1500, "-1 500"}, {-100, "-100"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(service::_num(n), text);
    // The third form covers 0, negative counts and 22, not only 5 and up.
    EXPECT_EQ(service::_plural(0, "a", "b", "c"), "c");
    EXPECT_EQ(service::_plural(-1, "a", "b", "c"), "c");
    EXPECT_EQ(service::_plural(22, "a", "b", "c"), "c");
}

// The shop's own example: one vehicle with history, one with only an own item.
TEST(ServiceDues, WorkedExample) {
    const Json repairs = Json::array({
        repair("2025-10-20", 111500, "Výměna brzdových destiček"),
        repair("2025-01-10", 100000, "Servis", "motorový olej 5W-30"),
        repair("2023-05-02", 71000, "Výměna brzdové kapaliny"),
    });
    // Items come as stk, oil, timing, brake, with any own rows after them.
    const Json d = service::dues(car("2026-06-14", 112000), repairs, Json::array(), factory(), REF);
    ASSERT_EQ(d.size(), 4u);

    EXPECT_EQ(d[0]["when"], "do 14. 6. 2026");
    EXPECT_EQ(d[0]["left"], "za 7 měsíců");
    // 225 days from REF to the inspection; pct is 1 minus days left over 730, and warn_days
    // defaults to 45.
    EXPECT_EQ(d[0]["days"], 225);
    EXPECT_EQ(d[0]["state"], "ok");
    EXPECT_NEAR(d[0]["pct"].get<double>(), 1 - 225.0 / 730, 1e-9);
    EXPECT_EQ(d[0]["warn_days"], 45);
    EXPECT_EQ(d[0]["stk_until"], "2026-06-14");

    // The oil change is the repair whose parts name oil, not the newer pad repair. 3 000 of 15 000
    // km are left, a share of 0.2. The yearly date is 70 days off, about 0.19 of 365, so the
    // nearer date speaks in left and pct, while when still shows the km target.
    const Json& oil = d[1];
    EXPECT_EQ(oil["last_day"], "2025-01-10");
    EXPECT_EQ(oil["last_km"], 100000);
    EXPECT_EQ(oil["when"], "při 115 000 km");
    EXPECT_EQ(oil["left"], "za 2 měsíce");
    EXPECT_EQ(oil["state"], "ok");
    EXPECT_NEAR(oil["pct"].get<double>(), 1 - 70.0 / 365, 1e-9);
    EXPECT_EQ(oil["rule"], "každých 15 000 km nebo každý rok");
    EXPECT_EQ(oil["own"], false);

    // No repair names the timing, so the item is unknown, with pct 0 and a prompt for the last
    // change.
    EXPECT_EQ(d[2].dump(),
              R"({"kind":"timing","name":"Rozvody","rule":"každých 120 000 km nebo každých 5 let",)"
              R"("own":false,"mode":"both","every_km":120000,"every_months":60,"last_day":"",)"
              R"("last_km":null,"when":"neznámé","left":"zadejte poslední výměnu",)"
              R"("state":"unknown","pct":0})");

    // The fluid change counts as the last brake service. Its two-year deadline is past, so pct
    // stops at 1 and when shows only month and year.
    const Json& brake = d[3];
    EXPECT_EQ(brake["last_day"], "2023-05-02");
    EXPECT_EQ(brake["last_km"], 71000);
    EXPECT_EQ(brake["when"], "do 5. 2025");
    EXPECT_EQ(brake["left"], "prošlé");
    EXPECT_EQ(brake["state"], "over");
    EXPECT_EQ(brake["pct"], 1.0);
    EXPECT_EQ(brake["rule"], "každé 2 roky");

    // An own row with only a month interval and a last day seven days before REF.
    Json own = interval("custom", nullptr, 6, "months", "2025-10-25");
    own["id"] = 7;
    const Json e =
        service::dues(car(nullptr, nullptr), Json::array(), Json::array({own}), factory(), REF);
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0].dump(),
              R"({"kind":"stk","name":"STK","when":"neznámá","left":"doplňte datum","days":null,)"
              R"("state":"unknown","pct":0,"rule":"podle data STK","own":false,"warn_days":45,)"
              R"("stk_until":""})");
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(e[i]["state"], "unknown");
    EXPECT_EQ(e[4]["name"], "Vlastní termín");
    EXPECT_EQ(e[4]["rule"], "každých 6 měsíců, nastaveno pro toto auto");
    EXPECT_EQ(e[4]["when"], "do 4. 2026");
    // Serviced seven days back, so left reads newly done instead of a count.
    EXPECT_EQ(e[4]["left"], "nově hotovo");
    EXPECT_EQ(e[4]["state"], "ok");
    // The span is the 182 days from last day to deadline, 175 of them still ahead.
    EXPECT_NEAR(e[4]["pct"].get<double>(), 1 - 175.0 / 182, 1e-9);
    EXPECT_EQ(e[4]["id"], 7);
    EXPECT_EQ(e[4].back(), 7) << "id comes last";
}

TEST(ServiceDues, InspectionStateByDaysAndWarning) {
    struct Case {
        int ahead;
        Json warn;  // the "stk" row's warn_days; absent row when "none"
        std::string state, left;
        double pct;
    };
    // Inspection is soon from 45 days down to 0 and over below that; pct is 1 minus days over 730,
    // clamped between 0 and 1. An stk row with a positive warn_days widens the soon window, so 60
    // makes 50 days soon, while 0 or null keeps 45.
    const std::vector<Case> cases{
        {45, "none", "soon", "za 45 dní", 1 - 45.0 / 730},
        {46, "none", "ok", "za 46 dní", 1 - 46.0 / 730},
        {0, "none", "soon", "dnes", 1.0},
        {-1, "none", "over", "prošlé", 1.0},
        {730, "none", "ok", "za 24 měsíců", 0.0},
        {900, "none", "ok", "za 30 měsíců", 0.0},
        {46, 0, "ok", "za 46 dní", 1 - 46.0 / 730},
        {46, nullptr, "ok", "za 46 dní", 1 - 46.0 / 730},
        {50, 60, "soon", "za 50 dní", 1 - 50.0 / 730},
    };
    for (const auto& c : cases) {
        const auto date = sys_days(REF) + days(c.ahead);
        Json rows = Json::array();
        // The string none marks a case with no stk row at all.
        if (c.warn != "none")
            rows.push_back(interval("stk", nullptr, nullptr, "both", nullptr, nullptr, c.warn));
        const Json item = service::dues(car(clock::iso_date(year_month_day(date)), nullptr),
                                        Json::array(), rows, factory(), REF)[0];
        EXPECT_EQ(item["days"], c.ahead);
        EXPECT_EQ(item["state"], c.state) << c.ahead << " " << c.warn;
        EXPECT_EQ(item["left"], c.left) << c.ahead;
        EXPECT_NEAR(item["pct"].get<double>(), c.pct, 1e-9) << c.ahead;
    }
    // Without a date the vehicle's own warning period is not consulted.
    const Json rows =
        Json::array({interval("stk", nullptr, nullptr, "both", nullptr, nullptr, 60)});
    EXPECT_EQ(service::dues(car("", nullptr), Json::array(), rows, factory(), REF)[0]["warn_days"],
              45);
}

// Each row: one oil item under a rule, a last service and the odometer.
TEST(ServiceDues, ComputedItemStates) {
    struct Case {
        const char* what;
        Json rule;
        Json last_day, last_km, km_now;
        std::string when, left, state;
        double pct;
    };
    // The cases show the thresholds. With a yearly rule, 30 days left is soon and 31 is ok. With a
    // 10 000 km rule, 1 500 km left is soon, 1 501 is ok, 0 is still soon and one past is over. km
    // mode ignores the date, months mode ignores the mileage, and an unknown mode acts as both. A
    // last service ten days back or in the future reads newly replaced, while state and pct still
    // follow the mileage.
    const auto rule = [](Json km, Json months, Json mode) {
        return Json{{"every_km", km}, {"every_months", months}, {"mode", mode}};
    };
    const auto before = [](int d) {
        return Json(clock::iso_date(year_month_day(sys_days(REF) - days(d))));
    };
    // int64 max: deadlines past it give no target instead of overflowing.
    const std::int64_t BIG = std::numeric_limits<std::int64_t>::max();
    // A 12-month interval started on 1. 12. 2024 ends on 1. 12. 2025, 30 days ahead.
    const std::vector<Case> cases{
        {"30 days left", rule(nullptr, 12, "months"), "2024-12-01", nullptr, nullptr, "do 12. 2025",
         "za 30 dní", "soon", 1 - 30.0 / 365},
        {"31 days left", rule(nullptr, 12, "months"), "2024-12-02", nullptr, nullptr, "do 12. 2025",
         "za 31 dní", "ok", 1 - 31.0 / 365},
        {"1 500 km left", rule(10000, nullptr, "km"), nullptr, 50000, 58500, "při 60 000 km",
         "zbývá 1 500 km", "soon", 0.85},
        {"1 501 km left", rule(10000, nullptr, "km"), nullptr, 50000, 58499, "při 60 000 km",
         "zbývá 1 501 km", "ok", 0.8499},
        {"0 km left", rule(10000, nullptr, "km"), nullptr, 50000, 60000, "při 60 000 km",
         "zbývá 0 km", "soon", 1.0},
        {"1 km past", rule(10000, nullptr, "km"), nullptr, 50000, 60001, "při 60 000 km", "přejeto",
         "over", 1.0},
        {"km mode, odometer unknown", rule(10000, 12, "km"), nullptr, 50000, nullptr,
         "při 60 000 km", "", "ok", 0.0},
        {"months mode, only a mileage", rule(10000, 12, "months"), nullptr, 50000, 90000, "–", "",
         "ok", 0.0},
        {"last mileage 0 counts", rule(10000, nullptr, "km"), nullptr, 0, 4000, "při 10 000 km",
         "zbývá 6 000 km", "ok", 0.4},
        // Both limits: km share left 0.5 > years left 0.25, so the date speaks.
        {"both, date nearer", rule(10000, 12, "both"), "2025-02-01", 50000, 55000, "při 60 000 km",
         "za 3 měsíce", "ok", 1 - 92.0 / 365},
        // km share 0.1 <= years left 0.25: the mileage speaks.
        {"both, km nearer", rule(10000, 12, "both"), "2025-02-01", 50000, 59000, "při 60 000 km",
         "zbývá 1 000 km", "soon", 0.9},
        {"newly done, already past km", rule(1000, 12, "both"), before(10), 50000, 52000,
         "při 51 000 km", "nově vyměněno", "over", 1.0},
        {"last day in the future is new", rule(nullptr, 12, "months"), "2025-11-20", nullptr,
         nullptr, "do 11. 2026", "nově vyměněno", "ok", 0.0},
        {"unknown mode runs both", rule(10000, 12, "weird"), "2025-02-01", 50000, 59000,
         "při 60 000 km", "zbývá 1 000 km", "soon", 0.9},
        // Deadlines past any number or beyond the calendar are never reached.
        {"mileage sum past any number", rule(15000, 12, "km"), nullptr, BIG - 1000, BIG - 1000,
         "–", "", "ok", 0.0},
        {"interval past any number", rule(BIG, 12, "km"), nullptr, 50000, 60000, "–", "", "ok",
         0.0},
        {"months beyond the calendar", rule(nullptr, BIG, "months"), "2024-12-01", nullptr,
         nullptr, "–", "", "ok", 0.0},
    };
    for (const auto& c : cases) {
        // Arguments: kind, name, rule, last day, last km, odometer now, today, and whether the
        // rule is the vehicle's own.
        const Json item = service::_compute("oil", "Výměna oleje", c.rule, c.last_day, c.last_km,
                                            c.km_now, REF, false);
        EXPECT_EQ(item["when"], c.when) << c.what;
        EXPECT_EQ(item["left"], c.left) << c.what;
        EXPECT_EQ(item["state"], c.state) << c.what;
        EXPECT_NEAR(item["pct"].get<double>(), c.pct, 1e-9) << c.what;
    }
    // An unknown mode is echoed as given, though it runs as both.
    EXPECT_EQ(service::_compute("oil", "x", rule(10000, 12, "weird"), "2025-02-01", nullptr,
                                nullptr, REF, false)["mode"],
              "weird");
}

TEST(ServiceDues, RuleTexts) {
    struct Case {
        Json km, months, mode;
        bool own;
        std::string text;
    };
    // Rule text names km unless the mode is months, and months unless it is km, joined with or; a
    // null or empty mode acts as both. Whole years are named in years, one month as every month,
    // and zero or null intervals as no interval. An own rule adds a suffix.
    const std::vector<Case> cases{
        {15000, 12, "both", false, "každých 15 000 km nebo každý rok"},
        {120000, 60, "both", false, "každých 120 000 km nebo každých 5 let"},
        {nullptr, 24, "months", false, "každé 2 roky"},
        {nullptr, 48, nullptr, false, "každé 4 roky"},
        {nullptr, 1, "", false, "každý měsíc"},
        {nullptr, 3, "", false, "každé 3 měsíce"},
        {nullptr, 18, "", false, "každých 18 měsíců"},
        {10000, 6, "km", false, "každých 10 000 km"},
        {12000, nullptr, "both", true, "každých 12 000 km, nastaveno pro toto auto"},
        {0, 0, "both", false, "bez intervalu"},
        {nullptr, nullptr, "both", true, "bez intervalu, nastaveno pro toto auto"},
    };
    for (const auto& c : cases) {
        const Json rule{{"every_km", c.km}, {"every_months", c.months}, {"mode", c.mode}};
        EXPECT_EQ(
            service::_compute("oil", "x", rule, "2025-01-01", nullptr, nullptr, REF, c.own)["rule"],
            c.text);
    }
}

TEST(ServiceDues, VehicleRowsAndHistoryDecideTheLastService) {
    const Json defs = factory();
    const auto oil = [&](const Json& repairs, const Json& rows) {
        // Index 1 is oil, since inspection comes first.
        return service::dues(car(nullptr, 20000), repairs, rows, defs, REF)[1];
    };
    const Json history = Json::array({repair("2025-03-01", 9000, "Olej")});

    // A row that records only the last service: shop rule, the row's date.
    Json item =
        oil(history, Json::array({interval("oil", nullptr, nullptr, "both", "2025-06-01")}));
    // A row with no interval of its own is no own rule: it gets the factory text and own false,
    // but keeps its date.
    EXPECT_EQ(item["own"], false);
    EXPECT_EQ(item["rule"], "každých 15 000 km nebo každý rok");
    EXPECT_EQ(item["last_day"], "2025-06-01");
    EXPECT_EQ(item["last_km"], nullptr);

    // An own km interval with no months: no date deadline; history gives the last service.
    item = oil(history, Json::array({interval("oil", 12000, nullptr, "both")}));
    EXPECT_EQ(item["own"], true);
    EXPECT_EQ(item["rule"], "každých 12 000 km, nastaveno pro toto auto");
    EXPECT_EQ(item["last_day"], "2025-03-01");
    // 9 000 km from the history plus the row's 12 000.
    EXPECT_EQ(item["when"], "při 21 000 km");

    // last_km 0 without a day says nothing; the history decides.
    item = oil(history, Json::array({interval("oil", nullptr, nullptr, "both", nullptr, 0)}));
    EXPECT_EQ(item["last_day"], "2025-03-01");
    EXPECT_EQ(item["last_km"], 9000);

    // Only the first row of a kind counts.
    item = oil(history, Json::array({interval("oil", nullptr, nullptr, "both", "2025-06-01"),
                                     interval("oil", nullptr, nullptr, "both", "2025-07-01")}));
    EXPECT_EQ(item["last_day"], "2025-06-01");
}

TEST(ServiceDues, RepairTextMatching) {
    // Finds the kind by key in KINDS and asks it for the last service; an unknown key throws.
    const auto last = [](std::string_view kind, const Json& repairs) {
        for (const auto& k : service::KINDS)
            if (k.key == kind) return service::_last_from_repairs(k, repairs);
        throw std::logic_error("no kind");
    };
    // Same day: the earlier in the list wins, whatever the list's day order.
    auto l =
        last("oil", Json::array({repair("2025-01-01", 1, "olej"), repair("2025-05-05", 2, "olej"),
                                 repair("2025-05-05", 3, "olej")}));
    // The two repairs on the later day tie; the first of them in the list, km 2, wins.
    EXPECT_EQ(l.km, 2);
    // Capitals still match; the stem matches inside longer words and in parts.
    l = last("oil", Json::array({repair("2025-01-01", 5, "VÝMĚNA OLEJE")}));
    EXPECT_EQ(l.day, "2025-01-01");
    l = last("timing", Json::array({repair("2025-01-01", 6, "Servis", "sada rozvodů")}));
    EXPECT_EQ(l.km, 6);
    // Brake pads name the brakes but not the fluid.
    l = last("brake", Json::array({repair("2025-10-01", 7, "Brzdové destičky"),
                                   repair("2024-01-01", 8, "Brzdová kapalina DOT4")}));
    EXPECT_EQ(l.km, 8);
    l = last("brake", Json::array({repair("2025-10-01", 7, "Brzdové destičky")}));
    // No match leaves both day and km null.
    EXPECT_EQ(l.day, nullptr);
    EXPECT_EQ(l.km, nullptr);
}

// The kinds a repair names are read without lower-casing its whole text;
// they must be the ones Unicode lower-casing of title, blank and parts finds.
TEST(ServiceDues, KindsNamedAsLowerCasingFindsThem) {
    const std::vector<std::pair<std::string, std::string>> texts{
        {"Výměna oleje", ""},
        {"VÝMĚNA OLEJE A FILTRU", "Castrol 5W-30"},
        {"Servis", "sada ROZVODŮ"},
        {"Brzdová kapalina DOT4", ""},
        {"BRZDOVÉ destičky", "přední"},
        {"brzdov", "kapalin"},                       // one stem each side of the blank
        {"Brzdová \u212Aapalina", ""},              // Kelvin sign lowers to k
        {"BRZDOVÁ KAPAL\u0130NA", ""},              // İ lowers to i and a dot
        {"\u0130OLEJ", ""},
        {"ol\xFF" "ej", "ro\xC3zvod"},            // bytes that are not UTF-8
        {"\xC4olej", "\xE2\x84rozvod"},           // cut sequences before letters
        {"OL\xC3\x89J", "ΟΛΕΪ olej"},             // É, Greek capitals
        {"", ""},
    };
    for (const auto& [title, parts] : texts) {
        // The expectation comes from text::lower on the joined text, so each case is judged
        // against full lower-casing.
        const std::string hay = text::lower(title + " " + parts);
        unsigned expected = 0;
        for (std::size_t i = 0; i < service::KINDS.size(); ++i) {
            const auto& k = service::KINDS[i];
            const auto has = [&](std::string_view stem) {
                return hay.find(stem) != std::string::npos;
            };
            // A kind counts when any of its words and all of its need stems occur; its index in
            // KINDS gives the bit.
            if (std::any_of(k.words.begin(), k.words.end(), has) &&
                std::all_of(k.need.begin(), k.need.end(), has))
                expected |= 1u << i;
        }
        EXPECT_EQ(service::kinds_named(title, parts), expected) << title << " | " << parts;
    }
    EXPECT_EQ(service::kinds_named("Brzdová \u212Aapalina", ""), 1u << 2);
    EXPECT_EQ(service::kinds_named("BRZDOVÁ KAPAL\u0130NA", ""), 0u);
}

TEST(ServiceDues, OwnDeadlinesFollowTheBuiltInOnes) {
    Json a = interval("custom", nullptr, nullptr, "both", "2025-01-01", nullptr, nullptr, 4);
    Json b = interval("custom", 5000, nullptr, "km", nullptr, 1000, nullptr, 3);
    b["name"] = "Filtr pevných částic";
    // The weird row has an unknown kind and gives no item, and the stk row adds no item of its
    // own. Custom rows follow the four built-in items in row order, not id order.
    const Json rows =
        Json::array({a, interval("weird", 1, 1, "both"), b,
                     interval("stk", nullptr, nullptr, "both", nullptr, nullptr, 10)});
    const Json d = service::dues(car(nullptr, 3000), Json::array(), rows, factory(), REF);
    ASSERT_EQ(d.size(), 6u);
    std::vector<std::string> kinds;
    for (const auto& i : d) kinds.push_back(i["kind"]);
    EXPECT_EQ(kinds,
              (std::vector<std::string>{"stk", "oil", "timing", "brake", "custom", "custom"}));
    // A custom row without a name gets the default name.
    EXPECT_EQ(d[4]["name"], "Vlastní termín");
    EXPECT_EQ(d[4]["rule"], "bez intervalu, nastaveno pro toto auto");
    EXPECT_EQ(d[4]["when"], "–");
    EXPECT_EQ(d[4]["id"], 4);
    EXPECT_EQ(d[5]["name"], "Filtr pevných částic");
    // Last at 1 000 km plus 5 000 gives 6 000, with the odometer at 3 000.
    EXPECT_EQ(d[5]["left"], "zbývá 3 000 km");
    EXPECT_EQ(d[5]["id"], 3);
}

TEST(ServiceDues, TodayComesFromTheClock) {
    test::FixedClock fixed("2026-03-01T08:00:00");
    // With no day passed, dues reads today from the clock, frozen here one day before the
    // inspection.
    const Json d =
        service::dues(car("2026-03-02", nullptr), Json::array(), Json::array(), factory());
    EXPECT_EQ(d[0]["days"], 1);
    EXPECT_EQ(d[0]["left"], "za 1 den");
}

TEST(ServiceDues, DateThatIsNotIsoFails) {
    // Dates must be ISO: a day-first date on the car or in a row's last_day throws ValueError
    // rather than being skipped.
    EXPECT_THROW(
        service::dues(car("14.6.2026", nullptr), Json::array(), Json::array(), factory(), REF),
        ValueError);
    const Json rows = Json::array({interval("oil", nullptr, nullptr, "both", "1. 1. 2025")});
    EXPECT_THROW(service::dues(car(nullptr, nullptr), Json::array(), rows, factory(), REF),
                 ValueError);
}

}  // namespace
}  // namespace temdix
