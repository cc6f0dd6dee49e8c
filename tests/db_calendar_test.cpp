/*
 * Tests the calendar side of the store: mechanics as ordered columns that can be hidden, saving,
 * updating and deleting appointments, the texts shown for an appointment, clash checks and day
 * ranges. CalendarStoreTest inserts customers and cars with raw SQL. It builds each appointment
 * from a full default record that a test can override, so every save_appointment call gets all
 * fields. One test races a column removal against an appointment save on two threads and checks
 * that the store ends in one of the two consistent states.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "app/core/errors.hpp"
#include "support.hpp"

namespace temdix {
namespace {

class CalendarStoreTest : public test::StoreTest {
  protected:
    // The value returned by run is used by the tests as the new row's id.
    std::int64_t customer(const std::string& name, const std::string& phone) {
        return db->run("INSERT INTO customers(name, phone, created_at) VALUES(?, ?, ?)",
                       {name, phone, db::now_iso()});
    }
    std::int64_t car(std::int64_t owner, const std::string& make, const std::string& model,
                     const std::string& spz) {
        return db->run(
            "INSERT INTO cars(customer_id, make, model, spz, created_at) "
            "VALUES(?, ?, ?, ?, ?)",
            {owner, make, model, spz, db::now_iso()});
    }
    // An appointment with the typed texts filled; overrides replace fields.
    std::int64_t appt(const std::string& day, int start, int end, Json mechanic,
                      Json overrides = Json::object()) {
        // mechanic is Json so a test can pass nullptr for an appointment outside any column. The
        // customer and car ids start null, so the shown texts fall back to the typed ones below.
        Json data{{"mechanic_id", std::move(mechanic)},
                  {"day", day},
                  {"start_min", start},
                  {"end_min", end},
                  {"customer_id", nullptr},
                  {"car_id", nullptr},
                  {"name", "Typed Name"},
                  {"car_text", "Typed car"},
                  {"phone", "111"},
                  {"work", "Olej"},
                  {"status", "planned"}};
        // update replaces only the keys present in overrides, so {{"status", "done"}} keeps every
        // other default.
        data.update(overrides);
        return db->save_appointment(data);
    }
    // Keeps the rows' order, so tests check the order of a result as well as its members.
    std::vector<std::int64_t> ids(const Json& rows) {
        std::vector<std::int64_t> out;
        for (const auto& r : rows) out.push_back(r["id"]);
        return out;
    }
};

TEST_F(CalendarStoreTest, MechanicsInPositionOrderHiddenLeftOut) {
    // Ids 7 and 3 share position 1, and the expected 3, 7, 5 shows that ties are broken by id. Id
    // 9 at position 0 is left out once it is made inactive.
    for (auto [id, pos] : {std::pair{5, 2}, {7, 1}, {3, 1}, {9, 0}})
        db->run("INSERT INTO mechanics(id, name, position, color) VALUES(?, 'M', ?, '')",
                {id, pos});
    db->run("UPDATE mechanics SET active = 0 WHERE id = 9");
    EXPECT_EQ(ids(db->mechanics()), (std::vector<std::int64_t>{3, 7, 5}));
    // A listed mechanic carries only id, name and color; position and active are not returned.
    EXPECT_EQ(db->mechanics()[0], Json::parse(R"({"id": 3, "name": "M", "color": ""})"));
}

TEST_F(CalendarStoreTest, NewColumnsGoLastAfterHiddenOnes) {
    // The first mechanic gets position 1. Passing 0 instead of nullopt also creates a row, since b
    // shows up in the list.
    const auto a = db->save_mechanic(std::nullopt, "Pepa", "#112233");
    EXPECT_EQ(db->one("SELECT position FROM mechanics WHERE id = ?", {a})["position"], 1);
    const auto b = db->save_mechanic(0, "Jirka", "");
    const auto c = db->save_mechanic(std::nullopt, "Karel", "");
    appt("2025-01-10", 480, 540, c);
    // c has an appointment, so it is hidden rather than deleted and still holds position 3. After
    // a=1, b=2 and c=3, the new d gets 4.
    db->remove_mechanic(c);
    const auto d = db->save_mechanic(std::nullopt, "Honza", "");
    EXPECT_EQ(db->one("SELECT position FROM mechanics WHERE id = ?", {d})["position"], 4);
    EXPECT_EQ(ids(db->mechanics()), (std::vector<std::int64_t>{a, b, d}));

    // Renaming a hidden column keeps it hidden.
    EXPECT_EQ(db->save_mechanic(c, "Karel II", "#ff0000"), c);
    EXPECT_EQ(db->one("SELECT name, color, active FROM mechanics WHERE id = ?", {c}),
              Json::parse(R"({"name": "Karel II", "color": "#ff0000", "active": 0})"));
}

TEST_F(CalendarStoreTest, RemovingHidesAColumnWithHistoryAndDeletesAnEmptyOne) {
    const auto used = db->save_mechanic(std::nullopt, "Pepa", "");
    const auto empty = db->save_mechanic(std::nullopt, "Jirka", "");
    const auto old = appt("2025-03-01", 480, 540, used);
    // used has history, so it stays with active 0. empty has none, so its row is gone. The old
    // appointment is still found by day and by range.
    db->remove_mechanic(used);
    db->remove_mechanic(empty);
    EXPECT_EQ(db->q("SELECT id, active FROM mechanics"),
              Json::parse("[{\"id\": " + std::to_string(used) + ", \"active\": 0}]"));
    EXPECT_EQ(ids(db->appointments_on("2025-03-01")), std::vector<std::int64_t>{old});
    EXPECT_EQ(ids(db->appointments_between("2025-01-01", "2025-12-31")),
              std::vector<std::int64_t>{old});
}

TEST_F(CalendarStoreTest, RemovalRacingAnAppointmentNeverBreaksTheReference) {
    // Each round saves an appointment into a column while another thread
    // removes it; whichever comes first, the store must stay consistent.
    for (int round = 0; round < 30; ++round) {
        // A fresh mechanic each round, so every race starts from a column with no appointments.
        const auto m = db->save_mechanic(std::nullopt, "M", "");
        std::string removal_error;
        // The exception is recorded instead of escaping the thread, because an exception leaving a
        // std::thread ends the process.
        std::thread remover([&] {
            try {
                db->remove_mechanic(m);
            } catch (const std::exception& e) {
                removal_error = e.what();
            }
        });
        bool saved = true;
        try {
            appt("2026-01-05", 480, 540, m);
        } catch (const DbError&) {
            saved = false;  // the column was deleted first: the save is refused
        }
        // Join before reading removal_error, which the other thread writes.
        remover.join();
        EXPECT_EQ(removal_error, "");
        const Json row = db->one("SELECT active FROM mechanics WHERE id = ?", {m});
        // If the save won, the row must survive hidden, because it now has history. If the removal
        // won, the row is gone and the save must have been refused.
        EXPECT_EQ(row.is_null(), !saved);
        if (saved) {
            EXPECT_EQ(row["active"], 0);
        }
    }
}

TEST_F(CalendarStoreTest, DisplayTextsPreferStoredRecords) {
    const auto m = db->save_mechanic(std::nullopt, "Pepa", "");
    const auto cust = customer("Jana Nováková", "");
    // Make and model are stored with outer spaces. The expected car text "Škoda Octavia" shows
    // they are trimmed and joined with one space.
    const auto skoda = car(cust, " Škoda", "Octavia ", "1AB 2345");
    // A car with empty make and model: the typed car text is shown, but the plate still comes from
    // the record.
    const auto bare = car(cust, "", "", "2CD 0000");
    const auto a1 = appt("2026-03-02", 600, 660, m,
                         {{"customer_id", cust}, {"car_id", skoda}, {"phone", "777"}});
    const auto a2 = appt("2026-03-02", 480, 540, m, {{"car_id", bare}});
    // Id 999 names no customer and no car, and the null mechanic puts this appointment outside any
    // column.
    const auto a3 = appt("2026-03-03", 480, 540, nullptr, {{"customer_id", 999}, {"car_id", 999}});

    const Json week = db->appointments_between("2026-03-02", "2026-03-08");
    // Sorted by day, then by start minute: a2 at 480 comes before a1 at 600 on the same day, then
    // a3 on the next day.
    ASSERT_EQ(ids(week), (std::vector<std::int64_t>{a2, a1, a3}));
    auto shown = [](const Json& r) {
        return Json{
            {"who", r["who"]}, {"who_phone", r["who_phone"]}, {"car", r["car"]}, {"spz", r["spz"]}};
    };
    // The stored customer's empty phone wins over the typed one.
    EXPECT_EQ(shown(week[1]), Json::parse(R"({"who": "Jana Nováková", "who_phone": "",
                                              "car": "Škoda Octavia", "spz": "1AB 2345"})"));
    EXPECT_EQ(shown(week[0]), Json::parse(R"({"who": "Typed Name", "who_phone": "111",
                                              "car": "Typed car", "spz": "2CD 0000"})"));
    // Ids that name no row fall back to the typed texts.
    EXPECT_EQ(shown(week[2]), Json::parse(R"({"who": "Typed Name", "who_phone": "111",
                                              "car": "Typed car", "spz": null})"));
    EXPECT_EQ(week[2]["work"], "Olej");

    // appointments_on resolves who and car too, but returns no spz and no who_phone.
    const Json day = db->appointments_on("2026-03-02");
    EXPECT_EQ(ids(day), (std::vector<std::int64_t>{a2, a1}));
    EXPECT_EQ(day[1]["who"], "Jana Nováková");
    EXPECT_EQ(day[1]["car"], "Škoda Octavia");
    EXPECT_FALSE(day[1].contains("spz"));
    EXPECT_FALSE(day[1].contains("who_phone"));
}

TEST_F(CalendarStoreTest, SaveUpdateStatusDelete) {
    // FixedClock sets the time the store stamps, so created_at can be compared exactly.
    test::FixedClock clock("2026-02-01T08:00:00");
    const auto m = db->save_mechanic(std::nullopt, "Pepa", "");
    const auto id = appt("2026-02-02", 480, 540, m);
    Json row = db->appointment(id);
    EXPECT_EQ(row["created_at"], "2026-02-01T08:00:00");
    EXPECT_EQ(row["status"], "planned");

    // A later clock, while changed still carries the old created_at. The update must keep the
    // first stamp.
    test::FixedClock later("2026-02-05T09:00:00");
    Json changed = row;
    changed["work"] = "Brzdy";
    changed["status"] = "working";
    EXPECT_EQ(db->save_appointment(changed, id), id);
    row = db->appointment(id);
    EXPECT_EQ(row["work"], "Brzdy");
    EXPECT_EQ(row["status"], "working");
    EXPECT_EQ(row["created_at"], "2026-02-01T08:00:00");

    db->set_appointment_status(id, "done");
    EXPECT_EQ(db->appointment(id)["status"], "done");
    // An update of an id that does not exist creates nothing.
    EXPECT_EQ(db->save_appointment(changed, 4242), 4242);
    EXPECT_EQ(db->appointment(4242), nullptr);
    db->delete_appointment(id);
    EXPECT_EQ(db->appointment(id), nullptr);
}

TEST_F(CalendarStoreTest, SaveRefusals) {
    // Starts from a saved row so that every field but the one under test is valid.
    Json data = db->appointment(appt("2026-02-02", 480, 540, nullptr));
    // A missing NOT NULL field is SQLite's refusal; so is a column that does not exist.
    data.erase("day");
    EXPECT_THROW(db->save_appointment(data), DbError);
    data["day"] = "2026-02-02";
    data["mechanic_id"] = 77;
    EXPECT_THROW(db->save_appointment(data), DbError);
    data["mechanic_id"] = nullptr;
    // NaN and infinity are refused as ValueError before any SQL, not as DbError.
    for (double bad : {std::nan(""), HUGE_VAL}) {
        data["start_min"] = bad;
        try {
            db->save_appointment(data);
            ADD_FAILURE();
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "Nekonečno ani neurčité číslo nelze uložit.");
        }
    }
    // None of the refused saves added a row; only the first appointment remains.
    EXPECT_EQ(db->q("SELECT id FROM appointments").size(), 1u);
}

TEST_F(CalendarStoreTest, Clashes) {
    const auto m = db->save_mechanic(std::nullopt, "Pepa", "");
    const auto other = db->save_mechanic(std::nullopt, "Jirka", "");
    struct Case {
        int start, end;
        bool clashes;
    };
    // The span checked is 480-540 in column m. Each case places one existing appointment, so spans
    // that only touch at an end do not clash.
    const Case cases[] = {
        {540, 600, false},  // starts when the new span ends
        {420, 480, false},  // ends when the new span starts
        {500, 520, true},   // inside
        {420, 600, true},   // around
        {480, 540, true},   // equal
        {530, 560, true},   // overlapping the end
    };
    for (const auto& c : cases) {
        // The status "done" shows that finished appointments still count as clashes.
        const auto id = appt("2026-04-01", c.start, c.end, m, {{"status", "done"}});
        const Json found = db->clashes("2026-04-01", m, 480, 540);
        EXPECT_EQ(found.size(), c.clashes ? 1u : 0u) << c.start << "-" << c.end;
        if (c.clashes) {
            EXPECT_EQ(found[0],
                      (Json{{"start_min", c.start}, {"end_min", c.end}, {"who", "Typed Name"}}));
            // Passing the clashing appointment's own id leaves it out, as when that appointment is
            // saved again.
            EXPECT_TRUE(db->clashes("2026-04-01", m, 480, 540, id).empty());
        }
        // Deleting after each case keeps exactly one appointment in play per case.
        db->delete_appointment(id);
    }
    appt("2026-04-01", 480, 540, nullptr);
    appt("2026-04-01", 480, 540, other);
    appt("2026-04-02", 480, 540, m);
    // With no mechanic, only the appointment outside any column matches, not the one in other's
    // column. For m, the only appointment is on the next day, so nothing clashes.
    EXPECT_EQ(db->clashes("2026-04-01", std::nullopt, 500, 510).size(), 1u);
    EXPECT_EQ(db->clashes("2026-04-01", m, 500, 510).size(), 0u);
}

TEST_F(CalendarStoreTest, RangeIncludesBothEnds) {
    const auto a = appt("2026-05-04", 600, 660, nullptr);
    const auto b = appt("2026-05-04", 480, 540, nullptr);
    const auto c = appt("2026-05-10", 480, 540, nullptr);
    appt("2026-05-11", 480, 540, nullptr);
    appt("2026-05-03", 480, 540, nullptr);
    // Both ends are included: a one-day range returns that day sorted by start, b at 480 before a
    // at 600. Days 3 and 11 fall outside.
    EXPECT_EQ(ids(db->appointments_between("2026-05-04", "2026-05-04")),
              (std::vector<std::int64_t>{b, a}));
    EXPECT_EQ(ids(db->appointments_between("2026-05-04", "2026-05-10")),
              (std::vector<std::int64_t>{b, a, c}));
}

}  // namespace
}  // namespace temdix
