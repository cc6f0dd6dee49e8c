// The demo shop of the preview store: what one seeding writes, the formulas
// behind the generated customers, the documents made through the page's
// methods, when a store is wiped or left alone, and that a failure part-way
// leaves the store as it was.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "app/demo/demo.hpp"
#include "app/documents/documents.hpp"
#include "app/shell/api.hpp"
#include "support.hpp"

namespace temdix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test::ScopedEnv;

// The fixed seeding day for every Demo test; all expected dates are counted from it, so the
// results do not depend on when the tests run.
constexpr year_month_day DAY{year{2026}, month{12}, std::chrono::day{4}};

// Returns the ISO date that lies offset days from DAY, going back when offset is negative; e.g.
// days_from(-22) is 2026-11-12 and days_from(13) is 2026-12-17.
std::string days_from(int offset) {
    return clock::iso_date(year_month_day{sys_days(DAY) + days(offset)});
}

// Each test gets the store and scratch folder of test::StoreTest, two environment variables held
// for the fixture's lifetime, and a clock pinned to a fixed time on DAY.
class Demo : public test::StoreTest {
protected:
    // Expects the query to yield one row with an integer column named n, so every count query
    // passed here aliases its count AS n.
    std::int64_t count(const std::string& sql) { return db->one(sql)["n"].get<std::int64_t>(); }
    // The table name is pasted into the SQL, so it takes only the fixed names the tests spell out.
    std::int64_t rows(const std::string& table) {
        return count("SELECT COUNT(*) AS n FROM " + table);
    }
    // The preview flag defaults to true; the OnlyAnOlderDemoIsWiped cases show that with false
    // even an older demo is left untouched.
    void seed(bool preview = true) { demo::seed(*db, DAY, preview); }

    // The documents' PDF files go to the scratch folder.
    ScopedEnv home_{"TEMDIX_HOME", dir.path().c_str()};
    ScopedEnv no_open_{"TEMDIX_NO_OPEN", "1"};
    // Pins the clock to DAY, so stamps written while seeding, such as the paid dates of documents,
    // fall on the seeding day.
    test::FixedClock clock_{"2026-12-04T10:15:00"};
};

TEST_F(Demo, OneSeedingWritesTheWholeShop) {
    seed();
    // The version key reads "12" after a seeding; the wipe tests treat any other value, such as
    // "11", as an older demo.
    EXPECT_EQ(db->get_setting("demo_version"), "12");
    EXPECT_EQ(rows("settings"), 12);
    EXPECT_EQ(rows("mechanics"), 2);
    EXPECT_EQ(rows("customers"), 48);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM customers WHERE kind = 'company'"), 1);
    EXPECT_EQ(rows("cars"), 60);
    // Only the former customer and the car are archived, with one stamp.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM customers c JOIN cars k ON k.customer_id = c.id "
                    "WHERE c.archived_at IS NOT NULL AND k.archived_at = c.archived_at"),
              1);
    // Only one car in the whole store is archived, so it is the one joined to the archived
    // customer with the same stamp.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM cars WHERE archived_at IS NOT NULL"), 1);
    // 102 of the demo's own and eight the documents add.
    EXPECT_EQ(rows("repairs"), 110);
    // A repair counts as the demo's own when its reference is empty or matches no document number;
    // the other eight carry the numbers of documents.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM repairs WHERE doc_ref = '' OR doc_ref NOT IN "
                    "(SELECT number FROM documents)"),
              102);
    EXPECT_EQ(rows("documents"), 10);
    // Of the 15 links, 5 are favourites and they fall into 4 groups.
    EXPECT_EQ(rows("links"), 15);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM links WHERE favorite = 1"), 5);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT grp) AS n FROM links"), 4);

    // Each row pairs a comparison with DAY and a status with its expected count: today holds 1
    // done, 2 working and 2 planned; the past holds only done (9) and the future only planned (7),
    // so 5 + 9 + 7 gives the 21 appointments.
    struct Calendar {
        std::string where, status;
        std::int64_t n;
    } calendar[] = {{"day = ?", "done", 1}, {"day = ?", "working", 2}, {"day = ?", "planned", 2},
                    {"day < ?", "done", 9}, {"day > ?", "planned", 7}, {"day < ?", "planned", 0},
                    {"day > ?", "done", 0}};
    EXPECT_EQ(rows("appointments"), 21);
    // Both placeholders are bound per row, to DAY's ISO date and the row's status, and a failure
    // prints the row's comparison and status.
    for (const auto& c : calendar)
        EXPECT_EQ(
            db->one("SELECT COUNT(*) AS n FROM appointments WHERE " + c.where + " AND status = ?",
                    {clock::iso_date(DAY), c.status})["n"],
            c.n)
            << c.where << " " << c.status;

    // The three opened last, the first hand-written customer most recently.
    const Json opened = db->recent_customers(5);
    // Five are asked for but only three come back, so exactly three customers carry an opening
    // stamp.
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_EQ(opened[0]["name"], demo::CUSTOMERS[0].name);
    EXPECT_EQ(opened[2]["name"], demo::CUSTOMERS[2].name);
    // The most recently opened customer has the stamp 09:00 on DAY.
    EXPECT_EQ(db->customer(opened[0]["id"].get<std::int64_t>())["opened_at"],
              days_from(0) + "T09:00:00");
}

TEST_F(Demo, DatesFollowTheSeedingDay) {
    seed();
    // History is read newest first, with the id as a tie-break for rows on the same day.
    const Json first = db->one("SELECT id FROM cars WHERE spz = '3C2 7741'");
    const Json history =
        db->q("SELECT day, km, doc_ref FROM repairs WHERE car_id = ? ORDER BY day DESC, id DESC",
              {first["id"]});
    ASSERT_EQ(history.size(), 13u);  // twelve of its own, one of a document
    // The document's mirrored row sorts before every hand-written row, so the loop finds REPAIRS
    // row r at r + 1, which holds only while REPAIRS is listed newest first.
    EXPECT_EQ(history[0]["doc_ref"], "F 2026/0001");
    for (std::size_t r = 0; r < demo::REPAIRS.size(); ++r) {
        // Day and mileage are both derived by counting back: the day is DAY minus days_back, and
        // the mileage is 187400 minus km_back, so a row with km_back 0 reads 187400.
        EXPECT_EQ(history[r + 1]["day"], days_from(-demo::REPAIRS[r].days_back));
        EXPECT_EQ(history[r + 1]["doc_ref"], demo::REPAIRS[r].doc_ref);
        EXPECT_EQ(history[r + 1]["km"], 187400 - demo::REPAIRS[r].km_back);
    }
    // The fourth customer's car: seven days further back per row index.
    const Json fourth = db->q(
        "SELECT r.day, r.doc_ref FROM repairs r JOIN cars k ON k.id = r.car_id "
        "WHERE k.spz = '3C7 0042' AND r.title != 'Servis a olej' ORDER BY r.day DESC");
    EXPECT_EQ(fourth, (Json{{{"day", days_from(-22)}, {"doc_ref", "F 2026/3147"}},
                            {{"day", days_from(-197)}, {"doc_ref", "DL 2026/3061"}}}));
    // This car's technical inspection falls due six days after DAY.
    EXPECT_EQ(db->one("SELECT stk_until FROM cars WHERE spz = '2AB 4512'")["stk_until"],
              days_from(6));
    // No generated car (the 16-character VINs) falls due within 69 days.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM cars WHERE length(vin) = 16"), 42);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM cars WHERE length(vin) = 16 AND stk_until < '" +
                    days_from(70) + "'"),
              0);
}

TEST_F(Demo, NoMechanicHasOverlappingAppointments) {
    seed();
    // Two appointments overlap when each one starts before the other ends, so back-to-back slots
    // do not count; the condition a.id < b.id counts each pair once and never pairs a row with
    // itself.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM appointments a JOIN appointments b "
                    "ON a.id < b.id AND a.day = b.day AND a.mechanic_id = b.mechanic_id "
                    "AND a.start_min < b.end_min AND b.start_min < a.end_min"),
              0);
}

// The generators take only the customer and car indices and no store, so their output can be
// pinned value by value.
TEST(DemoGenerators, WorkedValues) {
    struct Case {
        int i, j;
        std::string phone, city, since, model, spz, vin, color;
        int year;
        std::int64_t km;
        int stk_in, repair_back;
        std::int64_t repair_km;
    } cases[] = {
        {0, 0, "700 100 200", "Klatovy", "2018-01-01T08:00:00", "Škoda Octavia II", "1P0 1000",
         "TMB00000X00000AB", "Bílá", 2008, 50000, 70, 20, 48000},
        {0, 1, "700 100 200", "Klatovy", "2018-01-01T08:00:00", "Hyundai Tucson", "1P3 5111",
         "TMB00001X00000AB", "Černá", 2009, 50000, 70, 20, 48000},
        {1, 0, "737 113 229", "Nýrsko", "2019-02-01T08:00:00", "Škoda Superb II", "2P1 1271",
         "TMB00010X07919AB", "Černá", 2009, 57311, 93, 37, 55311},
    };
    // In these cases the two cars of customer 0 differ in model, plate, VIN, colour and year, but
    // share mileage, inspection and repair values.
    for (const auto& c : cases) {
        const demo::Person p = demo::generated_customer(c.i);
        const demo::GeneratedCar v = demo::generated_car(c.i, c.j);
        EXPECT_EQ(p.phone, c.phone);
        EXPECT_EQ(p.city, c.city);
        EXPECT_EQ(p.created_at, c.since);
        EXPECT_EQ(v.make + " " + v.model, c.model);
        EXPECT_EQ(v.spz, c.spz);
        EXPECT_EQ(v.vin, c.vin);
        EXPECT_EQ(v.color, c.color);
        EXPECT_EQ(v.year, c.year);
        EXPECT_EQ(v.km, c.km);
        EXPECT_EQ(v.stk_in, c.stk_in);
        EXPECT_EQ(v.repair_back, c.repair_back);
        EXPECT_EQ(v.repair_km, c.repair_km);
    }
    // Customer index 34 has one car, and its creation stamp is 2024-08-01.
    const demo::Person last = demo::generated_customer(34);
    EXPECT_EQ(last.phone, "758 542 386");
    EXPECT_EQ(last.created_at, "2024-08-01T08:00:00");
    EXPECT_EQ(last.cars, 1);

    // Walks every generated customer, one per LAST entry, counting women and cars and checking
    // each VIN's length and each plate against a nonzero digit, P, a digit, a space and four
    // digits.
    int women = 0, cars = 0, first_woman = -1;
    const std::regex plate("[1-9]P[0-9] [0-9]{4}");
    for (int i = 0; i < static_cast<int>(demo::LAST.size()); ++i) {
        const demo::Person p = demo::generated_customer(i);
        if (p.woman && first_woman < 0) first_woman = i;
        women += p.woman;
        for (int j = 0; j < p.cars; ++j, ++cars) {
            const demo::GeneratedCar v = demo::generated_car(i, j);
            EXPECT_EQ(v.vin.size(), 16u) << v.vin;
            EXPECT_TRUE(std::regex_match(v.spz, plate)) << v.spz;
        }
    }
    EXPECT_EQ(women, 10);
    // 42 cars, matching the 42 16-character VINs found in the seeded store.
    EXPECT_EQ(cars, 42);
    EXPECT_EQ(first_woman, 7);
    EXPECT_EQ(demo::generated_customer(7).name, "Jana Pešková");
}

// The cases cover -ý to -á, -ek dropping its e and softening the consonant before it (Kuněk to
// Kuňková), -a replaced by -ová, -ec to -cová, and a plain -ová suffix.
TEST(DemoGenerators, FemaleSurnames) {
    const std::pair<std::string, std::string> cases[] = {
        {"Dlouhý", "Dlouhá"},   {"Kuněk", "Kuňková"},     {"Hraděk", "Hraďková"},
        {"Kotěk", "Koťková"},   {"Zelenka", "Zelenková"}, {"Pešek", "Pešková"},
        {"Kadlec", "Kadlcová"}, {"Beran", "Beranová"}};
    for (const auto& [man, woman] : cases) EXPECT_EQ(demo::_female(man), woman) << man;
    // The couple among the hand-written customers share the surname.
    const std::string_view husband = demo::CUSTOMERS[8].name, wife = demo::CUSTOMERS[7].name;
    // The surname is everything after the first space of the full name.
    EXPECT_EQ(wife.substr(wife.find(' ') + 1),
              demo::_female(husband.substr(husband.find(' ') + 1)));
}

TEST(DemoGenerators, RepairReferencesCarryTheCustomerRow) {
    // Index 0 keeps the reference; any other index replaces the first character after the slash,
    // so 0147 becomes 3147 with index 3 and 10147 with index 10; an empty reference stays empty.
    EXPECT_EQ(demo::repair_ref("F 2026/0147", 0), "F 2026/0147");
    EXPECT_EQ(demo::repair_ref("F 2026/0147", 3), "F 2026/3147");
    EXPECT_EQ(demo::repair_ref("DL 2026/0061", 3), "DL 2026/3061");
    EXPECT_EQ(demo::repair_ref("F 2026/0147", 10), "F 2026/10147");
    EXPECT_EQ(demo::repair_ref("", 10), "");
}

TEST_F(Demo, DocumentsComeThroughThePageMethods) {
    seed();
    struct Expected {
        std::string number;
        std::int64_t total;  // haléř
        std::string status;
        // Days before DAY on which the document was issued.
        int back;
        std::vector<std::string> history;
    } expected[] = {
        {"F 2026/0001", 890000, "unpaid", 1, {"Vystaveno"}},
        {"DL 2026/0001", 592000, "paid", 1, {"Vystaveno", "Zaplaceno"}},
        {"CN 2026/0001", 1990000, "quote", 2, {"Vystaveno"}},
        {"F 2026/0002", 1290000, "paid", 2, {"Vystaveno", "Zaplaceno"}},
        {"F 2026/0003", 277000, "unpaid", 3, {"Vystaveno"}},
        {"F 2026/0004", 385000, "overdue", 25, {"Vystaveno"}},
        {"DL 2026/0002", 820000, "paid", 5, {"Vystaveno", "Zaplaceno"}},
        {"F 2026/0005", 299500, "paid", 5, {"Vystaveno", "Zaplaceno"}},
        {"F 2026/0006", 298000, "paid", 6, {"Vystaveno", "Zaplaceno"}},
        {"F 2026/0007", 100000, "cancelled", 6, {"Vystaveno", "Stornováno"}},
    };
    // Rows are read in id order, which must match the order of expected.
    const Json docs = db->q("SELECT * FROM documents ORDER BY id");
    ASSERT_EQ(docs.size(), std::size(expected));
    for (std::size_t k = 0; k < docs.size(); ++k) {
        const Json& d = docs[k];
        const Expected& e = expected[k];
        EXPECT_EQ(d["number"], e.number);
        EXPECT_EQ(d["total"], e.total) << e.number;
        // The status is computed from the row and DAY: F 2026/0004, issued 25 days back and not
        // paid, reads as overdue.
        EXPECT_EQ(documents::status(d, DAY), e.status) << e.number;
        EXPECT_EQ(d["issue_date"], days_from(-e.back)) << e.number;
        std::vector<std::string> lines;
        for (const Json& h : Json::parse(d["history"].get<std::string>()))
            lines.push_back(h["text"]);
        EXPECT_EQ(lines, e.history) << e.number;
        // Only the paid documents carry a paid date, and it is DAY; the cancelled one has none.
        EXPECT_EQ(d["paid_date"], e.status == "paid" ? Json(days_from(0)) : Json()) << e.number;
        // A PDF exists for each document, so seeding rendered every one of them.
        EXPECT_TRUE(fs::exists(documents::pdf_path(d))) << e.number;
    }
    // Both invoices fall due 14 days after issue: issued 1 day back gives +13, issued 6 days back
    // gives +8. The delivery note has no due date.
    EXPECT_EQ(docs[0]["due_date"], days_from(13));
    EXPECT_EQ(docs[1]["due_date"], nullptr);
    EXPECT_EQ(docs[9]["due_date"], days_from(8));
    EXPECT_EQ(docs[9]["car_id"], nullptr);
    // The overdue invoice goes to the haulage firm, with the main account.
    const Json snapshot = Json::parse(docs[5]["snapshot"].get<std::string>());
    EXPECT_EQ(snapshot["customer"]["name"], demo::CUSTOMERS[2].name);
    EXPECT_EQ(snapshot["supplier"]["bank_account"], "123456789/0100");

    // Every document with a vehicle that is not a quote has its history row.
    const Json mirrored = db->q(
        "SELECT d.number, d.total, d.billing_text, d.issue_date, r.doc_ref, r.price, r.title, "
        "r.day, r.km FROM documents d JOIN repairs r ON r.id = d.repair_id ORDER BY d.id");
    ASSERT_EQ(mirrored.size(), 8u);
    for (const Json& m : mirrored) {
        EXPECT_EQ(m["doc_ref"], m["number"]);
        // The repair price is the total in whole crowns, e.g. 890000 haléř gives 8900; the mileage
        // is left empty.
        EXPECT_EQ(m["price"], m["total"].get<std::int64_t>() / 100);
        EXPECT_EQ(m["title"], m["billing_text"]);
        EXPECT_EQ(m["day"], m["issue_date"]);
        EXPECT_EQ(m["km"], nullptr);
    }
    // The pattern matches serials 0001 to 0009 only, so it picks the eight mirrored references and
    // none of the demo's own, such as F 2026/0147.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM repairs WHERE doc_ref LIKE '% 2026/000_'"), 8);
}

// Which stores a preview start (or a plain seeding) fills, and which it keeps.
TEST_F(Demo, OnlyAnOlderDemoIsWiped) {
    // Per case: a null version means no key is stored; customer adds an own customer and link;
    // seeded is the outcome expected. Only an older version, or a store holding nothing but
    // settings, is seeded, and only in preview.
    struct Case {
        const char* name;
        const char* version;  // nullptr: no key
        bool customer, preview;
        bool seeded;
    } cases[] = {
        {"older demo", "11", true, true, true},
        {"current demo", "12", true, true, false},
        {"real shop", nullptr, true, true, false},
        {"settings only", nullptr, false, true, true},
        {"older demo, no preview", "11", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty store, so no case sees another's data.
        db->wipe();
        if (c.version) db->set_setting("demo_version", c.version);
        db->set_setting("supplier_name", "Moje dílna");
        db->set_setting("theme_navy", "#101010");
        if (c.customer) {
            db->save_customer({{"name", "Jan Vlastní"}});
            db->run("INSERT INTO links(name, url, created_at) VALUES('Můj', 'https://a.cz', 'x')");
        }
        seed(c.preview);
        // one() gives an object only when a row was found.
        const bool own = db->one("SELECT id FROM customers WHERE name = 'Jan Vlastní'").is_object();
        EXPECT_EQ(own, c.customer && !c.seeded);
        EXPECT_EQ(rows("customers"), c.seeded ? 48 : 1);
        EXPECT_EQ(rows("documents"), c.seeded ? 10 : 0);
        EXPECT_EQ(rows("links"), c.seeded ? 15 : 1);
        // A missing key reads as an empty string, so a store that was left alone keeps whatever
        // version it held, or none.
        EXPECT_EQ(db->get_setting("demo_version"), c.seeded ? "12" : c.version ? c.version : "");
        EXPECT_EQ(db->get_setting("supplier_name"), c.seeded ? "Autoservis U Brány" : "Moje dílna");
        // A seeding over what the store held keeps the keys it does not write.
        const bool kept = !c.seeded || !c.version;
        // Only the older-demo case loses the theme key; the settings-only store is seeded but had
        // no version, so its key survives.
        EXPECT_EQ(db->get_setting("theme_navy"), kept ? "#101010" : "");
    }
}

// A store error part-way leaves everything as it was, the wipe included; the
// next start seeds in full.
TEST_F(Demo, AFailurePartWayLeavesTheStoreAsItWas) {
    // Each trigger aborts one insert, at a different point of the seeding.
    const char* breaks[] = {
        // the links come after the documents
        "CREATE TRIGGER breaks BEFORE INSERT ON links BEGIN SELECT RAISE(ABORT, 'disk plný'); END",
        // a document is stored but its history row cannot be: the save warns
        "CREATE TRIGGER breaks BEFORE INSERT ON repairs WHEN NEW.doc_ref = 'F 2026/0002' "
        "BEGIN SELECT RAISE(ABORT, 'disk plný'); END",
    };
    for (const char* trigger : breaks) {
        SCOPED_TRACE(trigger);
        db->wipe();
        // An older version plus an own customer means the seeding wipes before it writes, so the
        // rollback must undo the wipe as well.
        db->set_setting("demo_version", "11");
        const auto own = db->save_customer({{"name", "Jan Vlastní"}});
        db->run(trigger);
        // The abort raised by the trigger surfaces from seed() as an exception.
        EXPECT_THROW(seed(), std::exception);
        EXPECT_EQ(db->q("SELECT id, name FROM customers"),
                  (Json{{{"id", own}, {"name", "Jan Vlastní"}}}));
        EXPECT_EQ(db->get_setting("demo_version"), "11");
        // The settings table holds only the version key again, so no setting written by the
        // seeding remained.
        EXPECT_EQ(rows("settings"), 1);
        for (const char* table :
             {"mechanics", "cars", "repairs", "appointments", "documents", "links"})
            EXPECT_EQ(rows(table), 0) << table;
        // With the trigger gone and the version still "11", the next seeding runs in full.
        db->run("DROP TRIGGER breaks");
        seed();
        EXPECT_EQ(rows("customers"), 48);
        EXPECT_EQ(rows("documents"), 10);
    }
}

// As the preview starts: the driver opens the preview store and seeds it on
// the given day before the first call; a second start leaves it alone.
TEST(DemoBridge, PreviewStartsOnTheDemoShop) {
    test::TempDir home;
    const std::vector<std::string> calls{R"({"method": "customers", "args": []})",
                                         R"({"method": "documents", "args": []})"};
    // The second start finds the current demo and leaves the store alone, so both starts must
    // return the same 48 customers and 10 documents.
    for (int start = 0; start < 2; ++start) {
        // The bridge answers each call in order, with one output line per call.
        const auto out = test::run_bridge(home.path(), calls, {"--today", "2026-12-04"}, true);
        ASSERT_EQ(out.size(), 2u);
        const Json customers = Json::parse(out[0])["result"];
        ASSERT_TRUE(customers.is_array()) << out[0];
        EXPECT_EQ(customers.size(), 48u);
        const Json docs = Json::parse(out[1])["result"];
        ASSERT_EQ(docs.size(), 10u) << out[1];
        int paid = 0;
        for (const Json& d : docs) paid += d["status"] == "paid";
        // Five of the ten documents are paid, matching the paid rows of the seeding's expected
        // documents.
        EXPECT_EQ(paid, 5);
    }
    // The documents' folder for the year is made under the home passed to the bridge.
    EXPECT_TRUE(fs::exists(home.path() / "dokumenty" / "Doklady" / "2026"));

    // A preview store that cannot take the demo ends the start before any call.
    test::TempDir broken;
    {
        // The store is made ahead with a trigger that aborts every link insert; the scope closes
        // it before the bridge opens the same file.
        fs::create_directories(broken.path() / "data");
        Database db(broken.path() / "data" / "temdix.db");
        db.run("CREATE TRIGGER full BEFORE INSERT ON links BEGIN SELECT RAISE(ABORT, 'plno'); END");
    }
    // No answer is printed for either call.
    EXPECT_TRUE(test::run_bridge(broken.path(), calls, {"--today", "2026-12-04"}, true).empty());
    // The aborted seeding leaves the preview store empty.
    EXPECT_TRUE(Database(broken.path() / "data" / "temdix.db").is_empty());
}

}  // namespace
}  // namespace temdix
