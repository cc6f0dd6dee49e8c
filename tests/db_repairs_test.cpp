/*
 * Checks how the store keeps a vehicle's repair history. The fixture writes one customer and one
 * vehicle through raw SQL, and entry() builds a full manual repair for the current vehicle. The
 * tests then go through saving, updating, refusing, ordering and deleting rows. They also cover
 * the two mileage readers: last_km, which reads the highest reading, and bump_car_km, which only
 * raises the odometer.
 */
#include <gtest/gtest.h>

#include <functional>

#include "app/core/errors.hpp"
#include "support.hpp"

namespace temdix {
namespace {

class RepairStoreTest : public test::StoreTest {
  protected:
    RepairStoreTest() {
        owner =
            db->run("INSERT INTO customers(name, created_at) VALUES('Jan', ?)", {db::now_iso()});
        // A vehicle with no mileage, so EntryRefusals can check that a refused write leaves its km
        // NULL.
        car_id = add_car(nullptr);
    }
    // Each call makes another vehicle of the same owner; tests that reassign car_id send later
    // entry() rows to it.
    std::int64_t add_car(Json km) {
        return db->run("INSERT INTO cars(customer_id, km, created_at) VALUES(?, ?, ?)",
                       {owner, std::move(km), db::now_iso()});
    }
    // Carries every field save_repair needs; tests erase or null one of them to see the refusal.
    Json entry(const std::string& day, Json km, const std::string& title = "Olej") {
        return Json{{"car_id", car_id}, {"day", day},         {"km", std::move(km)},
                    {"title", title},   {"parts", "filtr"},   {"works", "[]"},
                    {"note", ""},       {"mechanic", "Pepa"}, {"items", "[]"}};
    }
    std::int64_t owner = 0, car_id = 0;
};

TEST_F(RepairStoreTest, HistoryNewestDayFirstThenHigherId) {
    EXPECT_EQ(db->car_repairs(car_id), Json::array());
    const auto a = db->save_repair(entry("2026-01-10", 1000));
    const auto b = db->save_repair(entry("2026-03-01", 2000));
    const auto c = db->save_repair(entry("2026-01-10", 1100));
    const auto d = db->upsert_repair_for_doc(std::nullopt, car_id, "2026-02-01", 1500, "Faktura",
                                             "", "F 2026/0001", 1234);
    // Newest day first, and a higher id first within one day. Here b (03-01), d (02-01), then c
    // before a, both on 01-10. Document rows sort among manual ones.
    std::vector<std::int64_t> order;
    for (const auto& r : db->car_repairs(car_id)) order.push_back(r["id"]);
    EXPECT_EQ(order, (std::vector<std::int64_t>{b, d, c, a}));
}

TEST_F(RepairStoreTest, ManualEntryInsertAndUpdate) {
    test::FixedClock clock("2026-01-10T10:00:00");
    // A second argument of 0 inserts a new row.
    const auto id = db->save_repair(entry("2026-01-10", 1000), 0);
    Json row = db->repair(id);
    EXPECT_EQ(row["doc_ref"], "");
    EXPECT_EQ(row["price"], nullptr);
    EXPECT_EQ(row["mechanic"], "Pepa");
    EXPECT_EQ(row["created_at"], "2026-01-10T10:00:00");

    // Updating a document's row (which the callers avoid) keeps its number and price.
    const auto doc_row = db->upsert_repair_for_doc(std::nullopt, car_id, "2026-01-11", 1200,
                                                   "Faktura", "", "F 2026/0001", 999);
    // The row keeps the created_at stamped at its insert under the first clock, not this later
    // one.
    test::FixedClock later("2026-02-01T10:00:00");
    EXPECT_EQ(db->save_repair(entry("2026-01-12", 1300, "Brzdy"), doc_row), doc_row);
    row = db->repair(doc_row);
    EXPECT_EQ(row["title"], "Brzdy");
    EXPECT_EQ(row["doc_ref"], "F 2026/0001");
    EXPECT_EQ(row["price"], 999);
    EXPECT_EQ(row["created_at"], "2026-01-10T10:00:00");
    EXPECT_EQ(db->repair(4242), nullptr);
}

TEST_F(RepairStoreTest, EntryRefusals) {
    Json data = entry("2026-01-10", 1000);
    data.erase("mechanic");
    try {
        db->save_repair(data);
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Opravě chybí údaj „mechanic“.");
    }
    data = entry("2026-01-10", 1000);
    data["title"] = nullptr;
    // A null title and an unknown vehicle get past the field check and are refused as DbError, not
    // ValueError.
    EXPECT_THROW(db->save_repair(data), DbError);
    data = entry("2026-01-10", 1000);
    data["car_id"] = 999;
    EXPECT_THROW(db->save_repair(data), DbError);
    // No writer keeps a mileage outside the one rule.
    const char* TOO_FAR = "Stav tachometru musí být celé číslo od 0 do 99 999 999 km.";
    // The manual save, the document upsert and the odometer bump all refuse 100,000,000 and -1
    // with one sentence.
    const std::function<void()> writes[] = {
        [&] { db->save_repair(entry("2026-01-10", 100'000'000)); },
        [&] { db->save_repair(entry("2026-01-10", -1)); },
        [&] { db->upsert_repair_for_doc(std::nullopt, car_id, "2026-01-10", 100'000'000, "Servis",
                                        "", "F 1", std::nullopt); },
        [&] { db->bump_car_km(car_id, 100'000'000); },
    };
    for (const auto& write : writes) {
        try {
            write();
            ADD_FAILURE() << "stored";
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), TOO_FAR);
        }
    }
    // Each refused write left no row and no mileage behind.
    EXPECT_EQ(db->car_repairs(car_id), Json::array());
    EXPECT_EQ(db->one("SELECT km FROM cars WHERE id = ?", {car_id})["km"], nullptr);
}

TEST_F(RepairStoreTest, LastKmTakesTheHighestKnownReading) {
    struct Case {
        std::vector<Json> repair_km;
        Json car_km;
        std::optional<std::int64_t> expected;
    };
    // The answer is the larger of the vehicle's km and its repairs' km; null readings and 0 count
    // as none. So 120/135 against 130 gives 135, and 0 with 0 gives nothing.
    const Case cases[] = {
        {{120, 135}, 130, 135}, {{120, 135}, 140, 140}, {{nullptr, nullptr}, nullptr, std::nullopt},
        {{}, 0, std::nullopt},  {{0}, 0, std::nullopt}, {{}, 77, 77},
    };
    for (const auto& c : cases) {
        // A fresh vehicle per case, so readings from earlier cases do not mix in.
        car_id = add_car(c.car_km);
        for (const auto& km : c.repair_km) db->save_repair(entry("2026-01-01", km));
        EXPECT_EQ(db->last_km(car_id), c.expected) << c.car_km.dump();
    }
    EXPECT_EQ(db->last_km(4242), std::nullopt);
}

TEST_F(RepairStoreTest, OdometerOnlyGoesUp) {
    struct Case {
        Json stored;
        std::optional<std::int64_t> km;
        Json expected;
    };
    // A lower reading keeps the stored one, while an empty store takes any reading, even 0. No
    // reading leaves the value as it was.
    const Case cases[] = {
        {500, 400, 500},          {500, 500, 500}, {500, 501, 501},
        {nullptr, 5, 5},          {nullptr, 0, 0}, {nullptr, std::nullopt, nullptr},
        {500, std::nullopt, 500},
    };
    for (const auto& c : cases) {
        const auto id = add_car(c.stored);
        db->bump_car_km(id, c.km);
        EXPECT_EQ(db->one("SELECT km FROM cars WHERE id = ?", {id})["km"], c.expected)
            << c.stored.dump();
    }
    db->bump_car_km(4242, 10);  // no such vehicle: nothing happens
}

TEST_F(RepairStoreTest, DeleteRemovesOneRow) {
    const auto a = db->save_repair(entry("2026-01-10", 1000));
    const auto b = db->save_repair(entry("2026-01-11", 1000));
    db->delete_repair(a);
    // An unknown id deletes nothing and throws nothing.
    db->delete_repair(4242);
    ASSERT_EQ(db->car_repairs(car_id).size(), 1u);
    EXPECT_EQ(db->car_repairs(car_id)[0]["id"], b);
}

}  // namespace
}  // namespace temdix
