/*
 * Tests the document store behind the shared `db` of `test::StoreTest`: saving a document with its
 * line items and editing it in place, listing and reading documents, looking up numbers, updating
 * single columns, keeping the repair row of a document, and summing unpaid and paid invoices for a
 * month. The fixture helpers build the header and item JSON that `save_document` takes.
 * `invoice()` stores one document per call, each under its own number. `test::FixedClock` pins the
 * current time wherever a `created_at` value is checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "app/core/errors.hpp"
#include "support.hpp"

namespace temdix {
namespace {

// Adds builders for document input and a counter that gives each stored invoice a distinct number.
class DocumentStoreTest : public test::StoreTest {
  protected:
    // The issue date is used for both `issue_date` and `tax_date`; all nullable links and dates
    // start null, and `total` starts at 0.
    static Json header(const std::string& number, const std::string& issue = "2026-12-01") {
        return Json{{"doc_type", "invoice"},
                    {"number", number},
                    {"customer_id", nullptr},
                    {"car_id", nullptr},
                    {"snapshot", "{}"},
                    {"issue_date", issue},
                    {"due_date", nullptr},
                    {"tax_date", issue},
                    {"payment_method", "prevod"},
                    {"currency", "CZK"},
                    {"billing_text", ""},
                    {"mileage", nullptr},
                    {"note", ""},
                    {"paid_date", nullptr},
                    {"total", 0},
                    {"party_search", "Jan"},
                    {"rate", ""}};
    }
    // Item i has price 100*(i+1) and quantity 1.5, so `lines(3)` gives prices 100, 200 and 300,
    // each at a VAT rate of 21.
    static Json lines(int n) {
        Json out = Json::array();
        for (int i = 0; i < n; ++i)
            out.push_back({{"description", "Řádek " + std::to_string(i)},
                           {"quantity", 1.5},
                           {"unit", "h"},
                           {"unit_price", 100 * (i + 1)},
                           {"vat_rate", 21}});
        return out;
    }
    // A stored invoice for the overview.
    void invoice(std::int64_t total, const std::string& issue, Json due, Json paid,
                 const std::string& currency = "CZK", const std::string& rate = "",
                 const std::string& kind = "invoice", int cancelled = 0) {
        // Numbers run N1, N2, …, so repeated calls never collide on the number check that
        // `save_document` makes.
        Json h = header("N" + std::to_string(++serial), issue);
        h["doc_type"] = kind;
        h["total"] = total;
        h["due_date"] = std::move(due);
        h["paid_date"] = std::move(paid);
        h["currency"] = currency;
        h["rate"] = rate;
        const auto id = db->save_document(h, Json::array());
        // The header carries no `cancelled` value, so a cancelled invoice is made by a separate
        // update after the save.
        if (cancelled) db->document_update(id, {{"cancelled", 1}});
    }
    int serial = 0;
};

// A new save fills defaults (not cancelled, empty history, no repair, the clock's time). An edit
// replaces the items but keeps the stored cancel flag, history, repair link and creation time.
TEST_F(DocumentStoreTest, SaveNewThenEditReplacesLines) {
    test::FixedClock clock("2026-12-01T09:00:00");
    // Items are stored with `position` 0..n-1 in the order given, which the loop below checks.
    const auto id = db->save_document(header("F 2026/0001"), lines(5));
    Json doc = db->document(id);
    EXPECT_EQ(doc["cancelled"], 0);
    EXPECT_EQ(doc["history"], "[]");
    EXPECT_EQ(doc["repair_id"], nullptr);
    EXPECT_EQ(doc["created_at"], "2026-12-01T09:00:00");
    ASSERT_EQ(doc["items"].size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(doc["items"][i]["position"], i);
        EXPECT_EQ(doc["items"][i]["unit_price"], 100 * (i + 1));
    }
    EXPECT_EQ(doc["items"][0]["quantity"], 1.5);

    // These columns are set only through `document_update`; the later edit shows which of them a
    // save keeps and which it overwrites.
    db->document_update(id, {{"cancelled", 1},
                             {"history", R"([{"at": "x", "text": "Vystaveno"}])"},
                             {"repair_id", 7},
                             {"paid_date", "2026-12-02"}});
    test::FixedClock later("2026-12-05T09:00:00");
    Json edited = header("F 2026/0001");
    edited["note"] = "Upraveno";
    Json three = lines(3);
    three[0].erase("vat_rate");
    // Passing the stored id edits in place and returns the same id, even under a later clock.
    EXPECT_EQ(db->save_document(edited, three, id), id);
    doc = db->document(id);
    EXPECT_EQ(doc["note"], "Upraveno");
    EXPECT_EQ(doc["paid_date"], nullptr);  // a save without the stored payment clears it
    EXPECT_EQ(doc["cancelled"], 1);
    EXPECT_EQ(doc["repair_id"], 7);
    EXPECT_EQ(doc["history"], R"([{"at": "x", "text": "Vystaveno"}])");
    EXPECT_EQ(doc["created_at"], "2026-12-01T09:00:00");
    ASSERT_EQ(doc["items"].size(), 3u);
    // An item saved without `vat_rate` reads back with 0.
    EXPECT_EQ(doc["items"][0]["vat_rate"], 0);
    // Counting every row of `document_items` shows that the five old lines were removed, not left
    // beside the three new ones.
    EXPECT_EQ(db->q("SELECT id FROM document_items").size(), 3u);
    EXPECT_EQ(doc["items"][2]["description"], "Řádek 2");
}

// Each failing save must throw and leave the documents, and the first document's two items,
// exactly as they were.
TEST_F(DocumentStoreTest, FailedSaveLeavesNothingBehind) {
    const auto id = db->save_document(header("F 2026/0001"), lines(2));
    struct Case {
        Json data, items;
        std::optional<std::int64_t> did;
    };
    Json no_unit = lines(2);
    no_unit[1].erase("unit");
    Json null_description = lines(2);
    null_description[1]["description"] = nullptr;
    Json no_number = header("F 2026/0003");
    no_number.erase("number");
    // The cases are: an item missing a key, a null description, a number already used, a header
    // without a number, an edit with a bad item, and an edit of an id that has no document.
    const Case cases[] = {
        {header("F 2026/0002"), no_unit, std::nullopt},
        {header("F 2026/0002"), null_description, std::nullopt},
        {header("F 2026/0001"), lines(1), std::nullopt},  // number taken
        {no_number, lines(1), std::nullopt},
        {header("F 2026/0009"), null_description, id},
        {header("F 2026/0009"), lines(1), 4242},  // no such document: its line has no parent
    };
    for (const auto& c : cases) {
        EXPECT_ANY_THROW(db->save_document(c.data, c.items, c.did)) << c.data.dump();
        // Only the first document's number may remain, so no partial header row survives any of
        // the cases.
        EXPECT_EQ(db->q("SELECT number FROM documents"),
                  Json::parse(R"([{"number": "F 2026/0001"}])"));
        // Even the failed edit of `id` leaves its two original lines in place.
        EXPECT_EQ(db->document(id)["items"].size(), 2u);
    }
    Json no_unit_one = lines(1);
    no_unit_one[0].erase("unit");
    // With a single item the error message can be checked exactly, and it names the missing key.
    try {
        db->save_document(header("F 2026/0002"), no_unit_one);
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Položce dokladu chybí údaj „unit“.");
    }
}

TEST_F(DocumentStoreTest, ListReadAndNumbers) {
    const auto a = db->save_document(header("F 2026/0001", "2026-11-30"), lines(1));
    // The lower-case number is used by the number checks below to show what matches with or
    // without regard to case.
    const auto b = db->save_document(header("f 2026/0003", "2026-12-01"), Json::array());
    const auto c = db->save_document(header("F 2026/0003A", "2026-12-01"), Json::array());
    db->save_document(header("F 2025/0001", "2025-12-01"), Json::array());
    db->document_update(a, {{"cancelled", 1}});

    const Json list = db->documents_list();
    ASSERT_EQ(list.size(), 4u);
    // Documents with the same issue date come newest id first (c before b), and the list runs from
    // the latest issue date back; the cancelled document a stays in the list.
    EXPECT_EQ(list[0]["id"], c);
    EXPECT_EQ(list[1]["id"], b);
    EXPECT_EQ(list[2]["id"], a);
    std::vector<std::string> keys;
    for (const auto& [k, v] : list[0].items()) keys.push_back(k);
    // The list rows carry exactly these columns in this order: no items, history, note, creation
    // time or repair link.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "doc_type", "number", "customer_id", "car_id",
                                              "snapshot", "issue_date", "due_date", "paid_date",
                                              "cancelled", "total", "currency", "billing_text",
                                              "payment_method"}));

    EXPECT_EQ(db->document(4242), nullptr);
    EXPECT_EQ(db->document(b)["items"], Json::array());

    // The prefix matches "f 2026/0003" regardless of case but leaves out "F 2025/0001"; the result
    // is sorted here so the check does not depend on the order returned.
    auto numbers = db->numbers_like("F 2026/");
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<std::string>{"F 2026/0001", "F 2026/0003A", "f 2026/0003"}));

    EXPECT_TRUE(db->number_taken("F 2026/0001"));
    // The second argument excludes that document, so the number an edited document already has
    // does not count as taken.
    EXPECT_FALSE(db->number_taken("F 2026/0001", a));
    EXPECT_TRUE(db->number_taken("F 2026/0001", b));
    // Only the lower-case "f 2026/0003" and "F 2026/0003A" exist, so this exact check does not
    // match regardless of case or by prefix.
    EXPECT_FALSE(db->number_taken("F 2026/0003"));
}

TEST_F(DocumentStoreTest, UpdateTakesOnlyKnownColumns) {
    const auto id = db->save_document(header("F 2026/0001"), Json::array());
    const Json before = db->document(id);
    struct Case {
        Json fields;
        const char* message;
    };
    // Column names come from the caller's keys, so any name outside the allowed set is refused,
    // including one written like an SQL fragment, as well as `id` and `created_at`; an empty
    // change and a NaN total are refused too.
    const Case cases[] = {
        {{{"paid_date", "2026-12-02"}, {"total = 0, number", "x"}},
         "Doklad nemá údaj „total = 0, number“."},
        {{{"id", 99}}, "Doklad nemá údaj „id“."},
        {{{"created_at", "x"}}, "Doklad nemá údaj „created_at“."},
        {Json::object(), "Není zadáno, co se má na dokladu změnit."},
        {{{"total", std::nan("")}}, "Nekonečno ani neurčité číslo nelze uložit."},
    };
    for (const auto& c : cases) {
        try {
            db->document_update(id, c.fields);
            ADD_FAILURE() << c.fields.dump();
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // The whole update is refused: in the first case the valid `paid_date` beside the bad key
        // is not written either.
        EXPECT_EQ(db->document(id), before);
    }
    db->document_update(id, {{"paid_date", "2026-12-02"}, {"cancelled", 1}});
    EXPECT_EQ(db->document(id)["paid_date"], "2026-12-02");
    db->document_update(id, {{"paid_date", nullptr}});
    EXPECT_EQ(db->document(id)["paid_date"], nullptr);
    // An update of an id that has no document changes nothing and throws nothing.
    db->document_update(4242, {{"cancelled", 1}});  // no such document: nothing changes
}

TEST_F(DocumentStoreTest, RepairRowOfADocument) {
    test::FixedClock clock("2026-12-01T09:00:00");
    // A real customer and car are needed because the repair row refers to the car.
    const auto owner =
        db->run("INSERT INTO customers(name, created_at) VALUES('J', ?)", {db::now_iso()});
    const auto car =
        db->run("INSERT INTO cars(customer_id, created_at) VALUES(?, ?)", {owner, db::now_iso()});
    const auto first = db->upsert_repair_for_doc(std::nullopt, car, "2026-12-01", std::nullopt,
                                                 "Faktura", "olej", "F 2026/0001", 1500);
    db->run("UPDATE repairs SET mechanic = 'Pepa' WHERE id = ?", {first});
    test::FixedClock later("2026-12-03T09:00:00");
    // Upserting with an existing id rewrites the fields passed in but keeps `mechanic`, which the
    // upsert does not take, and keeps the original `created_at`.
    EXPECT_EQ(db->upsert_repair_for_doc(first, car, "2026-12-02", 120000, "Faktura 2", "",
                                        "F 2026/0001", 1600),
              first);
    EXPECT_EQ(
        db->repair(first),
        Json::parse(R"({"id": )" + std::to_string(first) + R"(, "car_id": )" + std::to_string(car) +
                    R"(, "day": "2026-12-02", "km": 120000, "title": "Faktura 2", "parts": "",
                          "doc_ref": "F 2026/0001", "price": 1600, "created_at": "2026-12-01T09:00:00",
                          "works": "", "note": "", "mechanic": "Pepa", "items": ""})"));
    db->delete_repair(first);
    // Once the row is deleted, an upsert with its old id inserts a fresh row, stamped with the
    // later clock.
    const auto again = db->upsert_repair_for_doc(first, car, "2026-12-02", std::nullopt, "F", "",
                                                 "F 2026/0001", 1600);
    EXPECT_NE(again, 0);
    EXPECT_EQ(db->repair(again)["created_at"], "2026-12-03T09:00:00");
    // A car id with no row makes the insert fail with `DbError` rather than a `ValueError`.
    EXPECT_THROW(db->upsert_repair_for_doc(std::nullopt, 4242, "2026-12-02", std::nullopt, "F", "",
                                           "F 2026/0002", 1),
                 DbError);
}

TEST_F(DocumentStoreTest, OverviewWithoutInvoices) {
    // With nothing counted, `any` is false and every sum and count is 0.
    const Json zero = Json::parse(R"({"any": false, "unpaid_sum": 0, "unpaid_n": 0, "overdue_n": 0,
                                      "month_sum": 0, "month_paid": 0})");
    EXPECT_EQ(db->invoices_overview("2026-12", "2026-12-15"), zero);
    invoice(1000, "2026-12-01", nullptr, nullptr, "CZK", "", "delivery");
    invoice(1000, "2026-12-01", nullptr, nullptr, "CZK", "", "quote");
    invoice(1000, "2026-12-01", nullptr, nullptr, "CZK", "", "invoice", 1);
    // Delivery notes, quotes and a cancelled invoice leave the overview at zero.
    EXPECT_EQ(db->invoices_overview("2026-12", "2026-12-15"), zero);
}

TEST_F(DocumentStoreTest, OverviewOfCrownAndEuroInvoices) {
    invoice(100000, "2026-12-01", "2026-12-15", nullptr);                  // due today: not overdue
    invoice(20000, "2026-12-02", "2026-12-14", "");                        // due yesterday: overdue
    invoice(30000, "2026-11-20", "2026-11-30", "2026-12-03");              // paid in December
    invoice(40000, "2026-12-05", nullptr, nullptr);                        // no due date
    invoice(10000, "2026-12-06", "2026-12-01", nullptr, "EUR", "25.125");  // 251250 haléř
    invoice(1, "2026-11-06", nullptr, "2026-12-01", "EUR", "24.5");        // 25: the tie goes up
    invoice(12345, "2026-10-06", nullptr, nullptr, "EUR", "24.35");        // 300601
    invoice(500, "2026-12-07", nullptr, nullptr, "EUR", "");               // no rate: as stored
    // Today is the 15th, and an empty `paid_date` counts as unpaid. Six invoices are unpaid, and
    // only those due the 14th and the 1st are overdue. Money is in haléř at the stored rate with
    // halves rounded up, so 12345 × 24.35 = 300600.75 gives 300601. `month_sum` takes the five
    // invoices issued in December, and `month_paid` takes the two paid in December.
    EXPECT_EQ(db->invoices_overview("2026-12", "2026-12-15"),
              (Json{{"any", true},
                    {"unpaid_sum", 100000 + 20000 + 40000 + 251250 + 300601 + 500},
                    {"unpaid_n", 6},
                    {"overdue_n", 2},
                    {"month_sum", 100000 + 20000 + 40000 + 251250 + 500},
                    {"month_paid", 30000 + 25}}));
}

TEST_F(DocumentStoreTest, OverviewRefusesAStoredRateThatIsNoNumber) {
    // A decimal comma makes the stored rate unreadable as a number, so the whole overview throws
    // instead of skipping or misreading that invoice.
    invoice(100, "2026-12-01", nullptr, nullptr, "EUR", "25,125");
    EXPECT_THROW(db->invoices_overview("2026-12", "2026-12-15"), ValueError);
}

}  // namespace
}  // namespace temdix
