// The calendar page's week on a busy shop: 20 mechanics and 50,000
// appointments over five years, about 190 in each week.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "app/shell/api.hpp"
#include "app/core/clock.hpp"
#include "app/store/db.hpp"

namespace {

using namespace temdix;

// A temporary store with 20 mechanics, 2,000 customers each owning one car of the same id, and
// 50,000 appointments spread over five years.
class BusyShop {
  public:
    // db_ is built from path_, which works only because path_ is declared first. The process id in
    // the name keeps two runs apart.
    BusyShop()
        : path_(std::filesystem::temp_directory_path() /
                ("temdix-week-bench-" + std::to_string(getpid()) + ".db")),
          db_(path_) {
        // A fixed seed produces the same appointments on every run.
        std::mt19937 rng(7);
        const std::string now = db::now_iso();
        db_.transaction([&] {
            for (int m = 0; m < 20; ++m)
                db_.run("INSERT INTO mechanics(name, position, active, color) VALUES(?, ?, 1, ?)",
                        {"Mechanik " + std::to_string(m), m, "#3366aa"});
            for (int c = 1; c <= 2000; ++c) {
                db_.run("INSERT INTO customers(id, name, phone, created_at) VALUES(?, ?, ?, ?)",
                        {c, "Zákazník " + std::to_string(c), "777 000 " + std::to_string(c), now});
                db_.run(
                    "INSERT INTO cars(id, customer_id, make, model, spz, created_at) "
                    "VALUES(?, ?, 'Škoda', 'Octavia', ?, ?)",
                    {c, c, "1A" + std::to_string(c), now});
            }
            // 5 × 365 = 1,825 days from 2022-01-03. 50,000 appointments over 1,825 days is about
            // 27 a day, or 190 a week.
            const std::chrono::sys_days first{std::chrono::year{2022} / 1 / 3};
            const int span = 5 * 365;
            for (int i = 0; i < 50000; ++i) {
                const auto day = first + std::chrono::days{static_cast<int>(rng() % span)};
                // Starts run from 420 to 990 in half-hour steps, and each appointment lasts 60.
                const int start = 420 + static_cast<int>(rng() % 20) * 30;
                // A value from 1 to 2,000 links both the customer and that customer's car of the
                // same id, so about one row in 2,001 has neither.
                const int linked = static_cast<int>(rng() % 2001);  // 0: typed by hand
                db_.run(
                    "INSERT INTO appointments(mechanic_id, day, start_min, end_min, customer_id, "
                    "car_id, name, car_text, phone, work, status, created_at) "
                    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'planned', ?)",
                    {static_cast<int>(rng() % 20) + 1,
                     clock::iso_date(std::chrono::year_month_day{day}), start, start + 60,
                     linked ? Json(linked) : Json(nullptr), linked ? Json(linked) : Json(nullptr),
                     "Jan Novák", "Fabia", "603 111 222", "Výměna oleje a filtrů", now});
            }
        });
    }
    // The store closes first, then the file and the -wal and -shm files beside it are removed; a
    // missing file is ignored.
    ~BusyShop() {
        db_.close();
        std::error_code ec;
        for (const char* suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(path_.string() + suffix, ec);
    }
    Database& db() { return db_; }

  private:
    std::filesystem::path path_;
    Database db_;
};

void BM_week_busy_shop(benchmark::State& state) {
    // Built on the benchmark's first run, before the timed loop, and destroyed at exit.
    static BusyShop shop;
    Api api(shop.db());
    const Json monday = "2024-06-12";
    std::size_t shown = 0;
    for (auto _ : state) {
        const Json week = api.week(monday);
        // The counter reports the item count from the last round.
        shown = week["items"].size();
        benchmark::DoNotOptimize(week);
    }
    state.counters["appointments"] = static_cast<double>(shown);
}
BENCHMARK(BM_week_busy_shop)->Unit(benchmark::kMillisecond);

}  // namespace
