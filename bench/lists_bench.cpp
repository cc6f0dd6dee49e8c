// The page's two big lists on the generated shop, from the call to the whole
// answer text, beside SQLite writing the same rows, keys and columns as JSON
// itself (what is computed rather than stored, the last visit, the deadlines
// and the photo, left null there).

#include <benchmark/benchmark.h>

#include "answers.hpp"
#include "app/shell/api.hpp"
#include "shop.hpp"

namespace {

using namespace temdix;
using bench::shop;

constexpr std::string_view CUSTOMERS_BY_SQLITE = R"sql(
SELECT json_group_array(json_object(
  'id', c.id, 'kind', c.kind, 'name', c.name, 'phone', c.phone, 'street', c.street,
  'city', c.city, 'archived', json(CASE WHEN COALESCE(c.archived_at, '') = '' THEN 'false'
                                        ELSE 'true' END),
  'last', NULL,
  'cars', json((SELECT json_group_array(json_object(
    'id', k.id, 'make', k.make, 'model', k.model, 'spz', k.spz, 'vin', k.vin,
    'color', k.color,
    'stk', CASE WHEN k.stk_until IS NULL THEN NULL ELSE json_object(
      'date', k.stk_until,
      'left', CAST(julianday(k.stk_until) - julianday('now') AS INTEGER)) END,
    'photo', NULL))
    FROM cars k WHERE k.customer_id = c.id
      AND COALESCE(k.archived_at, '') = COALESCE(c.archived_at, '')))))
FROM customers c
)sql";

constexpr std::string_view CARS_BY_SQLITE = R"sql(
SELECT json_group_array(json_object(
  'id', k.id, 'make', k.make, 'model', k.model, 'year', k.year, 'spz', k.spz, 'vin', k.vin,
  'km', k.km, 'color', k.color, 'owner', c.name, 'phone', c.phone,
  'customer_id', k.customer_id,
  'archived', json(CASE WHEN COALESCE(k.archived_at, '') = '' AND
                             COALESCE(c.archived_at, '') = '' THEN 'false' ELSE 'true' END),
  'stkDays', CAST(julianday(k.stk_until) - julianday('now') AS INTEGER),
  'stkDate', k.stk_until, 'oilState', NULL, 'oilLeft', NULL, 'monthsAway', NULL,
  'photo', NULL))
FROM cars k JOIN customers c ON c.id = k.customer_id
)sql";

void answer(benchmark::State& state, const char* method) {
    Api api(shop(static_cast<int>(state.range(0))));
    bench::time_answer(state, api, method);
}
void by_sqlite(benchmark::State& state, std::string_view sql) {
    bench::time_sqlite_json(state, shop(static_cast<int>(state.range(0))), sql);
}

void BM_customers_answer(benchmark::State& state) { answer(state, "customers"); }
void BM_customers_by_sqlite_json(benchmark::State& state) { by_sqlite(state, CUSTOMERS_BY_SQLITE); }
void BM_cars_answer(benchmark::State& state) { answer(state, "cars"); }
void BM_cars_by_sqlite_json(benchmark::State& state) { by_sqlite(state, CARS_BY_SQLITE); }

// The first search after a save of one customer: only that entry is read again.
void BM_search_after_a_save(benchmark::State& state) {
    Database& db = shop(static_cast<int>(state.range(0)));
    Api api(db);
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        db.save_customer({{"name", "Jan Dvořák " + std::to_string(++n)}}, 7);
        state.ResumeTiming();
        benchmark::DoNotOptimize(api.search("dvořák"));
    }
    state.SetComplexityN(state.range(0));
}

#define SHOP_SIZES TEMDIX_LIST_SIZES(12500, 25000, 50000)
BENCHMARK(BM_customers_answer) SHOP_SIZES;
BENCHMARK(BM_customers_by_sqlite_json) SHOP_SIZES;
BENCHMARK(BM_cars_answer) SHOP_SIZES;
BENCHMARK(BM_cars_by_sqlite_json) SHOP_SIZES;
BENCHMARK(BM_search_after_a_save) SHOP_SIZES;

}  // namespace
