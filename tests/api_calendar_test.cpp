/*
 * Checks the calendar in two layers: the pure week arithmetic (Monday of a week, ISO week number,
 * Czech week label, day headers), then the Api's appointment calls against a store. The store
 * tests run in a fixed shop on Wednesday 7 January 2026. They cover the week view, the order in
 * which saves are refused, how saved records are cleaned, what references name at save time, edits
 * of deleted appointments, status changes and clash checks. The last test makes the same calls
 * through the bridge driver as separate JSON lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/shell/api.hpp"

#include "app/repairs/calendar.hpp"
#include "app/core/clock.hpp"
#include "support.hpp"

namespace temdix {
namespace {

// Dereferences the parsed day without a check, so it is only for ISO texts the test knows are
// valid.
calendar::Date date(std::string_view iso) {
    return *clock::parse_iso_date(iso);
}

// monday_of steps back to the Monday of the given day's week, and the label names that week's ISO
// number and both ends. The month is written on the start only when the week crosses a month, and
// the year appears once. Example: Sunday 2026-01-04 gives Monday 2025-12-29; that week holds
// Thursday 1 January 2026, so it is week 1, and the label carries 2026.
TEST(WeekArithmetic, LabelsAcrossMonthAndYearEnds) {
    struct Case {
        const char* any_day;
        const char* monday;
        const char* label;
    };
    const Case cases[] = {
        {"2026-01-07", "2026-01-05", "Týden 2, 5. – 11. ledna 2026"},
        {"2026-01-04", "2025-12-29", "Týden 1, 29. prosince – 4. ledna 2026"},
        {"2027-01-01", "2026-12-28", "Týden 53, 28. prosince – 3. ledna 2027"},
        {"2026-03-01", "2026-02-23", "Týden 9, 23. února – 1. března 2026"},
        {"2026-01-26", "2026-01-26", "Týden 5, 26. ledna – 1. února 2026"},
    };
    for (const auto& c : cases) {
        const auto monday = calendar::monday_of(date(c.any_day));
        EXPECT_EQ(clock::iso_date(monday), c.monday) << c.any_day;
        EXPECT_EQ(calendar::week_label(monday), c.label) << c.any_day;
    }
}

// The week number follows the week's Thursday. Sunday 2021-01-03 shares its week with Thursday
// 2020-12-31, so week 53. Monday 2024-12-30 shares it with Thursday 2025-01-02, so week 1.
TEST(WeekArithmetic, IsoWeekAtYearEdges) {
    const std::pair<const char*, unsigned> cases[] = {
        {"2021-01-03", 53},  // a Sunday still in the last week of 2020
        {"2021-01-04", 1},  {"2024-12-30", 1},  {"2020-12-31", 53},
        {"2026-12-31", 53}, {"2025-12-28", 52},
    };
    for (const auto& [day, week] : cases) EXPECT_EQ(calendar::iso_week(date(day)), week) << day;
}

// week_days(monday, today) gives seven headers. "today" marks the day equal to the second argument
// and "past" every earlier day. A today before the week marks nothing, and a today after the week
// (the next Monday) marks all seven as past.
TEST(WeekArithmetic, DayHeadersMarkTodayAndThePast) {
    const auto days = calendar::week_days(date("2026-01-05"), date("2026-01-07"));
    ASSERT_EQ(days.size(), 7u);
    EXPECT_EQ(days[0], (Json{{"iso", "2026-01-05"},
                             {"name", "Pondělí"},
                             {"short", "Po"},
                             {"date", "5. 1."},
                             {"today", false},
                             {"past", true}}));
    std::string shorts;
    for (const auto& d : days) shorts += d["short"].get<std::string>() + " ";
    EXPECT_EQ(shorts, "Po Út St Čt Pá So Ne ");
    EXPECT_EQ(days[3]["name"], "Čtvrtek");
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(days[i]["today"], i == 2) << i;
        EXPECT_EQ(days[i]["past"], i < 2) << i;
    }
    for (const auto& d : calendar::week_days(date("2026-01-05"), date("2025-06-01")))
        EXPECT_FALSE(d["past"].get<bool>() || d["today"].get<bool>());
    for (const auto& d : calendar::week_days(date("2026-01-05"), date("2026-01-12")))
        EXPECT_TRUE(d["past"].get<bool>());
}

// A shop on Wednesday 7 January 2026 with two mechanics (Karel hidden later),
// one customer and its car.
class CalendarPage : public test::StoreTest {
  protected:
    // clock_ is declared before api, so the fixed clock is in place before the Api is built. Karel
    // gets position 0 and Petr position 1. With SQLite row ids from an empty store, Petr is id 1,
    // which the bridge test relies on.
    CalendarPage() : clock_("2026-01-07T09:00:00"), api(*db) {
        const std::string now = db::now_iso();
        petr = db->run("INSERT INTO mechanics(name, position, color) VALUES('Petr', 1, '#111')");
        karel = db->run("INSERT INTO mechanics(name, position, color) VALUES('Karel', 0, '#222')");
        customer = db->run(
            "INSERT INTO customers(name, phone, created_at) VALUES('Jana Malá', '', ?)", {now});
        car = db->run(
            "INSERT INTO cars(customer_id, make, model, spz, created_at) VALUES(?, '', '', '1AB "
            "2345', ?)",
            {customer, now});
    }
    // Saves a new appointment (nullptr as the id) under the typed name "Jan Novák", fails the test
    // unless the save succeeds, and returns the new id.
    Json appointment(Json mechanic_id, int start, int end, const char* day = "2026-01-07") {
        const Json saved = api.save_appointment({{"mechanic_id", mechanic_id},
                                                 {"day", day},
                                                 {"start_min", start},
                                                 {"end_min", end},
                                                 {"name", "Jan Novák"}},
                                                nullptr);
        EXPECT_EQ(saved["ok"], true);
        return saved["id"];
    }
    // The raw row as the store holds it, so tests can see nulls and the cleaned texts that the
    // week view would hide.
    Json stored(const Json& id) { return db->one("SELECT * FROM appointments WHERE id = ?", {id}); }

    test::FixedClock clock_;
    Api api;
    std::int64_t petr = 0, karel = 0, customer = 0, car = 0;
};

// The linked record shows the customer's name and empty phone instead of the typed phone, and the
// car's SPZ. A start given as the text "600" and a car id given as text are both accepted. The
// next week's booking is left out. The view's column list holds only Karel, because Petr is made
// inactive, yet Petr's Sunday booking still appears.
TEST_F(CalendarPage, WeekShowsColumnsAndPrefersLinkedRecords) {
    const Json typed = api.save_appointment({{"day", "2026-01-09"},
                                             {"start_min", 480},
                                             {"end_min", 540},
                                             {"name", " Jan Novák "},
                                             {"phone", "603 111 222"},
                                             {"car_text", "Fabia"},
                                             {"work", "Olej"}},
                                            nullptr)["id"];
    const Json linked = api.save_appointment({{"mechanic_id", karel},
                                              {"day", "2026-01-05"},
                                              {"start_min", "600"},
                                              {"end_min", 660},
                                              {"customer_id", customer},
                                              {"car_id", std::to_string(car)},
                                              {"phone", "603 999 999"},
                                              {"car_text", "Octavia"},
                                              {"status", "done"}},
                                             nullptr)["id"];
    appointment(petr, 480, 540, "2026-01-12");  // next week
    db->run("UPDATE mechanics SET active = 0 WHERE id = ?", {petr});
    appointment(petr, 420, 450, "2026-01-11");

    // No day and an empty day both fall back to today from the fixed clock; Sunday the 11th lies
    // in the same week. A day that is not ISO throws instead of falling back.
    for (const Json& arg : {Json(nullptr), Json(""), Json("2026-01-11")}) {
        const Json w = api.week(arg);
        EXPECT_EQ(w["monday"], "2026-01-05");
        EXPECT_EQ(w["label"], "Týden 2, 5. – 11. ledna 2026");
        EXPECT_EQ(w["days"][2]["today"], true);
        EXPECT_EQ(w["mechanics"], (Json{{{"id", karel}, {"name", "Karel"}, {"color", "#222"}}}));
        ASSERT_EQ(w["items"].size(), 3u);
        EXPECT_EQ(w["items"][0], (Json{{"id", linked},
                                       {"day", "2026-01-05"},
                                       {"mechanic_id", karel},
                                       {"start", 600},
                                       {"end", 660},
                                       {"who", "Jana Malá"},
                                       {"phone", ""},
                                       {"car", "Octavia"},
                                       {"spz", "1AB 2345"},
                                       {"work", ""},
                                       {"status", "done"},
                                       {"customer_id", customer},
                                       {"car_id", car}}));
        EXPECT_EQ(w["items"][1]["id"], typed);
        EXPECT_EQ(w["items"][1]["who"], "Jan Novák");
        EXPECT_EQ(w["items"][1]["phone"], "603 111 222");
        EXPECT_EQ(w["items"][1]["car"], "Fabia");
        EXPECT_EQ(w["items"][1]["spz"], "");
        EXPECT_EQ(w["items"][1]["status"], "planned");
        EXPECT_EQ(w["items"][1]["mechanic_id"], nullptr);
        EXPECT_EQ(w["items"][2]["mechanic_id"], petr);  // a hidden column keeps its bookings
    }
    EXPECT_THROW(api.week("7. 1. 2026"), ValueError);
}

// Rules are checked in a fixed order: end after start, then a customer or a name, then a valid
// day. A case with several faults reports the first one. For example, an end of 400 with an empty
// name refuses with END, and an empty name with day "x" refuses with WHO. An empty object fails
// the end rule first.
TEST_F(CalendarPage, SaveRefusalsInRuleOrder) {
    const char* END = "Konec musí být později než začátek.";
    const char* WHO = "Vyberte zákazníka nebo napište jméno.";
    const char* DAY = "Termín musí mít platné datum.";
    const Json ok{{"day", "2026-01-07"}, {"start_min", 480}, {"end_min", 481}, {"name", "Jan"}};
    // Copies the valid record and overrides only the given keys, so each case breaks exactly what
    // it lists.
    const auto with = [&](const Json& changes) {
        Json d = ok;
        d.update(changes);
        return d;
    };
    const std::pair<Json, const char*> cases[] = {
        {with({{"end_min", 480}}), END},
        {with({{"end_min", nullptr}}), END},
        {with({{"end_min", 400}, {"name", ""}}), END},
        {with({{"name", "   "}}), WHO},
        {with({{"name", nullptr}, {"customer_id", 0}}), WHO},
        {with({{"name", ""}, {"customer_id", ""}, {"day", "x"}}), WHO},
        {with({{"name", ""}, {"customer_id", 999}}), WHO},  // names no customer
        {with({{"day", "7. 1. 2026"}}), DAY},
        {with({{"day", "2026-02-30"}}), DAY},
        {with({{"day", 20260107}}), DAY},
        {with({{"day", nullptr}}), DAY},
        {Json::object(), END},
    };
    for (const auto& [data, error] : cases)
        EXPECT_EQ(api.save_appointment(data, nullptr), (Json{{"ok", false}, {"error", error}}))
            << data.dump();
    // None of the refused saves stored a row.
    EXPECT_TRUE(db->q("SELECT id FROM appointments").empty());
    // A number too large for the minute type, or a text that is no number, throws ValueError
    // instead of answering a refusal.
    EXPECT_THROW(api.save_appointment(with({{"start_min", 1e300}}), nullptr), ValueError);
    EXPECT_THROW(api.save_appointment(with({{"end_min", "osm"}}), nullptr), ValueError);
}

// A column of 0, "" or null is stored as null. An end past midnight (9000) is kept, and the name
// stays empty when a customer is linked. Work is trimmed, an empty status becomes "planned", and
// the unknown key "extra" is ignored.
TEST_F(CalendarPage, SaveStoresTheCleanedRecord) {
    for (const Json& none : {Json(0), Json(""), Json(nullptr)}) {
        const Json id = api.save_appointment({{"mechanic_id", none},
                                              {"day", "2026-01-07"},
                                              {"start_min", 480},
                                              {"end_min", 9000},
                                              {"customer_id", customer},
                                              {"work", " Brzdy "},
                                              {"status", ""},
                                              {"extra", "x"}},
                                             nullptr)["id"];
        const Json row = stored(id);
        EXPECT_EQ(row["mechanic_id"], nullptr);
        EXPECT_EQ(row["end_min"], 9000);  // the store keeps the times the page chose
        EXPECT_EQ(row["name"], "");
        EXPECT_EQ(row["work"], "Brzdy");
        EXPECT_EQ(row["status"], "planned");
    }
    // An id that names no customer is not stored: a later customer would take it over.
    const Json typed = api.save_appointment(
        {{"day", "2026-01-07"}, {"start_min", 480}, {"end_min", 540}, {"customer_id", 999},
         {"name", "Jan"}},
        nullptr);
    EXPECT_EQ(stored(typed["id"])["customer_id"], nullptr);
}

// What the references of an appointment name at the moment of its save: a
// vehicle that is gone is none, as the store leaves an appointment whose
// vehicle is deleted, and the typed texts stand in; a column that is gone
// refuses the save, a hidden one still takes it.
TEST_F(CalendarPage, ReferencesNameWhatExistsWhenSaved) {
    // Ivan has a booking before removal, and the assert below shows his row stays after
    // remove_mechanic, so he counts as hidden. Ota has no booking and is gone. The deleted car is
    // no longer in the cars table.
    const std::int64_t deleted_car = db->add_car(customer, {{"spz", "9Z9 9999"}});
    db->delete_car(deleted_car);
    const std::int64_t hidden = db->save_mechanic(std::nullopt, "Ivan", "#444");
    appointment(hidden, 300, 330);
    db->remove_mechanic(hidden);
    const std::int64_t gone_column = db->save_mechanic(std::nullopt, "Ota", "#333");
    db->remove_mechanic(gone_column);
    ASSERT_FALSE(db->one("SELECT id FROM mechanics WHERE id = ?", {hidden}).is_null());

    const char* GONE_COLUMN = "Sloupec kalendáře už neexistuje.";
    struct Case {
        Json changes;
        Json car_id;       // as stored
        Json mechanic_id;  // as stored
        const char* error;
    };
    // Each case lists the changes, the car_id and mechanic_id expected in the stored row, and the
    // refusal, if any. A car id that names no car (999999, -1, the deleted one) is stored as null
    // while the typed car text stays. A column id that names no mechanic refuses the whole save.
    const Case cases[] = {
        {{{"car_id", car}}, car, nullptr, nullptr},
        {{{"car_id", std::to_string(car)}, {"mechanic_id", karel}}, car, karel, nullptr},
        {{{"car_id", 999999}}, nullptr, nullptr, nullptr},
        {{{"car_id", -1}}, nullptr, nullptr, nullptr},
        {{{"car_id", deleted_car}, {"mechanic_id", petr}}, nullptr, petr, nullptr},
        {{{"mechanic_id", hidden}}, nullptr, hidden, nullptr},
        {{{"mechanic_id", gone_column}, {"car_id", car}}, nullptr, nullptr, GONE_COLUMN},
        {{{"mechanic_id", 999999}}, nullptr, nullptr, GONE_COLUMN},
    };
    // Each case runs once as a new save and once as an edit of a single Petr appointment. The edit
    // carries no mechanic_id unless the case gives one, so an edit leaves the column null, as a
    // new save does.
    for (const Json& aid : {Json(nullptr), appointment(petr, 480, 540)}) {
        for (const auto& c : cases) {
            Json data{{"day", "2026-01-07"}, {"start_min", 600}, {"end_min", 660},
                      {"name", "Jan"}, {"car_text", "Fabia"}};
            data.update(c.changes);
            SCOPED_TRACE(data.dump() + " aid " + aid.dump());
            const Json r = api.save_appointment(data, aid);
            if (c.error) {
                EXPECT_EQ(r, (Json{{"ok", false}, {"error", c.error}}));
                continue;
            }
            ASSERT_EQ(r["ok"], true) << r.dump();
            const Json row = stored(r["id"]);
            EXPECT_EQ(row["car_id"], c.car_id);
            EXPECT_EQ(row["mechanic_id"], c.mechanic_id);
            EXPECT_EQ(row["car_text"], "Fabia");
        }
    }
    // Across all saves, no stored appointment points at a car missing from the store.
    EXPECT_TRUE(db->q("SELECT id FROM appointments WHERE car_id NOT IN (SELECT id FROM cars)").empty());
}

// An edit by the id as text succeeds and keeps the id. The edit has no mechanic_id, so Petr's
// column is cleared. Once the appointment is deleted, the same edit is refused with a message
// instead of creating a new row. A second delete still answers true.
TEST_F(CalendarPage, EditOfAVanishedAppointmentIsRefused) {
    const Json id = appointment(petr, 480, 540);
    const Json edit{{"day", "2026-01-08"}, {"start_min", 500}, {"end_min", 560}, {"name", "Eva"}};
    EXPECT_EQ(api.save_appointment(edit, std::to_string(id.get<int>())),
              (Json{{"ok", true}, {"id", id}}));
    EXPECT_EQ(stored(id)["day"], "2026-01-08");
    EXPECT_EQ(stored(id)["mechanic_id"], nullptr);

    EXPECT_TRUE(api.delete_appointment(id.get<std::int64_t>()));
    EXPECT_TRUE(api.appointment(id.get<std::int64_t>()).is_null());
    EXPECT_EQ(
        api.save_appointment(edit, id),
        (Json{{"ok", false}, {"error", "Termín už v kalendáři není, mezitím ho někdo smazal."}}));
    EXPECT_TRUE(db->q("SELECT id FROM appointments").empty());
    EXPECT_TRUE(api.delete_appointment(id.get<std::int64_t>()));
}

// Every call answers true. A value outside planned, working and done ("hotovo", "", null) leaves
// the status as it was instead of resetting it.
TEST_F(CalendarPage, StatusTakesOnlyTheThreeStates) {
    const auto id = appointment(petr, 480, 540).get<std::int64_t>();
    const std::pair<Json, const char*> steps[] = {
        {"working", "working"}, {"hotovo", "working"}, {"", "working"},
        {nullptr, "working"},   {"done", "done"},      {"planned", "planned"},
    };
    for (const auto& [status, expected] : steps) {
        EXPECT_TRUE(api.set_appointment_status(id, status));
        EXPECT_EQ(api.appointment(id)["status"], expected) << status;
    }
}

// A clash is an appointment on the same day and in the same column whose span overlaps half-open:
// start < other end and other start < end. For 480–540, the span 510–600 clashes, 540–600 does not
// (540 < 540 fails), nor does 420–480. The last argument is an appointment id that is left out of
// the check.
TEST_F(CalendarPage, ClashesOverlapHalfOpenPerColumn) {
    const Json inside = appointment(petr, 510, 600);
    appointment(petr, 540, 600);                // starts where the new one ends
    appointment(petr, 420, 480);                // ends where the new one starts
    appointment(karel, 480, 540);               // another column
    appointment(petr, 480, 540, "2026-01-08");  // another day
    const Json loose = appointment(nullptr, 500, 520);

    const auto starts = [](const Json& list) {
        std::vector<int> out;
        for (const auto& c : list) out.push_back(c["start_min"]);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(api.clashes("2026-01-07", petr, 480, 540, nullptr),
              (Json{{{"start_min", 510}, {"end_min", 600}, {"who", "Jan Novák"}}}));
    // Ids and minutes given as text are read as numbers, and "" excludes nothing. With end 541,
    // the span 540–600 now overlaps too.
    EXPECT_EQ(starts(api.clashes("2026-01-07", std::to_string(petr), "480", 541, "")),
              (std::vector<int>{510, 540}));
    EXPECT_TRUE(api.clashes("2026-01-07", petr, 480, 540, inside).empty());
    // Null, "" and 0 all mean no column, which clashes only with appointments that also have none,
    // here the loose 500–520.
    for (const Json& none : {Json(nullptr), Json(""), Json(0)})
        EXPECT_EQ(starts(api.clashes("2026-01-07", none, 0, 1440, nullptr)),
                  (std::vector<int>{500}));
    EXPECT_TRUE(api.clashes("2026-01-07", nullptr, 0, 1440, loose).empty());
    EXPECT_THROW(api.clashes("2026-01-07", petr, nullptr, 540, nullptr), ValueError);
}

TEST_F(CalendarPage, PhoneStyleChangesThroughTheBridge) {
    // The store is closed before its file is copied, so the driver opens the copy on its own.
    db->close();
    // The driver opens the store where the program keeps it: data/ under its home.
    std::filesystem::create_directories(dir.path() / "data");
    std::filesystem::copy_file(dir.path() / "temdix.db", dir.path() / "data" / "temdix.db");
    // Each JSON line is one call, answered by one output line with its result. The --today flag
    // fixes the day the week view uses.
    const auto out = test::run_bridge(
        dir.path(),
        {R"({"method": "save_appointment", "args": [{"day": "2026-01-08", "start_min": 480, "end_min": 540, "name": "Eva", "mechanic_id": "1"}]})",
         R"({"method": "save_appointment", "args": [{"day": "8. 1. 2026", "start_min": 480, "end_min": 540, "name": "Eva"}]})",
         R"({"method": "save_appointment", "args": [{"day": "2026-01-08", "start_min": 480, "end_min": 540, "name": "Eva"}, 99]})",
         R"({"method": "clashes", "args": ["2026-01-08", 1, 540, 600]})",
         R"({"method": "week", "args": []})"},
        {"--today", "2026-01-07"});
    ASSERT_EQ(out.size(), 5u);
    // mechanic_id "1" names Petr, the first row inserted, so the save succeeds as the store's
    // first appointment.
    EXPECT_EQ(Json::parse(out[0]), (Json{{"result", {{"ok", true}, {"id", 1}}}}));
    EXPECT_EQ(Json::parse(out[1])["result"]["error"], "Termín musí mít platné datum.");
    // An edit of id 99, which names no appointment, is refused.
    EXPECT_EQ(Json::parse(out[2])["result"]["ok"], false);
    // 540–600 touches the saved 480–540 only at its end, so under the half-open rule there is no
    // clash.
    EXPECT_EQ(Json::parse(out[3]), (Json{{"result", Json::array()}}));
    const Json week = Json::parse(out[4])["result"];
    EXPECT_EQ(week["label"], "Týden 2, 5. – 11. ledna 2026");
    EXPECT_EQ(week["items"].size(), 1u);
}

}  // namespace
}  // namespace temdix
