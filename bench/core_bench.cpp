// Costs of the store and bridge core: the search normaliser, a trivial page
// call through the dispatcher, and reading rows out of the store.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "app/shell/bridge.hpp"
#include "app/store/db.hpp"

namespace {

using namespace temdix;

// Repeats the Czech sentence, full of diacritics, until the UTF-8 text reaches at least 1024
// bytes.
void BM_plain_1kb_czech(benchmark::State& state) {
    std::string text;
    while (text.size() < 1024) text += "Příliš žluťoučký kůň úpěl ďábelské ódy – Škoda 3C2 7741 ";
    for (auto _ : state) benchmark::DoNotOptimize(db::plain(text));
    // Reporting bytes turns the timing into a throughput figure over the actual UTF-8 size.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_plain_1kb_czech);

struct Echo {
    Json echo(value::Id id, const Json& data) { return Json{{"id", id}, {"data", data}}; }
};

void BM_dispatch_trivial(benchmark::State& state) {
    bridge::Registry<Echo> r;
    // Registers echo with two parameters, id and data, where data is listed with nullptr. The call
    // passes only the string "42".
    r.add("echo", &Echo::echo, {"id", {"data", nullptr}});
    Echo target;
    const Json args = Json::array({"42"});
    for (auto _ : state) benchmark::DoNotOptimize(r.call(target, "echo", args));
}
BENCHMARK(BM_dispatch_trivial);

void BM_q_1000_rows(benchmark::State& state) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("temdix-bench-" + std::to_string(getpid()) + ".db");
    {
        Database db(path);
        // One transaction covers all 1000 inserts.
        db.transaction([&] {
            for (int i = 0; i < 1000; ++i)
                db.run("INSERT INTO customers(name, phone, city, created_at) VALUES(?, ?, ?, ?)",
                       {"Zákazník " + std::to_string(i), "777 000 " + std::to_string(i), "Brno",
                        db::now_iso()});
        });
        // Each iteration reads back all 1000 rows with every column.
        for (auto _ : state) benchmark::DoNotOptimize(db.q("SELECT * FROM customers"));
    }
    std::filesystem::remove(path);
    std::filesystem::remove(path.string() + "-wal");
    std::filesystem::remove(path.string() + "-shm");
}
BENCHMARK(BM_q_1000_rows)->Unit(benchmark::kMicrosecond);

}  // namespace
