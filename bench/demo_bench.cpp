// The preview start waits for the demo shop. Each round opens a fresh store
// (a copy of an empty one) and seeds it: the demo's own rows without the
// documents, beside the sqlite3 program replaying the same rows as one SQL
// script in one transaction (process start and the file's opening included on
// both sides), and the whole seeding with its ten documents and their PDF
// files (fonts are loaded in the first round, as at a real start).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/demo/demo.hpp"
#include "app/store/db.hpp"
#include "programs.hpp"

namespace {

using namespace temdix;
namespace fs = std::filesystem;

constexpr demo::date DAY{std::chrono::year{2026}, std::chrono::month{12}, std::chrono::day{4}};
constexpr std::array<const char*, 7> TABLES{"settings", "mechanics",    "customers", "cars",
                                            "repairs",  "appointments", "links"};

struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("temdix-demo-bench-" + std::to_string(::getpid()));
    fs::path empty = dir / "empty.db", store = dir / "data" / "temdix.db",
             script = dir / "demo.sql";
    Scratch() {
        fs::create_directories(dir / "data");
        Database(empty).close();
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // A store as a first preview start finds it: the schema, no rows.
    void fresh() const {
        for (const char* tail : {"-wal", "-shm"}) fs::remove(store.string() + tail);
        fs::copy_file(empty, store, fs::copy_options::overwrite_existing);
    }
};

const Scratch& scratch() {
    static const Scratch s;
    return s;
}

void seed_rows(Database& db) {
    db.transaction([&] {
        const std::string stamp = db::now_iso();
        const demo::FirstCars first_car = demo::_rows_before_documents(db, DAY, stamp);
        demo::_rows_after_documents(db, DAY, stamp, first_car);
    });
}

std::string sql_literal(const Json& v) {
    if (v.is_null()) return "NULL";
    if (!v.is_string()) return v.dump();
    std::string out = "'";
    for (char c : v.get<std::string>()) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

std::int64_t row_count(Database& db) {
    std::int64_t n = 0;
    for (const char* table : TABLES)
        n += db.one(std::string("SELECT COUNT(*) AS n FROM ") + table)["n"].get<std::int64_t>();
    return n;
}

// The rows one seeding writes, as the INSERT statements of one transaction;
// answers how many.
std::int64_t write_script(const Scratch& s) {
    s.fresh();
    Database db(s.store);
    seed_rows(db);
    std::ofstream out(s.script);
    out << "PRAGMA foreign_keys = ON;\nBEGIN;\n";
    for (const char* table : TABLES)
        for (const Json& row : db.q(std::string("SELECT * FROM ") + table)) {
            std::string columns, values;
            for (const auto& [column, value] : row.items()) {
                columns += (columns.empty() ? "" : ", ") + column;
                values += (values.empty() ? "" : ", ") + sql_literal(value);
            }
            out << "INSERT INTO " << table << "(" << columns << ") VALUES(" << values << ");\n";
        }
    out << "COMMIT;\n";
    return row_count(db);
}

// Times round(), each time on a fresh store, until it answers false.
template <class F>
void each_fresh_store(benchmark::State& state, F round) {
    for (auto _ : state) {
        state.PauseTiming();
        scratch().fresh();
        state.ResumeTiming();
        if (!round()) break;
    }
}

void BM_demo_rows(benchmark::State& state) {
    each_fresh_store(state, [] {
        Database db(scratch().store);
        seed_rows(db);
        db.close();
        return true;
    });
}
BENCHMARK(BM_demo_rows)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_demo_rows_in_sqlite3_cli(benchmark::State& state) {
    const Scratch& s = scratch();
    const std::int64_t rows = write_script(s);
    if (!bench::have_program("sqlite3")) {
        state.SkipWithError("sqlite3 is not installed");
        return;
    }
    const std::string script = ".read " + s.script.string();
    each_fresh_store(state, [&] {
        if (bench::run_pipeline({{"sqlite3", s.store.string(), script}}, "/dev/null", "/dev/null"))
            return true;
        state.SkipWithError("sqlite3 failed");
        return false;
    });
    if (Database replayed(s.store); row_count(replayed) != rows)
        state.SkipWithError("the script did not write the demo's rows");
}
BENCHMARK(BM_demo_rows_in_sqlite3_cli)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_demo_seed_with_documents(benchmark::State& state) {
    // The documents' files go to the scratch folder, never to the user's.
    const char* before = std::getenv("TEMDIX_HOME");
    const std::optional<std::string> kept =
        before ? std::optional<std::string>(before) : std::nullopt;
    setenv("TEMDIX_HOME", scratch().dir.c_str(), 1);
    each_fresh_store(state, [] {
        Database db(scratch().store);
        demo::seed(db, DAY, true);
        db.close();
        return true;
    });
    if (kept)
        setenv("TEMDIX_HOME", kept->c_str(), 1);
    else
        unsetenv("TEMDIX_HOME");
}
BENCHMARK(BM_demo_seed_with_documents)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
