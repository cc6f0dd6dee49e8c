/*
 * Tests how documents are numbered, given a status, read typed amounts and quantities, and built
 * from shop settings. NumberingTest stores bare rows directly, then asks suggest_number for the
 * next number, so each expectation follows from the rows stored before it. The status and amount
 * cases each pair an input with its expected result and print the input when a case fails. The
 * supplier and work catalogue cases change one setting at a time and then read back the result
 * built from all of them.
 */
#include "app/documents/documents.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "app/core/errors.hpp"
#include "support.hpp"

namespace temdix {
namespace {

using namespace std::chrono;
using test::StoreTest;

class NumberingTest : public StoreTest {
  protected:
    // A stored document with just the columns the numbering reads.
    void store(const std::string& number, std::string_view kind = "invoice") {
        // Only doc_type and number differ between stored rows; the snapshot, issue and creation
        // dates are the same filler for every row.
        db->run(
            "INSERT INTO documents(doc_type, number, snapshot, issue_date, created_at) "
            "VALUES(?, ?, '{}', '2026-01-01', '2026-01-01T00:00:00')",
            {std::string(kind), number});
    }
    std::string next(std::string_view kind = "invoice",
                     std::optional<year_month_day> day = std::nullopt) {
        return documents::suggest_number(*db, kind, day);
    }
    // Pins the current time at 2026-06-15 for the fixture, which is why every suggestion made
    // without a day falls in the 2026 series.
    test::FixedClock clock{"2026-06-15T10:00:00"};
};

// Each kind has its own prefix (F, DL, CN), and each kind and year is its own series. The 2026
// invoices hold 0147, so the next is 0148. The 2025 row only matters for a 2025 day, giving 0901.
// A year with no rows starts at 0001.
TEST_F(NumberingTest, SeriesPerKindAndYear) {
    EXPECT_EQ(next(), "F 2026/0001");
    store("F 2026/0147");
    store("F 2025/0900");
    store("DL 2026/0003", "delivery");
    EXPECT_EQ(next(), "F 2026/0148");
    EXPECT_EQ(next("delivery"), "DL 2026/0004");
    EXPECT_EQ(next("quote"), "CN 2026/0001");
    EXPECT_EQ(next("invoice", 2025y / 3 / 1), "F 2025/0901");
    EXPECT_EQ(next("invoice", 2027y / 1 / 1), "F 2027/0001");
}

// A cancelled row still counts: its number is never offered again.
TEST_F(NumberingTest, CancelledNumbersStayTaken) {
    store("F 2026/0010");
    db->run("UPDATE documents SET cancelled = 1");
    EXPECT_EQ(next(), "F 2026/0011");
}

// Only "F 2026/" followed by digits alone counts. "7" counts as 7 and "0005" as 5, so the highest
// is 7 and the next is 0008. A suffix, a missing space, lower case or a trailing space drops the
// row from the series.
TEST_F(NumberingTest, OnlyExactSerialsCount) {
    store("F 2026/7");
    store("F 2026/0005");
    for (const char* odd : {"F 2026/0200-A", "F2026/0300", "f 2026/0400", "F 2026/0500 "})
        store(odd);
    EXPECT_EQ(next(), "F 2026/0008");
}

// Four digits is a minimum width, not a limit. The increment works on the decimal digits
// themselves, so 23 nines become a 1 followed by 23 zeros.
TEST_F(NumberingTest, SerialsGrowPastFourDigitsWithoutLimit) {
    store("F 2026/9999");
    EXPECT_EQ(next(), "F 2026/10000");
    // Far beyond any integer type: the series still moves on.
    store("F 2026/99999999999999999999999");
    EXPECT_EQ(next(), "F 2026/100000000000000000000000");
}

// The doc_next_invoice setting can only move the series forward. It must be the same kind and year
// and at least the next number. Surrounding spaces are trimmed and extra zeros are padded back to
// four digits. A lower value, another year, another kind, a bare number or an empty value leaves
// 0148.
TEST_F(NumberingTest, JumpAhead) {
    store("F 2026/0147");
    struct Case {
        const char* setting;
        const char* expected;
    };
    const Case cases[] = {
        {" F 2026/0500 ", "F 2026/0500"}, {"F 2026/00500", "F 2026/0500"},
        {"F 2026/0148", "F 2026/0148"},   {"F 2026/0100", "F 2026/0148"},
        {"F 2025/0500", "F 2026/0148"},   {"DL 2026/0500", "F 2026/0148"},
        {"500", "F 2026/0148"},           {"", "F 2026/0148"},
    };
    for (const auto& c : cases) {
        db->set_setting("doc_next_invoice", c.setting);
        EXPECT_EQ(next(), c.expected) << c.setting;
    }
    // Once the jumped-to number is stored, the series continues from it, and the setting itself
    // stays as written.
    db->set_setting("doc_next_invoice", "F 2026/0500");
    store("F 2026/0500");
    EXPECT_EQ(next(), "F 2026/0501");
    EXPECT_EQ(db->get_setting("doc_next_invoice"), "F 2026/0500");
}

TEST_F(NumberingTest, UnknownKindIsRefused) {
    EXPECT_THROW(next("receipt"), ValueError);
}

// A truthy cancelled (1 or true) wins over everything. Only invoices can be paid or overdue: a
// quote reports "quote" and a delivery note "unpaid" even when long past due. A null or empty
// paid_date counts as unpaid. Overdue means strictly before today: 2026-06-14 is overdue, while
// 2026-06-15 is not.
TEST(DocumentStatus, FirstRuleThatHoldsDecides) {
    const auto today = 2026y / 6 / 15;
    struct Case {
        const char* doc;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"cancelled": 1, "doc_type": "quote"})", "cancelled"},
        {R"({"cancelled": true, "doc_type": "invoice", "paid_date": "2026-01-01"})", "cancelled"},
        {R"({"cancelled": 0, "doc_type": "quote", "paid_date": "2026-01-01"})", "quote"},
        {R"({"doc_type": "invoice", "paid_date": "2026-01-01", "due_date": "2020-01-01"})", "paid"},
        {R"({"doc_type": "invoice", "paid_date": null, "due_date": "2026-06-14"})", "overdue"},
        {R"({"doc_type": "invoice", "paid_date": "", "due_date": "2026-06-15"})", "unpaid"},
        {R"({"doc_type": "invoice", "due_date": null})", "unpaid"},
        {R"({"doc_type": "invoice"})", "unpaid"},
        {R"({"doc_type": "delivery", "due_date": "2020-01-01"})", "unpaid"},
        // A bad due date is read only when it decides.
        {R"({"doc_type": "invoice", "paid_date": "2026-01-01", "due_date": "zítra"})", "paid"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(documents::status(Json::parse(c.doc), today), c.expected) << c.doc;
    // A due date that decides and cannot be read throws a ValueError whose message quotes the bad
    // value.
    try {
        documents::status(Json::parse(R"({"doc_type": "invoice", "due_date": "15. 6."})"), today);
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Datum splatnosti „15. 6.“ není platné.");
    }
}

// Text may use plain or no-break spaces between thousands, a decimal comma and a trailing "Kč".
// Anything else unreadable, including a dot as a thousands separator, another currency, null,
// false, inf or nan, gives 0. Example: 0,125 × 100 is exactly 12.5, which rounds to even as 12.
TEST(DocumentsTypedAmounts, ToHaler) {
    struct Case {
        Json typed;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"1 290,00 Kč", 129000},
        {"1\u00A0290,00 Kč", 129000},
        {"12,5", 1250},
        {"-100", -10000},
        {12.5, 1250},
        {5, 500},
        // Doubles times 100, ties to even.
        {"0,015", 2},
        {"0,025", 2},
        {"0,125", 12},
        {"1.234,50", 0},
        {"12 €", 0},
        {"abc", 0},
        {"", 0},
        {nullptr, 0},
        {false, 0},
        {0, 0},
        {"inf", 0},
        {"nan", 0},
        {"1e5", 10000000},
        {"1e-400", 0},
        {"+3", 300},
        {".5", 50},
    };
    for (const auto& c : cases)
        EXPECT_EQ(documents::to_haler(c.typed), c.expected) << c.typed.dump();
    // Values too large in either direction throw rather than wrap; -1e17 is already refused.
    for (const Json& absurd : {Json("1e300"), Json("1e400"), Json(1e300), Json("-1e17")})
        EXPECT_THROW(documents::to_haler(absurd), ValueError) << absurd.dump();
}

// Unlike amounts, a no-break space inside a quantity makes it unreadable (0), while plain spaces,
// even around the number, are accepted.
TEST(DocumentsTypedAmounts, ToQty) {
    struct Case {
        Json typed;
        double expected;
    };
    const Case cases[] = {
        {"3,5", 3.5}, {"1\u00A0000", 0.0}, {"2 ks", 0.0},       {"", 0.0},    {nullptr, 0.0},
        {2, 2.0},     {"0,5", 0.5},        {" 1 000 ", 1000.0}, {"nan", 0.0},
    };
    for (const auto& c : cases) EXPECT_EQ(documents::to_qty(c.typed), c.expected) << c.typed.dump();
    EXPECT_THROW(documents::to_qty("1e400"), ValueError);
}

// Missing settings become empty strings. Once set, supplier_name decides company_name even when
// empty, hiding shop_name. Of the values tried, only "1" makes a VAT payer. An empty bank_accounts
// gives an empty list, while broken JSON throws.
TEST_F(StoreTest, SupplierFromSettings) {
    db->set_setting("shop_name", "Autoservis Novák");
    db->set_setting("supplier_city", "Brno");
    db->set_setting("bank_accounts", R"([{"name": "Hlavní", "number": "123/0100"}])");
    Json s = documents::supplier(*db);
    EXPECT_EQ(s, Json::parse(R"({"company_name": "Autoservis Novák", "street": "", "zip": "",
        "city": "Brno", "ico": "", "dic": "", "phone": "", "email": "", "web": "",
        "registry_note": "", "accounts": [{"name": "Hlavní", "number": "123/0100"}],
        "vat_payer": false})"));

    db->set_setting("supplier_name", "");
    db->set_setting("bank_accounts", "");
    for (const char* v : {"0", "", "ano", "True"}) {
        db->set_setting("vat_payer", v);
        EXPECT_FALSE(documents::supplier(*db)["vat_payer"]) << v;
    }
    db->set_setting("vat_payer", "1");
    s = documents::supplier(*db);
    EXPECT_EQ(s["company_name"], "");
    EXPECT_EQ(s["accounts"], Json::array());
    EXPECT_TRUE(s["vat_payer"]);

    db->set_setting("bank_accounts", "[{");
    EXPECT_THROW(documents::supplier(*db), ValueError);
}

// With no setting, or an empty one, the built-in catalogue of 11 [name, unit] pairs is returned.
// An explicit "[]" empties it, and text that is not JSON throws.
TEST_F(StoreTest, WorkCatalogue) {
    Json w = documents::works(*db);
    ASSERT_EQ(w.size(), 11u);
    EXPECT_EQ(w[0], Json::array({"Výměna oleje a filtrů", "ks"}));
    EXPECT_EQ(w[10], Json::array({"Práce mechanika", "h"}));
    db->set_setting("work_catalog", "");
    EXPECT_EQ(documents::works(*db).size(), 11u);
    db->set_setting("work_catalog", "[]");
    EXPECT_EQ(documents::works(*db), Json::array());
    db->set_setting("work_catalog", R"([["Lakování", "h"]])");
    EXPECT_EQ(documents::works(*db), Json::parse(R"([["Lakování", "h"]])"));
    db->set_setting("work_catalog", "Lakování");
    EXPECT_THROW(documents::works(*db), ValueError);
}

}  // namespace
}  // namespace temdix
