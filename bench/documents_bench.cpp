// The documents page's list of a shop with 5,000 to 20,000 documents, from the
// call to the whole answer text, beside SQLite writing the same rows as JSON
// itself (the two snapshot texts taken with json_extract, the status left
// null and the dates and total as stored); and the look designer's preview
// (sample render and 1100-pixel raster); and a small call while one document
// is rendered twice at once.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "answers.hpp"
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

Shop& shop(int documents) {
    static const Home home;
    static std::map<int, Shop> shops;
    Shop& out = shops[documents];
    if (out.db) return out;
    out.db = std::make_unique<Database>(home.dir / ("temdix-" + std::to_string(documents) + ".db"));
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
