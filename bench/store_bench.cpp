// The customer search and the two list reads on a large shop: 50 000 customers
// with 60 000 vehicles (and two repairs each), plus the half and quarter sizes
// to show how the cost grows. Each size is generated once per run into a
// temporary folder that goes at exit.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "shop.hpp"

namespace {

using namespace temdix;
using bench::shop;

void search(benchmark::State& state, const char* text) {
    Database& db = shop(static_cast<int>(state.range(0)));
    size_t hits = 0;
    db.search(text);  // typing: the searches after the first find the index built
    for (auto _ : state) {
        Json r = db.search(text);
        hits = r.size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["hits"] = static_cast<double>(hits);
    state.SetComplexityN(state.range(0));
}

void BM_search_plate_fragment(benchmark::State& state) { search(state, "2A 45"); }
void BM_search_surname(benchmark::State& state) { search(state, "Dvořák"); }
void BM_search_two_words(benchmark::State& state) { search(state, "novák brno"); }

// The first search after any write pays for reading the customers afresh.
void BM_search_after_a_change(benchmark::State& state) {
    Database& db = shop(static_cast<int>(state.range(0)));
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        db.set_setting("bench_change", ++n);
        state.ResumeTiming();
        benchmark::DoNotOptimize(db.search("novák brno"));
    }
    state.SetComplexityN(state.range(0));
}

void BM_customers_overview(benchmark::State& state) {
    Database& db = shop(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(db.customers_overview());
    state.SetComplexityN(state.range(0));
}

void BM_cars_overview(benchmark::State& state) {
    Database& db = shop(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(db.cars_overview());
    state.SetComplexityN(state.range(0));
}

#define SHOP_SIZES ->Arg(12500)->Arg(25000)->Arg(50000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN)
BENCHMARK(BM_search_plate_fragment) SHOP_SIZES;
BENCHMARK(BM_search_surname) SHOP_SIZES;
BENCHMARK(BM_search_two_words) SHOP_SIZES;
BENCHMARK(BM_search_after_a_change) SHOP_SIZES;
BENCHMARK(BM_customers_overview) SHOP_SIZES;
BENCHMARK(BM_cars_overview) SHOP_SIZES;

}  // namespace
