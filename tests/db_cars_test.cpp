/*
 * Tests the vehicle records of the store: adding and saving cars with only known fields, range
 * checks on numbers from outside, the duplicate lookup by VIN or plate, service intervals,
 * permanent deletion, archiving and the overviews. VehicleRecords creates one owner per test and
 * reads raw rows. It also counts changes on the SQLite connection, which lets a test show that a
 * save ran no statement at all. After a delete, the freed row id is reused to show that no old
 * link points at the new record.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "app/core/errors.hpp"
#include "support.hpp"

namespace temdix {
namespace {

using test::FixedClock;

class VehicleRecords : public test::StoreTest {
protected:
    // Every test starts with one customer, whose name and phone the overview checks read back.
    VehicleRecords() { owner = db->save_customer({{"name", "Ivo Kos"}, {"phone", "600"}}); }
    Json row(std::int64_t car_id) { return db->one("SELECT * FROM cars WHERE id = ?", {car_id}); }
    // sqlite3_total_changes64 counts the rows changed on this connection since it opened, so an
    // unchanged value means nothing was written.
    std::int64_t changes() { return sqlite3_total_changes64(db->conn()); }
    std::int64_t owner = 0;
};

TEST_F(VehicleRecords, AddWritesOnlyKnownFieldsAndLeavesTheRestToTheSchema) {
    FixedClock at("2026-03-01T08:00:00");
    // The input mixes a real field with a stamp, an owner override and a key shaped like SQL. Only
    // spz lands, customer_id comes from the owner argument, and vin stays empty.
    const auto id = db->add_car(owner, {{"spz", "2AB 4512"},
                                        {"archived_at", "2020-01-01T00:00:00"},
                                        {"customer_id", 999},
                                        {"spz = 'x', vin", "y"}});
    const Json k = row(id);
    EXPECT_EQ(k["spz"], "2AB 4512");
    EXPECT_EQ(k["customer_id"], owner);
    // Unset text columns read back as empty strings and unset numeric and date columns as null,
    // which are the schema defaults.
    for (const char* f : {"vin", "make", "model", "engine", "engine_code", "fuel", "gearbox", "color",
                          "note"})
        EXPECT_EQ(k[f], "") << f;
    for (const char* f : {"year", "km", "stk_until", "archived_at"}) EXPECT_TRUE(k[f].is_null()) << f;
    EXPECT_EQ(k["created_at"], "2026-03-01T08:00:00");

    // 4242 names no customer, so the insert is refused as DbError.
    EXPECT_THROW(db->add_car(4242, {{"spz", "X"}}), DbError);
}

TEST_F(VehicleRecords, SaveChangesExactlyThePresentFields) {
    const auto id = db->add_car(owner, {{"spz", "A"}, {"km", 1000}, {"stk_until", "2026-05-01"}});
    const auto before = changes();
    // Protected keys alone, or a null payload, leave nothing to write, so no statement runs.
    db->save_car(id, {{"customer_id", 5}, {"archived_at", "x"}, {"id", 7}});
    db->save_car(id, nullptr);
    EXPECT_EQ(changes(), before);  // no statement ran

    db->save_car(id, {{"km", 2000}});
    EXPECT_EQ(row(id)["km"], 2000);
    EXPECT_EQ(row(id)["spz"], "A");
    EXPECT_EQ(row(id)["stk_until"], "2026-05-01");
    // A present null clears the field, while keys left out keep their values.
    db->save_car(id, {{"stk_until", nullptr}});
    EXPECT_TRUE(row(id)["stk_until"].is_null());
    EXPECT_EQ(row(id)["customer_id"], owner);
    EXPECT_TRUE(row(id)["archived_at"].is_null());
    EXPECT_THROW(db->save_car(id, {{"make", nullptr}}), DbError);  // NOT NULL text column
    // An array instead of an object is refused as ValueError.
    EXPECT_THROW(db->save_car(id, Json::array({"km", 5})), ValueError);
}

TEST_F(VehicleRecords, NumbersFromOutsideAreWholeAndInRangeOrRefused) {
    const auto id = db->add_car(owner, {{"spz", "A"}});
    // Accepted: integers, digit text with outer spaces, and a double with no fraction such as 1e5.
    // Empty text and null both store null.
    const std::vector<std::pair<Json, Json>> accepted{
        {150000, 150000}, {"150000", 150000}, {" 42 ", 42}, {1e5, 100000}, {"", nullptr}, {nullptr, nullptr},
    };
    for (const auto& [given, stored] : accepted) {
        db->save_car(id, {{"km", given}});
        EXPECT_EQ(row(id)["km"], stored) << given;
    }
    const double inf = std::numeric_limits<double>::infinity();
    // Refused: NaN, both infinities, 1e300, exponent text, negatives, words, booleans, and 100 000
    // 000, which is one past the highest allowed value.
    const std::vector<Json> refused{std::nan(""), inf, -inf, 1e300, "1e5", -1, "abc", true, 100'000'000};
    // A known value is set first so each refusal can be shown to leave it unchanged.
    db->save_car(id, {{"km", 500}});
    for (const auto& given : refused) {
        try {
            db->save_car(id, {{"km", given}});
            ADD_FAILURE() << given;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "Stav tachometru musí být celé číslo od 0 do 99 999 999 km.");
        }
        EXPECT_EQ(row(id)["km"], 500);
    }
    // The same checks cover year, and infinity is refused even for a text field.
    EXPECT_THROW(db->add_car(owner, {{"year", 20000}}), ValueError);
    EXPECT_THROW(db->add_car(owner, {{"note", inf}}), ValueError);
    try {
        // Interval numbers get their own message, and none of the failed interval saves may leave
        // a row behind.
        db->save_interval(id, "oil", {{"every_km", 15000}, {"last_km", -5}});
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(),
                     "Stav tachometru při posledním servisu musí být celé číslo od 0 do 99 999 999 km.");
    }
    EXPECT_THROW(db->save_interval(id, "stk", {{"warn_days", 1e300}}), ValueError);
    EXPECT_TRUE(db->intervals_of(id).empty());
}

TEST_F(VehicleRecords, DuplicateCheckPrefersTheVinAndComparesPlatesInSearchForm) {
    const auto by_vin = db->add_car(owner, {{"spz", "1A1 0001"}, {"vin", "TMB123"}});
    const auto by_plate = db->add_car(owner, {{"spz", "2AB 4512"}, {"vin", "WF0999"}});
    db->archive_car(db->add_car(owner, {{"spz", "9Z9 9999"}, {"vin", "OLD777"}}));
    const auto other = db->save_customer({{"name", "Archivní majitel"}});
    const auto of_archived_owner = db->add_car(other, {{"spz", "5E5 5555"}});
    db->archive_customer(other);
    // Archiving the customer archived this car too. Clearing its stamp leaves an active car under
    // an archived owner.
    db->run("UPDATE cars SET archived_at = NULL WHERE id = ?", {of_archived_owner});
    db->add_car(owner, {{"make", "Škoda"}});  // no plate, no VIN

    // Each case is a plate, a VIN and the expected id. A matching VIN wins over a plate. Plates
    // match after case and separators are dropped. A lowercase VIN does not match. The VIN of an
    // archived car is ignored, so the plate decides. A car whose owner alone is archived is still
    // found. Input with no letters or digits matches nothing, not even the car without a plate.
    const std::vector<std::tuple<Json, Json, Json>> cases{
        {"2AB 4512", "TMB123", by_vin},
        {"2ab-4512", "", by_plate},
        {"2ab-4512", nullptr, by_plate},
        {"", "tmb123", nullptr},
        {"2AB4512", "OLD777", by_plate},
        {"9Z9 9999", "", nullptr},
        {"5e5 5555", "", of_archived_owner},
        {"", "", nullptr},
        {nullptr, nullptr, nullptr},
        {"-", "", nullptr},
        {" - -", nullptr, nullptr},
    };
    for (const auto& [spz, vin, expected] : cases) {
        const Json hit = db->find_car_by(spz, vin);
        EXPECT_EQ(hit.is_null() ? Json(nullptr) : hit["id"], expected) << spz << " " << vin;
    }
    const Json hit = db->find_car_by("2ab4512");
    // dump also compares key order: id, spz, then the owner's name.
    EXPECT_EQ(hit.dump(), Json({{"id", by_plate}, {"spz", "2AB 4512"}, {"name", "Ivo Kos"}}).dump());
}

TEST_F(VehicleRecords, IntervalsKeepOneRowPerKindButAnyNumberOfCustomItems) {
    const auto id = db->add_car(owner, {{"spz", "A"}});
    const auto other = db->add_car(owner, {{"spz", "B"}});
    // oil is kept once per car, so saving it again updates that row and returns its id. Each
    // custom save adds a row.
    const auto oil = db->save_interval(id, "oil", {{"name", "Olej"}, {"mode", "km"}, {"every_km", 10000}});
    EXPECT_EQ(db->save_interval(id, "oil", {{"name", "Olej"}, {"mode", "both"}, {"every_km", 15000}}), oil);
    db->save_interval(id, "custom", {{"name", "Klima"}});
    db->save_interval(id, "custom", {{"name", "Filtr"}});
    const auto stk = db->save_interval(id, "stk", {{"warn_days", 30}});
    EXPECT_EQ(db->save_interval(id, "stk", {{"warn_days", 20}}), stk);

    const Json rows = db->intervals_of(id);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0]["every_km"], 15000);
    EXPECT_EQ(rows[0]["mode"], "both");
    // The stk row comes last here, after the two custom ones. Fields it was not given read as null
    // or empty, and its mode is "both".
    const Json& s = rows[3];
    EXPECT_EQ(s["name"], "");
    EXPECT_EQ(s["mode"], "both");
    EXPECT_EQ(s["warn_days"], 20);
    for (const char* f : {"every_km", "every_months", "last_day", "last_km"}) EXPECT_TRUE(s[f].is_null()) << f;

    // An id of another vehicle's row writes nothing and still answers the id.
    EXPECT_EQ(db->save_interval(other, "oil", {{"every_km", 1}}, oil), oil);
    EXPECT_EQ(db->intervals_of(id)[0]["every_km"], 15000);
    EXPECT_TRUE(db->intervals_of(other).empty());

    // With neither kind nor id, nothing is deleted. A kind removes every row of that kind. An id
    // deletes only when the row belongs to the given car.
    db->delete_interval(id);
    EXPECT_EQ(db->intervals_of(id).size(), 4u);
    db->delete_interval(id, "custom");
    EXPECT_EQ(db->intervals_of(id).size(), 2u);
    db->delete_interval(other, std::nullopt, stk);
    EXPECT_EQ(db->intervals_of(id).size(), 2u);
    db->delete_interval(id, std::nullopt, stk);
    EXPECT_EQ(db->intervals_of(id).size(), 1u);
    // all_intervals covers every car, and other has none, so only id's remaining row is counted.
    EXPECT_EQ(db->all_intervals().size(), 1u);
}

TEST_F(VehicleRecords, SimultaneousSavesOfOneKindLeaveOneRow) {
    const auto id = db->add_car(owner, {{"spz", "A"}});
    std::vector<std::thread> threads;
    // Eight threads save the same kind at once. One row at the end shows that two threads never
    // both found it missing and both inserted it.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) db->save_interval(id, "timing", {{"every_km", t * 100 + i}});
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(db->intervals_of(id).size(), 1u);
}

TEST_F(VehicleRecords, DeleteIsRefusedWithDocumentsAndOtherwiseLeavesNoStaleIds) {
    const auto id = db->add_car(owner, {{"spz", "A"}});
    // Inserts a repair directly. A non-empty doc_ref makes it count as a document that blocks
    // deletion.
    const auto repair = [&](const char* doc_ref) {
        return db->run("INSERT INTO repairs(car_id, day, doc_ref, created_at) VALUES (?, '2026-01-01', ?, 'x')",
                       {id, doc_ref});
    };
    const auto numbered = repair("F 2026/0007");
    try {
        db->delete_car(id);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "K autu existují doklady, natrvalo ho smazat nejde.");
    }
    EXPECT_FALSE(db->car(id).is_null());

    db->run("DELETE FROM repairs WHERE id = ?", {numbered});
    // A repair with an empty doc_ref does not block deletion, and the quote's repair_id points at
    // it.
    const auto manual = repair("");
    db->save_interval(id, "oil", {{"every_km", 15000}});
    db->run("INSERT INTO photos(car_id, file, created_at) VALUES (?, 'f', 'x')", {id});
    const auto appt = db->run(
        "INSERT INTO appointments(day, start_min, end_min, customer_id, car_id, car_text, created_at) "
        "VALUES ('2026-03-02', 480, 540, ?, ?, 'Octavia', 'x')",
        {owner, id});
    const auto quote = db->run(
        "INSERT INTO documents(doc_type, number, customer_id, car_id, snapshot, issue_date, repair_id, "
        "created_at) VALUES ('quote', 'CN 2026/0001', ?, ?, '{\"car\": \"A\"}', '2026-01-01', ?, 'x')",
        {owner, id, manual});

    // Intervals, repairs and photos go with the car. The appointment and the document stay with
    // car_id and repair_id cleared, and their texts and snapshot intact.
    db->delete_car(id);
    EXPECT_TRUE(db->car(id).is_null());
    for (const char* table : {"intervals", "repairs", "photos"})
        EXPECT_TRUE(db->q(std::string("SELECT id FROM ") + table).empty()) << table;
    const Json a = db->one("SELECT * FROM appointments WHERE id = ?", {appt});
    EXPECT_TRUE(a["car_id"].is_null());
    EXPECT_EQ(a["customer_id"], owner);
    EXPECT_EQ(a["car_text"], "Octavia");
    const Json d = db->one("SELECT * FROM documents WHERE id = ?", {quote});
    EXPECT_TRUE(d["car_id"].is_null());
    EXPECT_TRUE(d["repair_id"].is_null());
    EXPECT_EQ(d["customer_id"], owner);
    EXPECT_EQ(d["snapshot"], "{\"car\": \"A\"}");

    // The next vehicle gets the freed id and none of the old links.
    const auto next = db->add_car(owner, {{"spz", "B"}});
    // SQLite hands out the freed highest rowid again. The empty queries show that no link left
    // over from the deleted car attaches to the new one.
    EXPECT_EQ(next, id);
    EXPECT_TRUE(db->q("SELECT id FROM documents WHERE car_id = ?", {next}).empty());
    EXPECT_TRUE(db->q("SELECT id FROM appointments WHERE car_id = ?", {next}).empty());
}

TEST_F(VehicleRecords, ArchiveStampsAndOverviews) {
    const auto id = db->add_car(owner, {{"spz", "A"}});
    const auto active = db->add_car(owner, {{"spz", "B"}});
    {
        FixedClock at("2026-01-01T08:00:00");
        db->archive_car(id);
    }
    {
        FixedClock at("2026-02-01T08:00:00");
        // Archiving an archived car again changes nothing.
        db->archive_car(id);
    }
    EXPECT_EQ(row(id)["archived_at"], "2026-01-01T08:00:00") << "archiving again keeps the stamp";
    // false restores. On a car that was never archived, the stamp stays null.
    db->archive_car(active, false);
    EXPECT_TRUE(row(active)["archived_at"].is_null());

    const Json k = db->car(id);
    EXPECT_EQ(k["owner"], "Ivo Kos");
    EXPECT_EQ(k["owner_phone"], "600");
    EXPECT_EQ(k["owner_id"], owner);
    EXPECT_TRUE(db->car(12345).is_null());

    db->run("INSERT INTO repairs(car_id, day, km, title, created_at) VALUES (?, '2026-02-02', 1, 'B', 'x')",
            {active});
    db->run("INSERT INTO repairs(car_id, day, km, title, created_at) VALUES (?, '2025-02-02', 1, 'A', 'x')",
            {active});
    const auto other = db->save_customer({{"name", "Jiný"}});
    db->add_car(other, {{"spz", "C"}});
    db->archive_customer(other);

    std::map<std::string, Json> by_plate;
    // Keyed by plate: the archived A, the active B, and C under an archived owner all appear.
    for (const auto& c : db->cars_overview()) by_plate[c["spz"].get<std::string>()] = c;
    ASSERT_EQ(by_plate.size(), 3u);
    // last_visit is the latest repair day: for B, 2026-02-02 beats 2025-02-02. A has no repairs.
    EXPECT_TRUE(by_plate["A"]["last_visit"].is_null());
    EXPECT_EQ(by_plate["B"]["last_visit"], "2026-02-02");
    EXPECT_FALSE(by_plate["C"]["owner_archived"].is_null());
    EXPECT_EQ(by_plate["C"]["owner"], "Jiný");

    const Json brief = db->all_repairs_brief();
    ASSERT_EQ(brief.size(), 2u);
    // The brief list is oldest first, and each row has five fields.
    EXPECT_EQ(brief[0]["title"], "A");
    EXPECT_EQ(brief[0].size(), 5u);

    // The transferred car changes owner and keeps its repairs.
    db->transfer_car(active, other);
    EXPECT_EQ(db->car(active)["owner_id"], other);
    EXPECT_EQ(db->all_repairs_brief().size(), 2u);
}

}  // namespace
}  // namespace temdix
