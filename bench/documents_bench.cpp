// The documents page's list of a shop with 5,000 to 20,000 documents, from the
// call to the whole answer text, beside SQLite writing the same rows as JSON
// itself (the two snapshot texts taken with json_extract, the status left
// null and the dates and total as stored); the look designer's preview
// (sample render and 1100-pixel raster); one document's detail, paid mark
// and edit in a shop a hundred times larger than another; and a small call
// while one document is rendered twice at once.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "answers.hpp"
#include "shop.hpp"
#include "app/core/json.hpp"
#include "app/documents/documents.hpp"
#include "app/shell/api.hpp"
#include "app/store/db.hpp"

namespace {

namespace fs = std::filesystem;
using namespace temdix;

struct Shop {
    std::unique_ptr<Database> db;
    std::unique_ptr<Api> api;
};

// The shops' folder, the program's home while the benchmarks run; it goes at
// exit, after the shops have closed.
struct Home {
    fs::path dir = fs::temp_directory_path() / ("temdix-docs-bench-" + std::to_string(::getpid()));
    Home() {
        fs::create_directories(dir);
        setenv("TEMDIX_HOME", dir.c_str(), 1);
    }
    ~Home() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Made before the first shop, so it goes after the last.
const fs::path& home() {
    static const Home home;
    return home.dir;
}

Shop& shop(int documents) {
    const fs::path& dir = home();
    static std::map<int, Shop> shops;
    Shop& out = shops[documents];
    if (out.db) return out;
    out.db = std::make_unique<Database>(dir / ("temdix-" + std::to_string(documents) + ".db"));
    const std::string snapshot = stored_json(
        {{"supplier", {{"company_name", "Autoservis"}}},
         {"customer", {{"name", "Dopravní s.r.o."}}},
         {"vehicle", {{"make", "Škoda"}, {"model", "Octavia"}, {"plate", "1B2 3456"}, {"vin", ""}}},
         {"vat_payer", false}});
    out.db->transaction([&] {
        for (int i = 0; i < documents; ++i) {
            const std::string day = "2026-" + std::string(i % 12 < 9 ? "0" : "") +
                                    std::to_string(i % 12 + 1) + "-1" + std::to_string(i % 9);
            out.db->run(
                "INSERT INTO documents(doc_type, number, snapshot, issue_date, due_date, "
                "tax_date, payment_method, currency, billing_text, note, total, party_search, "
                "rate, created_at) VALUES('invoice', ?, ?, ?, ?, ?, 'prevod', 'CZK', "
                "'Výměna oleje', '', ?, 'Dopravní s.r.o.', '', ?)",
                {"F 2026/" + std::to_string(i), snapshot, day, day, day, 123456 + i, day});
        }
    });
    out.api = std::make_unique<Api>(*out.db);
    return out;
}

constexpr std::string_view DOCUMENTS_BY_SQLITE = R"sql(
SELECT json_group_array(json_object(
  'id', id, 'type', doc_type, 'number', number,
  'customer', COALESCE(json_extract(snapshot, '$.customer.name'), ''),
  'customer_id', customer_id, 'what', billing_text,
  'spz', COALESCE(json_extract(snapshot, '$.vehicle.plate'), ''),
  'issue', issue_date, 'issue_iso', issue_date, 'due', COALESCE(due_date, ''),
  'status', NULL, 'total', total))
FROM (SELECT * FROM documents ORDER BY issue_date DESC, id DESC)
)sql";

void BM_DocumentList(benchmark::State& state) {
    bench::time_answer(state, *shop(static_cast<int>(state.range(0))).api, "documents");
}

void BM_DocumentList_by_sqlite_json(benchmark::State& state) {
    bench::time_sqlite_json(state, *shop(static_cast<int>(state.range(0))).db,
                            DOCUMENTS_BY_SQLITE);
}

// The store's part of the list alone, to tell it from the page's.
void BM_DocumentRows(benchmark::State& state) {
    Database& db = *shop(static_cast<int>(state.range(0))).db;
    for (auto _ : state) benchmark::DoNotOptimize(db.documents_list());
    state.SetComplexityN(state.range(0));
}

#define DOCUMENT_COUNTS TEMDIX_LIST_SIZES(5000, 10000, 20000)
BENCHMARK(BM_DocumentList) DOCUMENT_COUNTS;
BENCHMARK(BM_DocumentList_by_sqlite_json) DOCUMENT_COUNTS;
BENCHMARK(BM_DocumentRows) DOCUMENT_COUNTS;

void BM_StylePreview(benchmark::State& state) {
    Api& api = *shop(20000).api;
    for (auto _ : state) benchmark::DoNotOptimize(api.style_preview("invoice", nullptr));
}
BENCHMARK(BM_StylePreview)->Unit(benchmark::kMillisecond);

// ---- One document's detail, paid mark and edit in a small and a big shop ----
// 3,000 and 300,000 documents of six or seven lines each, issued over ten
// years, each made out to a stored customer and vehicle and mirrored in its
// repair history, as the page leaves them. Each call works on one document in
// the middle of the store; its history is put back between the calls, so the
// last call of a run does the same work as the first.

struct LinedShop {
    std::unique_ptr<Database> db;
    std::unique_ptr<Api> api;
    Api::Id did = 0;
};

constexpr int YEARS = 10;

LinedShop& lined_shop(int documents) {
    const fs::path& dir = home();
    static std::map<int, LinedShop> shops;
    LinedShop& out = shops[documents];
    if (out.db) return out;
    out.db = std::make_unique<Database>(dir / ("lined-" + std::to_string(documents) + ".db"));
    Database& db = *out.db;
    db.set_setting("supplier_name", "Autoservis Brázda");
    db.set_setting("bank_accounts", R"([{"name": "KB", "number": "123456789/0100"}])");
    const int customers = std::max(1, documents / 10);
    db.transaction([&] {
        sqlite3* c = db.conn();
        struct Insert {
            sqlite3_stmt* st = nullptr;
            Insert(sqlite3* c, const char* sql) { sqlite3_prepare_v2(c, sql, -1, &st, nullptr); }
            ~Insert() { sqlite3_finalize(st); }
        };
        const Insert customer(c, "INSERT INTO customers(id, kind, name, phone, street, city, zip, ico, "
                                 "created_at) VALUES(?, 'company', ?, ?, ?, ?, ?, ?, ?)");
        const Insert car(c, "INSERT INTO cars(id, customer_id, make, model, spz, vin, km, created_at) "
                            "VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
        const Insert repair(c, "INSERT INTO repairs(id, car_id, day, km, title, parts, doc_ref, price, "
                               "created_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)");
        const Insert document(
            c, "INSERT INTO documents(id, doc_type, number, customer_id, car_id, snapshot, issue_date, "
               "due_date, tax_date, payment_method, currency, billing_text, mileage, note, paid_date, "
               "total, party_search, rate, created_at, repair_id) VALUES(?, 'invoice', ?, ?, ?, ?, ?, "
               "?, ?, 'prevod', 'CZK', ?, ?, '', ?, ?, ?, '', ?, ?)");
        const Insert line(c, "INSERT INTO document_items(document_id, position, description, quantity, "
                             "unit, unit_price, vat_rate) VALUES(?, ?, ?, ?, ?, ?, 0)");
        std::mt19937 rng(static_cast<unsigned>(documents));
        for (int i = 1; i <= customers; ++i) {
            const std::string id = std::to_string(i), name = std::string(bench::pick(rng, bench::LAST)) + " s.r.o.";
            bench::step(c, customer.st,
                        {id, name, "777 " + std::to_string(100000 + i), "Polní " + id,
                         bench::pick(rng, bench::CITY), "602 00", std::to_string(10000000 + i),
                         "2016-01-04T08:00:00"});
            const auto& [make, model] = bench::pick(rng, bench::MODEL);
            bench::step(c, car.st,
                        {id, id, make, model, bench::plate(rng, i), bench::vin(rng), "150000",
                         "2016-01-04T08:00:00"});
        }
        const int per_year = (documents + YEARS - 1) / YEARS;
        for (int i = 1; i <= documents; ++i) {
            const int year = 2017 + (i - 1) / per_year, serial = (i - 1) % per_year + 1;
            const int day_of_year = (serial - 1) * 336 / per_year;
            char day[32], number[32];
            std::snprintf(day, sizeof day, "%04d-%02d-%02d", year, 1 + day_of_year / 28,
                          1 + day_of_year % 28);
            std::snprintf(number, sizeof number, "F %d/%04d", year, serial);
            const int owner = 1 + (i - 1) % customers;
            const std::string id = std::to_string(i), who = std::to_string(owner);
            const Json snapshot{
                {"supplier",
                 {{"company_name", "Autoservis Brázda"}, {"street", "Dlouhá 12"}, {"zip", "602 00"},
                  {"city", "Brno"}, {"ico", "12345678"}, {"dic", "CZ12345678"}, {"phone", "777 123 456"},
                  {"email", "dilna@example.cz"}, {"web", ""}, {"registry_note", ""},
                  {"bank_account", "123456789/0100"}}},
                {"customer",
                 {{"name", "Zákazník " + who + " s.r.o."}, {"street", "Polní " + who}, {"zip", "602 00"},
                  {"city", "Brno"}, {"ico", std::to_string(10000000 + owner)}, {"dic", ""},
                  {"phone", "777 " + std::to_string(100000 + owner)}, {"email", ""}}},
                {"vehicle", {{"make", "Škoda"}, {"model", "Octavia"}, {"plate", "1B2 3456"}, {"vin", ""}}},
                {"vat_payer", false}};
            const int lines = 6 + i % 2;
            const auto price = [&](int n) { return 15000 + (i * 37 + n * 911) % 400000; };
            const auto work = [](int n) {
                return documents::DEFAULT_WORKS[static_cast<std::size_t>(n) % documents::DEFAULT_WORKS.size()];
            };
            std::int64_t total = 0;
            for (int n = 0; n < lines; ++n) total += price(n);
            const std::string names = std::string(work(0).name) + ", " + std::string(work(1).name);
            const std::string km = std::to_string(100000 + i % 90000);
            bench::step(c, repair.st,
                        {id, who, day, km, "Servis", names, number,
                         std::to_string(total / 100), std::string(day) + "T10:00:00"});
            // Nine in ten invoices are paid by the time the shop looks.
            bench::step(c, document.st,
                        {id, number, who, who, stored_json(snapshot), day, day, day, "Servis", km,
                         i % 10 == 0 ? std::string() : std::string(day), std::to_string(total),
                         "Zákazník " + who + " s.r.o.", std::string(day) + "T10:00:00", id});
            for (int n = 0; n < lines; ++n)
                bench::step(c, line.st,
                            {id, std::to_string(n), std::string(work(n).name), "1",
                             std::string(work(n).unit), std::to_string(price(n))});
        }
    });
    out.api = std::make_unique<Api>(db);
    out.did = documents / 2;
    // Its file is made once, as the first look at it makes it.
    out.api->document(out.did);
    return out;
}

void fresh_history(benchmark::State& state, LinedShop& shop) {
    state.PauseTiming();
    shop.db->document_update(shop.did, {{"history", "[]"}});
    state.ResumeTiming();
}

void BM_DocumentDetail(benchmark::State& state) {
    LinedShop& shop = lined_shop(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(shop.api->document(shop.did));
}

void BM_DocumentMarkPaid(benchmark::State& state) {
    LinedShop& shop = lined_shop(static_cast<int>(state.range(0)));
    bool paid = false;
    for (auto _ : state) {
        fresh_history(state, shop);
        benchmark::DoNotOptimize(shop.api->mark_paid(shop.did, paid = !paid));
    }
}

void BM_DocumentEditSave(benchmark::State& state) {
    LinedShop& shop = lined_shop(static_cast<int>(state.range(0)));
    const Json form = shop.api->document_form("invoice", shop.did, nullptr, nullptr, nullptr, nullptr);
    for (auto _ : state) {
        fresh_history(state, shop);
        const Json answer = shop.api->save_document(form, shop.did);
        if (answer["ok"] != true || answer.contains("warning")) state.SkipWithError(answer.dump().c_str());
    }
}

#define ONE_DOCUMENT_SIZES ->Arg(3000)->Arg(300000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_DocumentDetail) ONE_DOCUMENT_SIZES;
BENCHMARK(BM_DocumentMarkPaid) ONE_DOCUMENT_SIZES;
BENCHMARK(BM_DocumentEditSave) ONE_DOCUMENT_SIZES;

// A small call (the radio's saved state) made while two renders of one
// invoice with a 100,000-letter line run, the second waiting for the first's
// turn: the time of the small call alone.
void BM_SmallCallDuringTwoRendersOfOneDocument(benchmark::State& state) {
    Shop& s = shop(5000);
    static const value::Id did = [&] {
        const Json row = s.db->one("SELECT id FROM documents ORDER BY id LIMIT 1");
        const value::Id id = row["id"].get<value::Id>();
        s.db->run("INSERT INTO document_items(document_id, position, description, quantity, unit, "
                  "unit_price, vat_rate) VALUES(?, 0, ?, 1, 'ks', 100, 0)",
                  {id, std::string(100000, 'a')});
        return id;
    }();
    for (auto _ : state) {
        std::atomic<bool> drawn{false};
        std::thread first([&] {
            documents::render(*s.db, did);
            drawn = true;
        });
        while (documents::render_turns()[did] < 1 && !drawn) std::this_thread::yield();
        std::thread second([&] { documents::render(*s.db, did); });
        while (documents::render_turns()[did] < 2 && !drawn) std::this_thread::yield();
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(s.api->call("radio_state", Json::array()));
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        first.join();
        second.join();
    }
}
BENCHMARK(BM_SmallCallDuringTwoRendersOfOneDocument)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
