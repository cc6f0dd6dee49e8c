// The home board and the settings page on a busy shop: the generated 50,000
// customers, copied and given 20 mechanics, 150 appointments today, 1,500
// vehicles due within the board's 60 days and 20,000 invoices. Beside the
// board, the sqlite3 program runs the board's five reads on the same file in
// one process; the settings page reads 60 backups and a 1200 x 1200 logo.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips8>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/core/clock.hpp"
#include "app/shell/api.hpp"
#include "shop.hpp"

// Passed to posix_spawnp below, so each sqlite3 round starts with this process's environment,
// including the PATH it is looked up in.
extern char** environ;

namespace {

using namespace temdix;
namespace fs = std::filesystem;

constexpr const char* TODAY = "2025-06-02";  // the generated inspections all lie in 2026

// Counts from TODAY rather than the machine's date: day_after(60) is 2025-08-01 and day_after(-1)
// is 2025-06-01. The parsed TODAY is dereferenced without a check.
std::string day_after(int days) {
    const std::chrono::sys_days d{*clock::parse_iso_date(TODAY)};
    return clock::iso_date(std::chrono::year_month_day{d + std::chrono::days{days}});
}

// A temporary home holding its own copy of the 50,000-customer shop plus the busy day's rows.
// board() builds it once, and every benchmark below shares it.
class BusyBoard {
  public:
    BusyBoard()
        : home_(fs::temp_directory_path() / ("temdix-shell-bench-" + std::to_string(getpid()))) {
        fs::create_directories(home_);
        // The extra rows go into this copy, so the store that bench::shop hands to the store
        // benchmarks stays as it was generated.
        bench::shop(50000).backup_to(home_ / "temdix.db");
        db_ = std::make_unique<Database>(home_ / "temdix.db");
        // Held at 9:00 on TODAY only while the rows are written, so any time read through clock
        // during the seeding falls on that morning.
        clock::fix(clock::LocalTime{*clock::parse_iso_date(TODAY), 9, 0, 0, 0});
        // A fixed seed gives every run the same appointment times, mechanics and invoice dates.
        std::mt19937 rng(17);
        const std::string now = db::now_iso();
        db_->transaction([&] {
            for (int m = 1; m <= 20; ++m)
                db_->run("INSERT INTO mechanics(name, position, color) VALUES(?, ?, '#3366aa')",
                         {"Mechanik " + std::to_string(m), m});
            for (int i = 0; i < 150; ++i) {
                // Half-hour steps from 420: rng() % 18 == 0 gives a slot from 420 to 480, and 17
                // gives one from 930 to 990.
                const int start = 420 + static_cast<int>(rng() % 18) * 30;
                // Odd rows link a customer and even rows have none, 75 of each. active_customer
                // gives 20k + 1 to 20k + 19, never a multiple of 20, and at most 47,999; for
                // example i = 1 gives 22.
                const Json customer = i % 2 ? Json(active_customer(i)) : Json(nullptr);
                db_->run(
                    "INSERT INTO appointments(mechanic_id, day, start_min, end_min, "
                    "customer_id, name, car_text, work, created_at) "
                    "VALUES(?, ?, ?, ?, ?, 'Jan Novák', 'Fabia', 'Výměna oleje', ?)",
                    {1 + static_cast<int>(rng() % 20), TODAY, start, start + 60, customer, now});
            }
            // i % 61 spreads the due dates over offsets 0 to 60, from TODAY to day_after(60)
            // inclusive. Since 1,500 = 61 × 24 + 36, offsets 0 to 35 get 25 vehicles and the rest
            // get 24. Plates run from 9B1000 to 9B2499.
            for (int i = 0; i < 1500; ++i)
                db_->run(
                    "INSERT INTO cars(customer_id, make, model, spz, stk_until, created_at) "
                    "VALUES(?, 'Škoda', 'Octavia', ?, ?, ?)",
                    {active_customer(i), "9B" + std::to_string(1000 + i), day_after(i % 61), now});
            // Invoices are issued up to 699 days back and fall due the same day. Each i divisible
            // by 7 stays unpaid, 2,857 of 20,000. Every tenth invoice is in euros with a rate, the
            // rest in crowns with an empty rate, and totals lie from 100,000 to 5,099,999.
            for (int i = 1; i <= 20000; ++i) {
                const std::string issued = day_after(-static_cast<int>(rng() % 700));
                const bool euro = i % 10 == 0;
                db_->run(
                    "INSERT INTO documents(doc_type, number, snapshot, issue_date, due_date, "
                    "paid_date, currency, rate, total, created_at) "
                    "VALUES('invoice', ?, '{}', ?, ?, ?, ?, ?, ?, ?)",
                    {"F " + issued.substr(0, 4) + "/" + std::to_string(100000 + i), issued, issued,
                     i % 7 ? Json(issued) : Json(nullptr), euro ? "EUR" : "CZK",
                     euro ? "25.125" : "", 100000 + static_cast<int>(rng() % 5000000), now});
            }
            // Three opened customers give the recent-customers read (LIMIT 3) a full set of rows.
            for (int i = 0; i < 3; ++i) db_->mark_opened(active_customer(i));
        });
        // Released so the clock runs freely until a benchmark fixes it again.
        clock::fix(std::nullopt);
    }
    // The store closes before its folder is removed, and a failed removal is ignored.
    ~BusyBoard() {
        db_.reset();
        std::error_code ec;
        fs::remove_all(home_, ec);
    }
    Database& db() { return *db_; }
    const fs::path& home() const { return home_; }

  private:
    // Every twentieth generated customer is archived.
    static int active_customer(int i) { return 20 * (i % 2400) + 1 + i % 19; }

    // Declared before db_, but the destructor resets db_ itself before this folder goes.
    fs::path home_;
    std::unique_ptr<Database> db_;
};

// Built on the first call, inside whichever benchmark runs first but before its timed loop. The
// static is destroyed at exit, which removes the folder.
BusyBoard& board() {
    static BusyBoard b;
    return b;
}

void BM_home_busy_shop(benchmark::State& state) {
    BusyBoard& b = board();
    // Fixed again because the constructor released the clock, so the board is read as of TODAY's
    // morning, matching the seeded dates.
    clock::fix(clock::LocalTime{*clock::parse_iso_date(TODAY), 9, 0, 0, 0});
    Api api(b.db());
    Json last;
    for (auto _ : state) {
        // Only api.home() is timed; the answer is kept for the counter below.
        last = api.home();
        benchmark::DoNotOptimize(last);
    }
    // The due counter is the length of the stk list in the last round's answer.
    state.counters["due"] = static_cast<double>(last["stk"].size());
    clock::fix(std::nullopt);
}
BENCHMARK(BM_home_busy_shop)->Unit(benchmark::kMillisecond);

// The same five reads in the sqlite3 program, started once per round.
void BM_home_reads_in_sqlite3_cli(benchmark::State& state) {
    BusyBoard& b = board();
    // The five statements travel as one argument, with TODAY and day_after(60) written into the
    // text.
    const std::string sql =
        "SELECT id, name, color FROM mechanics WHERE active = 1 ORDER BY position, id;"
        "SELECT a.*, COALESCE(c.name, a.name) AS who, "
        "CASE WHEN c.id IS NOT NULL THEN c.phone ELSE a.phone END AS who_phone, "
        "COALESCE(NULLIF(TRIM(k.make || ' ' || k.model), ''), a.car_text) AS car, k.spz AS spz "
        "FROM appointments a LEFT JOIN customers c ON c.id = a.customer_id "
        "LEFT JOIN cars k ON k.id = a.car_id WHERE a.day = '" +
        std::string(TODAY) +
        "' ORDER BY a.start_min, a.id;"
        "SELECT k.id AS car_id, k.make, k.model, k.spz, k.stk_until, c.id AS customer_id, "
        "c.name, c.phone FROM cars k JOIN customers c ON c.id = k.customer_id "
        "WHERE k.archived_at IS NULL AND c.archived_at IS NULL AND k.stk_until IS NOT NULL "
        "AND k.stk_until <= '" +
        day_after(60) +
        "' ORDER BY k.stk_until;"
        "SELECT id, name FROM customers WHERE archived_at IS NULL AND opened_at IS NOT NULL "
        "ORDER BY opened_at DESC, id DESC LIMIT 3;"
        "SELECT total, currency, rate, issue_date, due_date, paid_date FROM documents "
        "WHERE doc_type = 'invoice' AND cancelled = 0;";
    const std::string file = (b.home() / "temdix.db").string();
    // -readonly opens the same file the board reads, without writing to it.
    std::vector<std::string> args{"sqlite3", "-readonly", file, sql};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // Set up once and reused by every round. Standard output goes to /dev/null, so printing the
    // rows costs no terminal, while standard error stays.
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid = 0;
        // Each round starts a new sqlite3 process, so the timed cost covers the program's start
        // and the file's opening as well as the five reads.
        if (posix_spawnp(&pid, "sqlite3", &quiet, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("sqlite3 is not installed");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A kill by a signal or a non-zero exit ends the benchmark with an error instead of timing
        // a failed run.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("sqlite3 failed");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&quiet);
}
BENCHMARK(BM_home_reads_in_sqlite3_cli)->Unit(benchmark::kMillisecond);

void BM_settings_with_backups_and_logo(benchmark::State& state) {
    BusyBoard& b = board();
    // The earlier value, or its absence, is restored once the benchmark ends.
    const char* before = std::getenv("TEMDIX_HOME");
    const std::optional<std::string> kept =
        before ? std::optional<std::string>(before) : std::nullopt;
    // Points the settings read at the board's home, where the backups and the logo are written
    // next.
    setenv("TEMDIX_HOME", b.home().c_str(), 1);
    const fs::path backups = b.home() / "dokumenty" / u8"Zálohy";
    fs::create_directories(backups);
    // Sixty backups named by day, from day_after(0) back to day_after(-59), such as
    // temdix-2025-06-02-093015.db; each one holds only the text "backup".
    for (int i = 0; i < 60; ++i)
        std::ofstream(backups / ("temdix-" + day_after(-i) + "-093015.db")) << "backup";
    fs::create_directories(b.home() / "data");
    {
        if (VIPS_INIT("temdix_bench") != 0) throw std::runtime_error("libvips did not start");
        using vips::VImage;
        // A logo-like picture: smooth colour areas with a transparent margin.
        const VImage xy = VImage::xyz(1200, 1200);
        // Band 0 of xyz holds each pixel's x coordinate and band 1 its y.
        const VImage x = xy[0], y = xy[1];
        // Opaque where x and y both lie from 101 to 1,099, so the outer 101 and 100 pixels on
        // either side are transparent.
        const VImage alpha = ((x > 100) & (x < 1100) & (y > 100) & (y < 1100)).ifthenelse(255, 0);
        // The largest band values, 1,199 / 5 and 2,398 / 10, stay below 256, so the cast to bytes
        // keeps every value. sRGB marks the four bands as colour with alpha.
        VImage logo = VImage::bandjoin({(x / 5), (y / 5), ((x + y) / 10), alpha})
                          .cast(VIPS_FORMAT_UCHAR)
                          .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        logo.pngsave((b.home() / "data" / "logo.png").c_str());
    }
    Api api(b.db());
    // Only api.settings() is timed; the files are written before the loop.
    for (auto _ : state) benchmark::DoNotOptimize(api.settings());
    // The logo's size on disk, in KiB.
    state.counters["logo_kb"] =
        static_cast<double>(fs::file_size(b.home() / "data" / "logo.png")) / 1024.0;
    // Done after the loop, so later benchmarks see TEMDIX_HOME as it was.
    if (kept)
        setenv("TEMDIX_HOME", kept->c_str(), 1);
    else
        unsetenv("TEMDIX_HOME");
}
BENCHMARK(BM_settings_with_backups_and_logo)->Unit(benchmark::kMillisecond);

}  // namespace
