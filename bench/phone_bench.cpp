// The phone companion's cycle on a large shop: the idle cycle; the rebuild of
// a changed store's snapshot (its text, its hash) beside the sqlite3 program
// printing the same customer, vehicle and repair rows as JSON; and the changed
// cycle's gzip and seal beside the gzip program on the same text.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/phone/mobile.hpp"
#include "programs.hpp"
#include "shop.hpp"

namespace {

namespace fs = std::filesystem;
using namespace temdix;

// What a cycle costs once the store has changed: the snapshot rebuilt and hashed.
void BM_phone_snapshot_rebuild(benchmark::State& state) {
    mobile::Mobile phone(bench::shop(50000));
    for (auto _ : state)
        benchmark::DoNotOptimize(mobile::content_hash(phone.snapshot_text()));
}
BENCHMARK(BM_phone_snapshot_rebuild)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_sqlite3_json_of_the_snapshot_rows(benchmark::State& state) {
    if (!bench::have_program("sqlite3")) {
        state.SkipWithError("sqlite3 is not installed");
        return;
    }
    const std::string sql =
        "SELECT id, name, phone, city, kind FROM customers "
        "WHERE archived_at IS NULL OR archived_at = '';"
        "SELECT k.id, k.customer_id, k.make, k.model, k.year, k.spz, k.vin, k.color, k.km, "
        "k.stk_until, k.engine, k.fuel FROM cars k JOIN customers c ON c.id = k.customer_id "
        "WHERE (k.archived_at IS NULL OR k.archived_at = '') "
        "AND (c.archived_at IS NULL OR c.archived_at = '');"
        "SELECT car_id, day, title, km FROM (SELECT car_id, day, title, km, ROW_NUMBER() "
        "OVER (PARTITION BY car_id ORDER BY day DESC, id DESC) AS rn FROM repairs) "
        "WHERE rn <= 5 ORDER BY car_id, rn;";
    const std::string file = bench::shop(50000).path().string();
    for (auto _ : state)
        if (!bench::run_pipeline({{"sqlite3", "-readonly", "-json", file, sql}}, "/dev/null",
                                 "/dev/null"))
            state.SkipWithError("sqlite3 failed");
}
BENCHMARK(BM_sqlite3_json_of_the_snapshot_rows)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// A scratch home for the companion key the seal needs, apart from the shop.
struct Sealer {
    fs::path home = fs::temp_directory_path() / ("temdix-phone-bench-" + std::to_string(getpid()));
    std::unique_ptr<Database> db;
    std::unique_ptr<mobile::Mobile> phone;
    std::string text;
    fs::path text_file = home / "snapshot.json";

    Sealer() {
        fs::create_directories(home);
        for (const char* v : {"APPDATA", "LOCALAPPDATA", "HOME", "XDG_DATA_HOME"})
            setenv(v, home.c_str(), 1);
        db = std::make_unique<Database>(home / "temdix.db");
        phone = std::make_unique<mobile::Mobile>(*db);
        text = mobile::Mobile(bench::shop(50000)).snapshot_text();
        std::ofstream(text_file, std::ios::binary) << text;
    }
    ~Sealer() {
        phone.reset();
        db.reset();
        std::error_code ec;
        fs::remove_all(home, ec);
    }
};

Sealer& sealer() {
    static Sealer s;
    return s;
}

// A cycle in which nothing changed, the relay's answer aside: an empty change
// list read, and the snapshot step finding the store and the day as they were
// when the phones got theirs.
void BM_phone_idle_cycle(benchmark::State& state) {
    sealer();  // the scratch home: the identity headers read the installation state
    Database& shop = bench::shop(50000);
    mobile::Mobile phone(shop);
    mobile::set_transport([](const http::Request&) {
        http::Response r;
        r.status = 200;
        r.body = R"({"ops":[]})";
        return r;
    });
    shop.set_setting("mobile_hash", mobile::content_hash(phone.snapshot_text()));
    phone.push();  // built once: the phones hold it already
    for (auto _ : state) {
        benchmark::DoNotOptimize(phone.pull());
        benchmark::DoNotOptimize(phone.push());
    }
    mobile::set_transport({});
}
BENCHMARK(BM_phone_idle_cycle)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_phone_changed_gzip_and_seal(benchmark::State& state) {
    Sealer& s = sealer();
    for (auto _ : state) benchmark::DoNotOptimize(s.phone->enc(mobile::gzip(s.text, 6)));
    state.SetLabel(std::to_string(s.text.size() / 1024) + " KiB snapshot");
}
BENCHMARK(BM_phone_changed_gzip_and_seal)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_gzip_program_of_the_snapshot(benchmark::State& state) {
    if (!bench::have_program("gzip")) {
        state.SkipWithError("gzip is not installed");
        return;
    }
    Sealer& s = sealer();
    for (auto _ : state)
        if (!bench::run_pipeline({{"gzip", "-6", "-c"}}, s.text_file, s.home / "snapshot.json.gz"))
            state.SkipWithError("gzip failed");
    state.SetLabel(std::to_string(s.text.size() / 1024) + " KiB snapshot");
}
BENCHMARK(BM_gzip_program_of_the_snapshot)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
