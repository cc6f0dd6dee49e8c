// The page's big lists, written as text straight from the store: on a small
// generated shop with every kind of row they hold, each gives exactly the
// bytes recorded from the answers built as trees, in the program, through the
// bridge and read back as values.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "app/photos/photos.hpp"
#include "app/shell/api.hpp"
#include "app/store/paths.hpp"
#include "support.hpp"

namespace temdix {
namespace {

namespace fs = std::filesystem;
using Id = value::Id;

// Reads a recorded answer from fixtures/lists under TEMDIX_TEST_DIR in binary mode, so every byte
// reaches the comparison unchanged, including ill-formed UTF-8. A file that cannot be opened gives
// an empty string, which the test refuses before comparing.
std::string golden(const std::string& name) {
    std::ifstream in(fs::path(TEMDIX_TEST_DIR) / "fixtures" / "lists" / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    // Only one final newline is dropped, so a fixture saved with a trailing line end still equals
    // an answer that has none.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// A shop of sixty customers with the rows the lists treat differently: people
// and companies, texts that need escaping or hold ill-formed UTF-8, numbers
// kept in text columns, vehicles archived alone or with their owner, moved to
// another owner, with and without inspection dates, photos (one whose
// thumbnail is gone), repairs and the vehicles' own deadline rules.
void fill_shop(Database& db, Api& api) {
    // Pins the program clock to the given moment. Everything the calls below read from the clock
    // stays at that moment until the next call, so the stored rows come out the same on every run.
    const auto at = [](const char* iso) { clock::fix(clock::parse_iso_datetime(iso)); };
    at("2025-06-01T08:00:00");
    // std::mt19937 gives the same sequence for a given seed on every standard library. Values are
    // taken with % rather than through a distribution, whose output each library defines for
    // itself. Changing the seed, or the number or order of rng() calls, reshapes the shop.
    std::mt19937 rng(20260315);
    const char* first[] = {"Jan", "Eva", "Žaneta", "Petr", "Šárka", "Ondřej"};
    const char* last[] = {"Novák", "Dvořák", "Černá", "Kříž", "Růžička", "Beneš"};
    // The empty pair gives some vehicles neither make nor model.
    const char* makes[][2] = {{"Škoda", "Octavia"}, {"Ford", "Focus"}, {"Kia", "Ceed"}, {"", ""}};
    std::vector<Id> customers, cars;
    for (int i = 0; i < 60; ++i) {
        // Every seventh customer from index 3 on (3, 10, 17, …) is a company named after last[i %
        // 6]; the rest get a random first and last name.
        const bool company = i % 7 == 3;
        Json cars_in = Json::array();
        // The bound is drawn anew at every test of the condition, so the loop ends at the first
        // draw not above k. Draws lie in 0–3, so a customer gets at most three vehicles.
        for (int k = 0; k < static_cast<int>(rng() % 4); ++k) {
            const auto& m = makes[rng() % 4];
            Json car{
                {"make", m[0]},
                {"model", m[1]},
                {"spz", std::to_string(rng() % 9 + 1) + "A" + std::to_string(1000 + rng() % 9000)}};
            if (rng() % 3) car["vin"] = "TMB" + std::to_string(100000 + rng() % 900000);
            // Month 1–9 and day 10–19, so the text is always a valid date such as "2026-04-17".
            if (rng() % 2)
                car["stk_until"] =
                    "2026-0" + std::to_string(1 + rng() % 9) + "-1" + std::to_string(rng() % 10);
            if (rng() % 2) car["km"] = static_cast<int>(rng() % 300000);
            if (rng() % 3 == 0) car["year"] = static_cast<int>(1995 + rng() % 30);
            if (rng() % 4 == 0) car["color"] = "modrá metalíza";
            cars_in.push_back(car);
        }
        // The answer holds the new customer's id and, under "cars", the ids of its new vehicles.
        // Collecting them builds the cars vector whose indices the loop below keys on.
        const Json r = api.save_customer(
            {{"kind", company ? "company" : "person"},
             {"name", company ? "Autodíly " + std::string(last[i % 6]) + " s.r.o."
                              : std::string(first[rng() % 6]) + " " + last[rng() % 6]},
             {"phone", rng() % 5 ? "60" + std::to_string(1000000 + rng() % 9000000) : ""},
             {"street", "Hlavní " + std::to_string(i)},
             {"city", i % 2 ? "Brno" : "Kolín"},
             {"cars", cars_in}},
            nullptr);
        customers.push_back(r["id"].get<Id>());
        for (const Json& id : r["cars"]) cars.push_back(id.get<Id>());
    }

    // Texts that need care in JSON: escapes, controls, letters beyond the
    // basic plane, a line separator, and bytes that are not UTF-8 at all.
    const std::vector<std::string> odd{"Pepa \"Rychlý\" \\ Kos", "Tab\tLine\nEnd\x01\x1f",
                                       "Zoë 🚗 Müller\u2028",     "Bad \xC3( byte",
                                       "Cut \xE2\x82",           "\xFF\xFE lone",
                                       "\xED\xA0\x80 surrogate"};
    // Written straight through SQL so these texts reach the store unchecked. Customer i gets
    // odd[i] as name and the text three places on as street; for example, customer 5 gets odd[5]
    // and odd[1], so each text lands in both columns.
    for (std::size_t i = 0; i < odd.size(); ++i)
        db.run("UPDATE customers SET name = ?, street = ? WHERE id = ?",
               {odd[i], odd[(i + 3) % odd.size()], customers[i]});
    db.run("UPDATE cars SET make = ? WHERE id = ?", {"Tatra \xC0\xAF", cars[0]});
    // A number where a text is stored: the lists pass it on as a number.
    db.run("UPDATE customers SET phone = 602123456 WHERE id = ?", {customers[8]});

    // Rows are spread by the vehicle's index. Every third vehicle gets an oil change tied to
    // document id 10000·i. Those with i % 5 == 1 get a brake repair with only an invoice number.
    // Interval rules fall on i % 6, i % 9 and i % 10.
    for (std::size_t i = 0; i < cars.size(); ++i) {
        const Id car = cars[i];
        if (i % 3 == 0)
            db.upsert_repair_for_doc(
                std::nullopt, car, "2025-0" + std::to_string(1 + i % 9) + "-05",
                static_cast<Id>(10000 * i), "Výměna oleje", "olej 5W30", "", 1200);
        if (i % 5 == 1)
            db.upsert_repair_for_doc(std::nullopt, car, "2026-02-2" + std::to_string(i % 9),
                                     std::nullopt, "Brzdy", "",
                                     "F 2026/00" + std::to_string(10 + i), 4500);
        // Any i with i % 8 == 6 also has i % 4 == 2. Those vehicles (i = 6, 14, …) therefore get
        // this photo with its thumbnail and, below, a second photo row whose thumbnail file is
        // never written.
        if (i % 4 == 2) {
            // Fourteen zeros and two digits from 10 to 99; for example, i = 2 gives
            // "0000000000000012".
            const std::string stem = "00000000000000" + std::to_string(10 + i % 90);
            // The thumbnail is written before its row and holds a NUL and a 0xFF byte, so its
            // content is binary.
            std::ofstream(photos::folder(car) / (stem + "_t.jpg"), std::ios::binary)
                << "thumb of " << car << '\x00' << '\xff';
            db.add_photo(car, stem);
        }
        if (i % 8 == 6) db.add_photo(car, "fedcba98765432" + std::to_string(10 + i % 90));
        if (i % 6 == 5)
            api.save_interval(car, "oil", {{"every_km", "10 000"}, {"mode", "km"}}, nullptr);
        if (i % 9 == 4)
            api.save_interval(car, "stk", {{"stk_until", "1. 4. 2026"}, {"warn_days", 60}},
                              nullptr);
        if (i % 10 == 7)
            api.save_interval(
                car, "custom",
                {{"name", "Filtr DPF"}, {"every_months", 24}, {"last_day", "2024-11-30"}}, nullptr);
    }

    // Archiving, restoring, transferring and anonymizing happen at later fixed moments, so their
    // stamps differ from the creation stamp. Customer 11 is archived and then restored, ending
    // active.
    at("2025-09-01T09:00:00");
    api.remove_car(cars[1], "archive");
    at("2025-10-01T09:00:00");
    api.remove_customer(customers[0], "archive");
    api.remove_customer(customers[10], "archive");
    api.remove_customer(customers[11], "archive");
    api.restore_customer(customers[11]);
    api.transfer_car(cars[3], customers[20]);
    api.remove_customer(customers[12], "anonymize");
    api.save_customer({{"name", "Bez aut"}}, nullptr);
    // The final moment equals the bridge's --now, so both ways reckon dates from the same day,
    // such as the invoice due 2026-03-15.
    at("2026-03-15T10:00:00");
}

// Documents with every status, both currencies and the snapshots the list
// reads differently: customer and vehicle missing, null or of another shape,
// keys given twice, texts that need escaping or are not UTF-8.
void fill_documents(Database& db) {
    // Json fields let each column be bound as a number, text or SQL null as a case needs; for
    // example, cancelled is the text "ano" in one row and total is 100.9 in another.
    struct Doc {
        const char* type;
        std::string snapshot;
        Json customer_id, issue, due, paid, cancelled, total;
        const char* currency;
        std::string billing;
    };
    // The items array holds a customer object nested below the top level.
    const std::string full =
        R"({"supplier":{"company_name":"Autoservis","bank_account":"123/0100"},)"
        R"("customer":{"name":"Dopravní \"Rychlík\" s.r.o.","ico":"123"},)"
        R"("vehicle":{"make":"Škoda","model":"Octavia","plate":"1B2 3456","vin":""},)"
        R"("vat_payer":true,"items":[1,2.5,{"customer":{"name":"nested"}}]})";
    // Cases include overdue, due-today and paid invoices, a cancelled one, and a quote whose due
    // date lies before its issue date. Totals include negative, zero and fractional values.
    const std::vector<Doc> docs{
        {"invoice", full, 3, "2026-03-01", "2026-03-14", nullptr, 0, 123456, "CZK", "Výměna oleje"},
        {"invoice", full, 3, "2026-03-01", "2026-03-15", nullptr, 0, 99, "CZK", "due today"},
        {"invoice", R"({"customer":{"name":"Eva"},"vehicle":null})", nullptr, "2026-02-10",
         "2026-02-24", "2026-02-20", 0, -5050, "EUR", "Tab\tand\nline"},
        {"quote", R"({"customer":"Eva","vehicle":{"plate":7}})", 5, "2026-02-10", "2026-01-01",
         nullptr, 0, 1000000, "CZK", "nabídka"},
        {"delivery", R"({"vehicle":{"plate":"9Z9 9999"}})", nullptr, "2026-01-05", nullptr,
         nullptr, 0, 0, "CZK", ""},
        {"invoice", full, 3, "2025-12-30", "2026-01-13", nullptr, 1, 4500, "CZK", "storno"},
        {"invoice",
         R"({"customer":{"name":"První"},"customer":{"name":"Druhý","name":"Třetí"},)"
         R"("vehicle":{"plate":"A"},"vehicle":{}})",
         nullptr, "2025-12-30", "", "", "ano", 100, "CZK", "Bad \xC3( byte"},
        {"delivery", "[{\"customer\":{\"name\":\"in a list\"}}]", nullptr, "2025-11-11", nullptr,
         nullptr, 0, 100.9, "EUR", "snapshot a list"},
        {"delivery", "null", nullptr, "2025-11-11", nullptr, nullptr, 0, 1, "CZK", "null"},
        {"delivery", "", nullptr, "2025-11-11", nullptr, nullptr, 0, 1, "CZK", "empty"},
        {"invoice",
         " { \"customer\" : { \"name\" : \"Zoë \\u00e9 \\ud83d\\ude97\" , \"x\" : [ ] } } ",
         8, "2025-10-01", "2025-10-15", "2025-10-02", 0, 250050, "EUR", "\u2028 odd"},
    };
    // Documents are numbered "D 1", "D 2", … in list order, all with one created_at.
    int n = 0;
    for (const Doc& d : docs)
        db.run("INSERT INTO documents(doc_type, number, customer_id, snapshot, issue_date, "
               "due_date, paid_date, cancelled, total, currency, billing_text, created_at) "
               "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '2025-01-01T10:00:00')",
               {d.type, "D " + std::to_string(++n), d.customer_id, d.snapshot, d.issue, d.due,
                d.paid, d.cancelled, d.total, d.currency, d.billing});
}

// Each test gets a fresh shop in its own home folder. TEMDIX_HOME is pointed at the temporary
// folder before data_dir() and database_path() are asked, and the earlier value is put back
// afterwards.
class ListAnswers : public ::testing::Test {
  protected:
    ListAnswers() {
        if (const char* h = std::getenv("TEMDIX_HOME")) saved_home_ = h;
        setenv("TEMDIX_HOME", home.path().c_str(), 1);
        // The data folder must exist before the database file is opened in it.
        fs::create_directories(paths::data_dir());
        db = std::make_unique<Database>(paths::database_path());
        api = std::make_unique<Api>(*db);
        fill_shop(*db, *api);
        fill_documents(*db);
    }
    // Unpins the clock so later tests do not inherit the fixed moment. Members are destroyed in
    // reverse order, so api and db go before home.
    ~ListAnswers() override {
        clock::fix(std::nullopt);
        if (saved_home_)
            setenv("TEMDIX_HOME", saved_home_->c_str(), 1);
        else
            unsetenv("TEMDIX_HOME");
    }

    std::optional<std::string> saved_home_;
    test::TempDir home;
    std::unique_ptr<Database> db;
    std::unique_ptr<Api> api;
};

// Each list is checked three ways against one fixture: the answer kept as text, the page's call
// read back through page_json, and a separate bridge process.
TEST_F(ListAnswers, GiveTheRecordedBytesEveryWay) {
    for (const std::string method : {"customers", "cars", "documents"}) {
        SCOPED_TRACE(method);
        const std::string expected = golden(method + ".json");
        ASSERT_FALSE(expected.empty());
        const Answer answer = api->answer(method, Json::array());
        EXPECT_TRUE(answer.is_text());
        EXPECT_EQ(answer.dump(), expected);
        // The page's text read back is the same value the tree gives.
        EXPECT_EQ(page_json(api->call(method, Json::array())), expected);
    }
    // The store is closed before the bridge process opens the same home folder.
    db->close();
    const auto out = test::run_bridge(
        home.path(),
        {R"({"method": "customers", "args": []})", R"({"method": "cars", "args": []})",
         R"({"method": "documents", "args": []})"},
        {"--now", "2026-03-15T10:00:00"});
    // The bridge writes one output line per request, in request order, each wrapped as {"result":
    // …}.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], "{\"result\":" + golden("customers.json") + "}");
    EXPECT_EQ(out[1], "{\"result\":" + golden("cars.json") + "}");
    EXPECT_EQ(out[2], "{\"result\":" + golden("documents.json") + "}");
}

}  // namespace
}  // namespace temdix
