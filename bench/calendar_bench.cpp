// The weekly calendar's read: one week of appointments, with the customer and
// vehicle texts, from a busy shop's five years (20 mechanics, 50 000
// appointments).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "app/core/clock.hpp"
#include "app/store/db.hpp"

namespace {

using namespace temdix;
using namespace std::chrono;

constexpr int MECHANICS = 20;
constexpr int APPOINTMENTS = 50'000;
constexpr int DAYS = 5 * 365;
// The week walk starts here, so every probed window runs Monday to Sunday.
const year_month_day FIRST_DAY = 2022y / 1 / 3;  // a Monday

// Builds a throwaway store in the constructor and deletes its files in the destructor. The process
// id in the file name keeps parallel runs from sharing a file.
struct Shop {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("temdix-calendar-bench-" + std::to_string(getpid()) + ".db");
    std::unique_ptr<Database> db;

    Shop() {
        db = std::make_unique<Database>(path);
        // A fixed seed makes every run build the same store.
        std::mt19937 rng(7);
        // All inserts share one transaction instead of committing one by one.
        db->transaction([&] {
            std::vector<std::int64_t> mechanics, customers, cars;
            for (int m = 0; m < MECHANICS; ++m)
                mechanics.push_back(
                    db->save_mechanic(std::nullopt, "Mechanik " + std::to_string(m), "#336699"));
            // Each customer gets exactly one car, so customers[c] and cars[c] stay paired and one
            // index picks a matching couple.
            for (int c = 0; c < 3000; ++c) {
                customers.push_back(db->run(
                    "INSERT INTO customers(name, phone, created_at) VALUES(?, ?, ?)",
                    {"Zákazník " + std::to_string(c), "777 " + std::to_string(c), db::now_iso()}));
                cars.push_back(
                    db->run("INSERT INTO cars(customer_id, make, model, spz, created_at) "
                            "VALUES(?, 'Škoda', 'Octavia', ?, ?)",
                            {customers.back(), "1AB " + std::to_string(c), db::now_iso()}));
            }
            for (int i = 0; i < APPOINTMENTS; ++i) {
                const auto day = year_month_day{sys_days(FIRST_DAY) + days(rng() % DAYS)};
                // The start is 420 plus 0 to 19 half-hours, so from 420 (7:00) to 990 (16:30).
                // Each appointment lasts 60 minutes.
                const int start = 420 + static_cast<int>(rng() % 20) * 30;
                // About two in three appointments point at a stored customer and car. The rest
                // carry null ids and only their own texts.
                const bool stored = rng() % 3 != 0;
                const auto who = rng() % customers.size();
                db->save_appointment({{"mechanic_id", mechanics[rng() % mechanics.size()]},
                                      {"day", clock::iso_date(day)},
                                      {"start_min", start},
                                      {"end_min", start + 60},
                                      {"customer_id", stored ? Json(customers[who]) : Json()},
                                      {"car_id", stored ? Json(cars[who]) : Json()},
                                      {"name", "Host"},
                                      {"car_text", "Ford Focus"},
                                      {"phone", "603 000 000"},
                                      {"work", "Výměna oleje a filtrů"},
                                      {"status", "planned"}});
            }
        });
    }
    // The database is closed first, so its -wal and -shm files are no longer in use when removed.
    ~Shop() {
        db.reset();
        for (const char* suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(path.string() + suffix);
    }
};

void BM_week_of_appointments(benchmark::State& state) {
    Shop shop;
    std::size_t rows = 0, weeks = 0;
    for (auto _ : state) {
        // Walk the weeks, so no single week's pages stay hot by accident.
        const auto monday = sys_days(FIRST_DAY) + weeks * days(7) % (DAYS / 7 * 7);
        const Json week =
            shop.db->appointments_between(clock::iso_date(year_month_day{monday}),
                                          clock::iso_date(year_month_day{monday + days(6)}));
        // Adds up the rows so the mean per week can be reported, about 50000/260 ≈ 192.
        rows += week.size();
        ++weeks;
        benchmark::DoNotOptimize(week);
    }
    state.counters["appointments_per_week"] =
        benchmark::Counter(static_cast<double>(rows) / static_cast<double>(weeks));
}
BENCHMARK(BM_week_of_appointments)->Unit(benchmark::kMillisecond);

}  // namespace
