/*
 * Tests the home board that Api::home builds from the store. The board holds one column per shown
 * mechanic with that day's appointments, the cars whose inspection falls due soon, the recently
 * opened customers, and the month overview with its on/off switch. HomeBoard seeds the mechanics
 * and a customer, pins the clock, and offers helpers that insert customers, cars and appointments.
 * Each test inserts its rows first and then reads the board, so what home() returns depends only
 * on those rows and the fixed clock.
 */
#include <gtest/gtest.h>

#include "app/shell/api.hpp"
#include "support.hpp"

namespace temdix::test {
namespace {

using value::Id;

// Wednesday 16 December 2026 in a shop with two shown columns and a hidden one.
class HomeBoard : public StoreTest {
  protected:
    // The third mechanic is stored with active 0, which makes it the hidden column the tests
    // expect home() to leave out.
    HomeBoard() {
        petr = db->run("INSERT INTO mechanics(name, position, color) VALUES('Petr', 1, '#111')");
        karel = db->run("INSERT INTO mechanics(name, position, color) VALUES('Karel', 2, '#222')");
        hidden = db->run("INSERT INTO mechanics(name, position, active) VALUES('Host', 0, 0)");
        jana = customer("Jana Malá", "603 111 222");
    }

    Id customer(const char* name, const char* phone = "") {
        return db->run("INSERT INTO customers(name, phone, created_at) VALUES(?, ?, ?)",
                       {name, phone, db::now_iso()});
    }
    Id car(Id owner, const char* make, const char* model, Json stk, const char* spz = "") {
        return db->run(
            "INSERT INTO cars(customer_id, make, model, spz, stk_until, created_at) "
            "VALUES(?, ?, ?, ?, ?, ?)",
            {owner, make, model, spz, stk, db::now_iso()});
    }
    // An appointment lasts 60 minutes, so start 600 ends at 660. It carries only a free-text name
    // and car, and a null mechanic leaves it in no column.
    Id appointment(Json mechanic, int start, const char* day = "2026-12-16") {
        return db->run(
            "INSERT INTO appointments(mechanic_id, day, start_min, end_min, name, "
            "car_text, work, created_at) VALUES(?, ?, ?, ?, 'Jan', 'Fabia', 'Olej', ?)",
            {mechanic, day, start, start + 60, db::now_iso()});
    }

    // Fixes now to the fixture day's morning; that day is today for the title, the columns and the
    // inspection day counts.
    FixedClock clock_{"2026-12-16T07:30:00"};
    Api api{*db};
    Id petr = 0, karel = 0, hidden = 0, jana = 0;
};

TEST_F(HomeBoard, ColumnsHoldTodaysAppointmentsOfShownMechanicsOnly) {
    const Id octavia = car(jana, "Škoda", "Octavia", nullptr, "1AB 2345");
    const Id late = appointment(petr, 600);
    // Linked to a customer and a car, this row shows their names in place of the free text 'x',
    // and at 480 it sorts before the 600 one added earlier.
    const Id early = db->run(
        "INSERT INTO appointments(mechanic_id, day, start_min, end_min, customer_id, car_id, "
        "car_text, work, status, created_at) VALUES(?, '2026-12-16', 480, 540, ?, ?, 'x', "
        "'Brzdy', 'done', ?)",
        {petr, jana, octavia, db::now_iso()});
    appointment(nullptr, 500);             // no column
    appointment(hidden, 500);              // a hidden column
    appointment(petr, 420, "2026-12-17");  // tomorrow

    const Json board = api.home();

    EXPECT_EQ(board["title"], "Dnes v dílně, středa 16. prosince");
    const Json& columns = board["mechanics"];
    ASSERT_EQ(columns.size(), 2u);
    EXPECT_EQ(columns[0]["id"], petr);
    EXPECT_EQ(columns[0]["name"], "Petr");
    // The column carries id, name and items only; the stored colour stays out.
    EXPECT_EQ(columns[0].size(), 3u);  // no colour
    EXPECT_EQ(columns[1], (Json{{"id", karel}, {"name", "Karel"}, {"items", Json::array()}}));
    const Json& items = columns[0]["items"];
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], (Json{{"id", early},
                              {"start", 480},
                              {"end", 540},
                              {"who", "Jana Malá"},
                              {"car", "Škoda Octavia"},
                              {"work", "Brzdy"},
                              {"status", "done"},
                              {"customer_id", jana}}));
    EXPECT_EQ(items[1]["id"], late);
    EXPECT_EQ(items[1]["who"], "Jan");
    EXPECT_EQ(items[1]["customer_id"], nullptr);
}

TEST_F(HomeBoard, NoShownMechanicShowsNoAppointment) {
    appointment(nullptr, 480);
    db->run("UPDATE mechanics SET active = 0");
    EXPECT_EQ(api.home()["mechanics"], Json::array());
}

TEST_F(HomeBoard, InspectionsWithinSixtyDaysSoonestFirst) {
    const Id eva = customer("Eva Nová", "777 000 111");
    const Id today = car(jana, "Škoda", "Fabia", "2026-12-16", "1AB 0001");
    const Id overdue = car(eva, "Ford", "", "2026-12-13");
    const Id last_day = car(jana, "", "Octavia", "2027-02-14");
    // The window is 60 days from today inclusive: the day counted 60 is listed, the following one
    // is not.
    car(jana, "Kia", "Ceed", "2027-02-15");  // a day beyond the window
    // Broken dates sort before every real one; they are left out, not fatal.
    car(jana, "Audi", "A4", "");
    car(jana, "Audi", "A6", "2026-02-30");

    const Json listed = api.home()["stk"];

    auto entry = [](Id car_id, Id owner, const char* spz, const char* shown, const char* make,
                    const char* name, const char* phone, int left, const char* date) {
        return Json{{"car_id", car_id}, {"customer_id", owner}, {"spz", spz},
                    {"car", shown},     {"make", make},         {"name", name},
                    {"phone", phone},   {"left", left},         {"date", date}};
    };
    // car joins make and model with one space and drops an empty part, so an empty model gives
    // just the make. left turns negative once the date has passed, for example -3 for three days
    // ago.
    EXPECT_EQ(
        listed,
        (Json::array(
            {entry(overdue, eva, "", "Ford", "Ford", "Eva Nová", "777 000 111", -3, "13. 12."),
             entry(today, jana, "1AB 0001", "Škoda Fabia", "Škoda", "Jana Malá", "603 111 222", 0,
                   "16. 12."),
             entry(last_day, jana, "", "Octavia", "", "Jana Malá", "603 111 222", 60, "14. 2.")})));
}

TEST_F(HomeBoard, RecentCustomersAndTheOverviewOfTheMonth) {
    const Id eva = customer("Eva Nová");
    db->mark_opened(jana);
    db->mark_opened(eva);

    const Json board = api.home();

    // Collecting the keys in iteration order fixes the order in which the board's fields come out.
    std::vector<std::string> keys;
    for (const auto& [k, v] : board.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"title", "mechanics", "stk", "recent", "showOverview",
                                              "overview"}));
    // The customer marked opened last comes first.
    EXPECT_EQ(board["recent"], (Json::array({{{"id", eva}, {"name", "Eva Nová"}},
                                             {{"id", jana}, {"name", "Jana Malá"}}})));
    EXPECT_EQ(board["showOverview"], false);
    EXPECT_EQ(board["overview"]["month"], "v prosinci");
    EXPECT_EQ(board["overview"]["unpaid_n"], 0);
}

TEST_F(HomeBoard, OverviewSwitchTakesAnyPageValue) {
    // Each case pairs a page value with whether it turns the overview on. Zero, null, empty text
    // and an empty array or object are off, while the text '0' and an array holding 0 are on.
    const std::pair<Json, bool> cases[] = {
        {true, true},
        {false, false},
        {nullptr, false},
        {0, false},
        {2, true},
        {0.0, false},
        {"", false},
        {"0", true},
        {"x", true},
        {Json::array(), false},
        {Json::array({0}), true},
        {Json::object(), false},
    };
    for (const auto& [on, shown] : cases) {
        EXPECT_EQ(api.call("set_home_overview", Json::array({on})), true) << on.dump();
        // The switch is stored as the text '1' or '0', then read back by home() as a boolean.
        EXPECT_EQ(db->get_setting("home_overview"), shown ? "1" : "0") << on.dump();
        EXPECT_EQ(api.home()["showOverview"], shown) << on.dump();
    }
}

}  // namespace
}  // namespace temdix::test
