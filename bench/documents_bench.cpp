// The documents page's list of a shop with 20,000 documents, and the look
// designer's preview (sample render and 1100-pixel raster).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/core/json.hpp"
#include "app/shell/api.hpp"
#include "app/store/db.hpp"

namespace {

namespace fs = std::filesystem;
using namespace temdix;

struct Shop {
    fs::path dir;
    std::unique_ptr<Database> db;
    std::unique_ptr<Api> api;
};

Shop& shop() {
    static Shop s = [] {
        Shop out;
        out.dir = fs::temp_directory_path() / ("temdix-docs-bench-" + std::to_string(::getpid()));
        fs::create_directories(out.dir);
        setenv("TEMDIX_HOME", out.dir.c_str(), 1);
        out.db = std::make_unique<Database>(out.dir / "temdix.db");
        const std::string snapshot = stored_json(
            {{"supplier", {{"company_name", "Autoservis"}}},
             {"customer", {{"name", "Dopravní s.r.o."}}},
             {"vehicle", {{"make", "Škoda"}, {"model", "Octavia"}, {"plate", "1B2 3456"}, {"vin", ""}}},
             {"vat_payer", false}});
        out.db->transaction([&] {
            for (int i = 0; i < 20'000; ++i) {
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
    }();
    return s;
}

void BM_DocumentList(benchmark::State& state) {
    Api& api = *shop().api;
    for (auto _ : state) benchmark::DoNotOptimize(api.documents());
}
BENCHMARK(BM_DocumentList)->Unit(benchmark::kMillisecond);

// The store's part of the list alone, to tell it from the page's.
void BM_DocumentRows(benchmark::State& state) {
    Database& db = *shop().db;
    for (auto _ : state) benchmark::DoNotOptimize(db.documents_list());
}
BENCHMARK(BM_DocumentRows)->Unit(benchmark::kMillisecond);

void BM_StylePreview(benchmark::State& state) {
    Api& api = *shop().api;
    for (auto _ : state) benchmark::DoNotOptimize(api.style_preview("invoice", nullptr));
}
BENCHMARK(BM_StylePreview)->Unit(benchmark::kMillisecond);

}  // namespace
