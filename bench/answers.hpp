#pragma once
// The two measures of the list benchmarks: a page method from the call to its
// whole answer text, and SQLite writing the same rows as one JSON text itself.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "app/shell/api.hpp"

// Three sizes of one list, timed in milliseconds; the cost should grow linearly.
#define TEMDIX_LIST_SIZES(a, b, c) \
    ->Arg(a)->Arg(b)->Arg(c)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN)

namespace temdix::bench {

inline void time_answer(benchmark::State& state, Api& api, const char* method) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = api.answer(method, Json::array()).dump();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
    state.SetComplexityN(state.range(0));
}

// sql answers one row whose first column is the JSON text.
inline void time_sqlite_json(benchmark::State& state, Database& db, std::string_view sql) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text;
        db.each(sql, {}, [&](const Row& row) { text = row.text(0); });
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
    state.SetComplexityN(state.range(0));
}

}  // namespace temdix::bench
