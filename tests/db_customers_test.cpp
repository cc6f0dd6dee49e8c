/*
 * Tests the customer records of the store: what saving writes and refuses, the recent list and the
 * search, the inspection due list, archiving and restoring with vehicles, anonymising and
 * permanent deletion. CustomerRecords wraps save_customer and add_car so a test names only key
 * fields, inserts repairs by raw SQL and reads archive stamps straight from a table. FixedClock
 * scopes set the time the store stamps, which is how tests order customers and tell one archiving
 * from another. The archive tests check that restoring brings back only the vehicles that left
 * with their owner, also on a store file whose archived_with column was dropped.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/core/errors.hpp"
#include "support.hpp"

namespace temdix {
namespace {

using test::FixedClock;

class CustomerRecords : public test::StoreTest {
protected:
    std::int64_t customer(const std::string& name, Json more = Json::object()) {
        // The name argument overwrites any name in more.
        more["name"] = name;
        return db->save_customer(more);
    }
    std::int64_t car(std::int64_t owner, const std::string& spz, Json more = Json::object()) {
        more["spz"] = spz;
        return db->add_car(owner, more);
    }
    void repair(std::int64_t car_id, const std::string& day, const std::string& doc_ref = "") {
        db->run("INSERT INTO repairs(car_id, day, doc_ref, created_at) VALUES (?, ?, ?, 'x')",
                {car_id, day, doc_ref});
    }
    Json archived_at(const char* table, std::int64_t id) {
        return db->one(std::string("SELECT archived_at FROM ") + table + " WHERE id = ?",
                       {id})["archived_at"];
    }
    // key lets the same helper read car_id from the inspection list.
    std::vector<std::int64_t> ids(const Json& rows, const char* key = "id") {
        std::vector<std::int64_t> out;
        for (const auto& r : rows) out.push_back(r[key].get<std::int64_t>());
        return out;
    }
};

TEST_F(CustomerRecords, SaveStoresFalseValuesAsEmptyTextAndNeverTakesStampsFromTheCaller) {
    FixedClock at("2026-03-01T08:00:00");
    // 0, null and false become empty text, while 60200 is stored as "60200". The archived_at and
    // id given are ignored.
    const auto id = db->save_customer({{"name", "Ivo Kos"},
                                       {"phone", 0},
                                       {"email", nullptr},
                                       {"city", false},
                                       {"zip", 60200},
                                       {"archived_at", "2020-01-01T00:00:00"},
                                       {"id", 99}});
    const Json row = db->customer(id);
    EXPECT_EQ(row["kind"], "");  // no kind given is not "person"
    EXPECT_EQ(row["phone"], "");
    EXPECT_EQ(row["email"], "");
    EXPECT_EQ(row["city"], "");
    EXPECT_EQ(row["zip"], "60200");
    EXPECT_TRUE(row["archived_at"].is_null());
    EXPECT_EQ(row["created_at"], "2026-03-01T08:00:00");
    // A new customer counts as opened when created, so opened_at equals created_at.
    EXPECT_EQ(row["opened_at"], "2026-03-01T08:00:00");

    FixedClock later("2026-03-02T09:00:00");
    // An update keeps created_at and can change kind.
    EXPECT_EQ(db->save_customer({{"name", "Ivo Kos"}, {"kind", "company"}}, id), id);
    EXPECT_EQ(db->customer(id)["kind"], "company");
    EXPECT_EQ(db->customer(id)["created_at"], "2026-03-01T08:00:00");

    // An id with no row writes nothing, yet it is returned.
    EXPECT_EQ(db->save_customer({{"name", "Nikdo"}}, 555), 555);
    EXPECT_TRUE(db->customer(555).is_null());
    EXPECT_EQ(db->q("SELECT id FROM customers").size(), 1u);

    // NaN and infinity are refused with the same message as for appointments.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        try {
            db->save_customer({{"name", "X"}, {"phone", bad}});
            ADD_FAILURE() << bad;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "Nekonečno ani neurčité číslo nelze uložit.");
        }
    }
}

TEST_F(CustomerRecords, RecentCustomersLeaveOutTheNeverOpenedArchivedAndAnonymised) {
    std::int64_t opened, archived, anonymised, never;
    {
        FixedClock at("2026-03-01T08:00:00");
        opened = customer("Otevřený");
        archived = customer("Archivovaný");
        anonymised = customer("Anonymní");
        never = customer("Nikdy");
        // Clearing opened_at makes this a customer that was never opened.
        db->run("UPDATE customers SET opened_at = NULL WHERE id = ?", {never});
        db->archive_customer(archived);
        db->anonymize_customer(anonymised);
    }
    {
        FixedClock later("2026-03-01T09:00:00");
        const auto newest = customer("Nový");
        // Most recently opened first. Archived, anonymised and never-opened customers are left
        // out.
        EXPECT_EQ(ids(db->recent_customers()), (std::vector<std::int64_t>{newest, opened}));
    }
    FixedClock reopened("2026-03-01T10:00:00");
    // mark_opened gives opened a later stamp, so a limit of 1 returns only it, and a negative
    // limit returns nothing.
    db->mark_opened(opened);
    EXPECT_EQ(ids(db->recent_customers(1)), (std::vector<std::int64_t>{opened}));
    EXPECT_TRUE(db->recent_customers(-1).empty());
}

TEST_F(CustomerRecords, InspectionListHasNoLowerBoundAndSkipsEverythingArchived) {
    const auto active = customer("Aktivní", {{"phone", "600"}});
    const auto gone = customer("Archivovaný");
    // The dates sit around the query day 2026-03-01. April 30 is in and May 1 is out. The 2024
    // date is in, since there is no lower bound. A car with no date is never listed.
    const auto due = car(active, "1A1 0001", {{"stk_until", "2026-04-30"}});
    const auto overdue = car(active, "1A1 0002", {{"stk_until", "2024-02-10"}});
    car(active, "1A1 0003", {{"stk_until", "2026-05-01"}});
    car(active, "1A1 0004");
    db->archive_car(car(active, "1A1 0005", {{"stk_until", "2026-03-10"}}));
    car(gone, "1A1 0006", {{"stk_until", "2026-03-10"}});
    db->archive_customer(gone);

    const Json rows = db->stk_soon("2026-03-01");
    // Sorted by stk_until, overdue first. Each row carries the owner's id and phone.
    EXPECT_EQ(ids(rows, "car_id"), (std::vector<std::int64_t>{overdue, due}));
    EXPECT_EQ(rows[1]["customer_id"], active);
    EXPECT_EQ(rows[1]["phone"], "600");
    // With 0 days, only the overdue car remains.
    EXPECT_EQ(db->stk_soon("2026-03-01", 0).size(), 1u);

    // Day counts far out of range are refused as ValueError, and so is a date not in ISO form.
    for (auto days : {std::numeric_limits<std::int64_t>::max(), std::int64_t{-4'000'000}})
        EXPECT_THROW(db->stk_soon("2026-03-01", days), ValueError) << days;
    EXPECT_THROW(db->stk_soon("1. 3. 2026"), ValueError);
}

TEST_F(CustomerRecords, ChooserMatchesNameOrPhoneInSearchForm) {
    std::int64_t older, newer, archived;
    {
        FixedClock at("2026-03-01T08:00:00");
        older = customer("Jana Nová-Kosová", {{"phone", "777 123 456"}, {"city", "Brno"}});
    }
    {
        FixedClock at("2026-03-01T09:00:00");
        newer = customer("Petr_Kos", {{"phone", "603111222"}});
        archived = customer("Kos Archivní");
        db->archive_customer(archived);
    }
    const auto never = customer("Aleš Nikdy");
    db->run("UPDATE customers SET opened_at = NULL WHERE id = ?", {never});

    // Each case is the search text and the expected ids, newest first. Empty or separator-only
    // text lists every customer that is not archived, even one never opened. Names match across
    // case and a dropped hyphen. Phones match with their spaces removed on both sides, so "7771
    // 23" finds "777 123 456". "r_k" finds only Petr_Kos. Archived customers are never found.
    const std::vector<std::pair<Json, std::vector<std::int64_t>>> cases{
        {nullptr, {newer, older, never}},
        {" - -  ", {newer, older, never}},
        {"novákos", {older}},
        {"KOSOVÁ", {older}},
        {"123456", {older}},
        {"603 111", {newer}},
        {"7771 23", {older}},
        {"%", {newer, older, never}},
        {"r_k", {newer}},
        {"archivní", {}},
        {std::string(60'000, 'k'), {}},  // longer than SQLite takes as a pattern
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(ids(db->customers_pick(text)), expected) << text.dump().substr(0, 40);
    EXPECT_EQ(db->customers_pick("", 1).size(), 1u);
    // Each picked row has four fields.
    EXPECT_EQ(db->customers_pick("kos")[0].size(), 4u);
    // A 60 000-character name must still be found with the long text that found nothing above.
    const auto longest = customer("Ing. " + std::string(60'000, 'k'));
    EXPECT_EQ(ids(db->customers_pick(std::string(60'000, 'k'))), std::vector{longest});
}

TEST_F(CustomerRecords, ArchiveAndRestoreMoveExactlyTheVehiclesThatLeftTogether) {
    const auto c = customer("Ivo Kos");
    const auto a = car(c, "A");
    const auto b = car(c, "B");
    const auto earlier = car(c, "C");
    {
        FixedClock at("2026-01-05T10:00:00");
        // C is archived on its own, a month before the customer.
        db->archive_car(earlier);
    }
    {
        FixedClock at("2026-02-01T10:00:00");
        // The customer's active cars get the customer's stamp, and C keeps its earlier one.
        db->archive_customer(c);
    }
    EXPECT_EQ(archived_at("customers", c), "2026-02-01T10:00:00");
    EXPECT_EQ(archived_at("cars", a), "2026-02-01T10:00:00");
    EXPECT_EQ(archived_at("cars", b), "2026-02-01T10:00:00");
    EXPECT_EQ(archived_at("cars", earlier), "2026-01-05T10:00:00");

    // Archiving an archived customer again must not cut it off from its vehicles.
    {
        FixedClock at("2026-02-09T10:00:00");
        db->archive_customer(c);
    }
    EXPECT_EQ(archived_at("customers", c), "2026-02-01T10:00:00");

    // D is added while the customer is archived. Restoring brings back A, B and D, but not C,
    // which left on its own.
    const auto joined_later = car(c, "D");
    db->archive_customer(c, false);
    EXPECT_TRUE(archived_at("customers", c).is_null());
    EXPECT_TRUE(archived_at("cars", a).is_null());
    EXPECT_TRUE(archived_at("cars", b).is_null());
    EXPECT_TRUE(archived_at("cars", joined_later).is_null());
    EXPECT_EQ(archived_at("cars", earlier), "2026-01-05T10:00:00");
    EXPECT_EQ(ids(db->customer_cars(c)), (std::vector<std::int64_t>{a, b, joined_later}));

    // Restoring an active customer touches no vehicle.
    db->run("UPDATE cars SET archived_at = NULL WHERE id = ?", {earlier});
    db->archive_car(a);
    const Json stamp = archived_at("cars", a);
    db->archive_customer(c, false);
    EXPECT_EQ(archived_at("cars", a), stamp);
}

TEST_F(CustomerRecords, AVehicleArchivedOnItsOwnStaysSoWhenItsOwnerComesBackFromTheSameSecond) {
    const auto c = customer("Ivo Kos");
    const auto alone = car(c, "A");
    const auto along = car(c, "B");
    {
        FixedClock at("2026-02-01T10:00:00");
        // Both archivings fall in the same second, so the stamps alone cannot tell which car went
        // with the customer.
        db->archive_car(alone);
        db->archive_customer(c);
    }
    ASSERT_EQ(archived_at("cars", alone), archived_at("cars", along));
    // alone stays archived, so the store tracks which archiving took each car, not just the time.
    db->archive_customer(c, false);
    EXPECT_EQ(archived_at("cars", alone), "2026-02-01T10:00:00");
    EXPECT_TRUE(archived_at("cars", along).is_null());

    // A store written before the vehicles named the archiving that took them
    // along: opened now, it gets the column empty and goes by the stamp.
    {
        FixedClock at("2026-03-01T10:00:00");
        db->archive_customer(c);
    }
    const auto file = db->path();
    // The store is closed so raw SQLite can alter its file, then a new Database is opened on it.
    db.reset();
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "ALTER TABLE cars DROP COLUMN archived_with", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    db = std::make_unique<Database>(file);
    // Here alone's stamp is from February and the customer's from March, so comparing stamps still
    // separates them.
    db->archive_customer(c, false);
    EXPECT_TRUE(archived_at("cars", along).is_null());
    EXPECT_EQ(archived_at("cars", alone), "2026-02-01T10:00:00");
}

TEST_F(CustomerRecords, AnonymisingBlanksPersonalDataAndKeepsHistory) {
    const auto c = db->save_customer({{"kind", "company"},
                                      {"name", "Kos s.r.o."},
                                      {"phone", "600"},
                                      {"email", "a@b.cz"},
                                      {"street", "Dlouhá 1"},
                                      {"city", "Brno"},
                                      {"zip", "60200"},
                                      {"ico", "12345678"},
                                      {"dic", "CZ12345678"},
                                      {"note", "VIP"}});
    const auto k = car(c, "2AB 4512", {{"vin", "TMB123"}});
    db->anonymize_customer(c);
    const Json row = db->customer(c);
    // Anonymising replaces the name, blanks the contact fields and clears opened_at. It keeps
    // kind, ico and dic, and leaves the cars with their VIN.
    EXPECT_EQ(row["name"], "Smazaný zákazník");
    for (const char* f : {"phone", "email", "street", "city", "zip", "note"}) EXPECT_EQ(row[f], "") << f;
    EXPECT_TRUE(row["opened_at"].is_null());
    EXPECT_EQ(row["kind"], "company");
    EXPECT_EQ(row["ico"], "12345678");
    EXPECT_EQ(row["dic"], "CZ12345678");
    EXPECT_EQ(db->customer_cars(c)[0]["vin"], "TMB123");
    EXPECT_EQ(db->customer_cars(c)[0]["id"], k);
}

TEST_F(CustomerRecords, PermanentDeleteIsRefusedForDocumentsEvenOnAnArchivedVehicle) {
    const auto c = customer("Ivo Kos");
    const auto k = car(c, "A");
    // A repair with a doc_ref counts as a document even after its car is archived.
    repair(k, "2026-01-01", "F 2026/0001");
    db->archive_car(k);
    EXPECT_EQ(db->customer_doc_count(c), 1);
    try {
        db->delete_customer(c);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Zákazník má doklady, natrvalo ho smazat nejde.");
    }
    EXPECT_FALSE(db->customer(c).is_null());
    EXPECT_EQ(db->q("SELECT id FROM repairs").size(), 1u);
}

TEST_F(CustomerRecords, PermanentDeleteTakesDependentRowsAndLeavesNoStaleIdsBehind) {
    // Created so that the deleted rows are the newest ones, whose ids come back.
    const auto other = customer("Jiný");
    const auto c = customer("Ivo Kos");
    const auto k = car(c, "A");
    const auto moved_in = car(other, "B");
    // moved_in came from other, so other's appointment with it must lose the car link when c is
    // deleted.
    db->transfer_car(moved_in, c);
    db->save_interval(k, "oil", {{"every_km", 15000}});
    repair(k, "2026-01-01");
    db->run("INSERT INTO photos(car_id, file, created_at) VALUES (?, 'f1', 'x')", {k});
    const auto appt = db->run(
        "INSERT INTO appointments(day, start_min, end_min, customer_id, car_id, name, car_text, "
        "created_at) VALUES ('2026-03-02', 480, 540, ?, ?, 'Ivo Kos', 'Octavia', 'x')",
        {c, k});
    const auto other_appt = db->run(
        "INSERT INTO appointments(day, start_min, end_min, customer_id, car_id, created_at) "
        "VALUES ('2026-03-02', 600, 660, ?, ?, 'x')",
        {other, moved_in});
    // A quote writes no repair row, so it does not block the delete.
    const auto quote = db->run(
        "INSERT INTO documents(doc_type, number, customer_id, car_id, snapshot, issue_date, "
        "created_at) VALUES ('quote', 'CN 2026/0001', ?, ?, '{\"customer\": \"Ivo Kos\"}', "
        "'2026-01-01', 'x')",
        {c, k});

    // The delete takes c's cars, including the transferred one, with their intervals, repairs and
    // photos. Appointments and documents stay, with the ids cleared and the typed texts kept.
    db->delete_customer(c);
    EXPECT_TRUE(db->customer(c).is_null());
    for (const char* table : {"intervals", "repairs", "photos"})
        EXPECT_TRUE(db->q(std::string("SELECT id FROM ") + table).empty()) << table;
    EXPECT_EQ(ids(db->q("SELECT id FROM cars")), std::vector<std::int64_t>{});

    const Json a = db->one("SELECT * FROM appointments WHERE id = ?", {appt});
    EXPECT_TRUE(a["customer_id"].is_null());
    EXPECT_TRUE(a["car_id"].is_null());
    EXPECT_EQ(a["name"], "Ivo Kos");
    EXPECT_EQ(a["car_text"], "Octavia");
    EXPECT_EQ(a["start_min"], 480);
    const Json b = db->one("SELECT * FROM appointments WHERE id = ?", {other_appt});
    EXPECT_EQ(b["customer_id"], other);
    EXPECT_TRUE(b["car_id"].is_null());  // the vehicle went with its new owner

    const Json d = db->one("SELECT * FROM documents WHERE id = ?", {quote});
    EXPECT_TRUE(d["customer_id"].is_null());
    EXPECT_TRUE(d["car_id"].is_null());
    EXPECT_EQ(d["snapshot"], "{\"customer\": \"Ivo Kos\"}");

    // The freed row ids come back for new records, which start without documents.
    const auto again = customer("Nový");
    // The new records reuse c's and k's ids and find no documents, so no link survived.
    EXPECT_EQ(again, c);
    const auto again_car = db->add_car(other, {{"spz", "NEW"}});
    EXPECT_EQ(again_car, k);
    EXPECT_TRUE(db->q("SELECT id FROM documents WHERE customer_id = ? OR car_id = ?", {again, again_car})
                    .empty());
}

TEST_F(CustomerRecords, OverviewListsVehiclesSharingTheCustomersArchiveState) {
    const auto active = customer("Aktivní");
    const auto shown = car(active, "A");
    const auto alone = car(active, "B");
    // B is archived alone while its owner is active, so it is not listed, yet its repair still
    // sets last_visit to 2026-02-03.
    db->archive_car(alone);
    repair(alone, "2026-02-03");
    repair(shown, "2025-11-11");

    const auto gone = customer("Archivovaný");
    const auto with_it = car(gone, "C");
    {
        FixedClock at("2026-01-01T00:00:00");
        // D was archived before its owner, so it is not listed under gone, while C went with the
        // owner's archiving and is.
        db->archive_car(car(gone, "D"));
    }
    db->archive_customer(gone);
    // E joined after the archiving and is still active, so it does not share the owner's state and
    // is left out.
    const auto joined_later = car(gone, "E");
    const auto empty = customer("Bez aut");

    std::map<std::int64_t, Json> by_id;
    for (const auto& c : db->customers_overview()) by_id[c["id"].get<std::int64_t>()] = c;
    // Three customers: the archived one and the one without cars are listed too.
    ASSERT_EQ(by_id.size(), 3u);
    EXPECT_EQ(ids(by_id[active]["cars"]), std::vector<std::int64_t>{shown});
    EXPECT_EQ(by_id[active]["last_visit"], "2026-02-03");
    EXPECT_EQ(ids(by_id[gone]["cars"]), std::vector<std::int64_t>{with_it});
    EXPECT_NE(joined_later, with_it);
    // gone's cars have no repairs, so last_visit is null.
    EXPECT_TRUE(by_id[gone]["last_visit"].is_null());
    EXPECT_TRUE(by_id[empty]["cars"].empty());

    const Json& c = by_id[active];
    std::vector<std::string> keys;
    for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
    // Key order is compared, so the order of the overview's fields is part of what callers get.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "name", "phone", "street", "city",
                                              "archived_at", "last_visit", "cars"}));
    // Each listed car has nine fields.
    EXPECT_EQ(c["cars"][0].size(), 9u);
}

}  // namespace
}  // namespace temdix
