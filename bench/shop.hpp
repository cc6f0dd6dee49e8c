/*
 * Generates a repeatable shop in its own SQLite store for the benchmarks. pick, plate and vin draw
 * names, plates and VINs from one seeded generator. step binds one row's texts to a prepared
 * insert and runs it, and Shop writes every customer, vehicle and repair inside a single
 * transaction. shop() keeps one Shop per size in a static map. A size is built the first time it
 * is asked for, and every later request from any benchmark gets that same store, including
 * anything earlier benchmarks wrote to it.
 */
#pragma once
// The generated shop of the store and list benchmarks: customers with 1.2
// vehicles each (two repairs per vehicle), one customer in twenty archived and
// one vehicle in fifty. Each size is generated once per run into a temporary
// folder that goes at exit.

#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/store/db.hpp"

namespace temdix::bench {

// Each array takes its size from its initialiser, and pick reads that size, so an entry can be
// added here without any other change.
constexpr std::array FIRST{"Jan", "Petr", "Josef", "Pavel", "Martin", "Tomáš", "Jiří", "Lukáš",
                           "Jana", "Eva", "Marie", "Lenka", "Kateřina", "Věra", "Zdeněk", "Šárka"};
constexpr std::array LAST{"Novák", "Svoboda", "Novotný", "Dvořák", "Černý", "Procházka", "Kučera",
                          "Veselý", "Horák", "Němec", "Pokorný", "Marek", "Pospíšil", "Hájek",
                          "Král", "Jelínek", "Růžička", "Beneš", "Fiala", "Sedláček", "Zeman",
                          "Kolář", "Navrátil", "Čermák", "Vaněk", "Urban", "Blažek", "Kříž"};
constexpr std::array CITY{"Praha", "Brno", "Ostrava", "Plzeň", "Liberec", "Olomouc", "Zlín",
                          "Jihlava", "Kolín", "Tábor", "Třebíč", "Příbram", "Kroměříž", "Vsetín"};
constexpr std::array STREET{"Hlavní", "Nádražní", "Školní", "Lidická", "Husova", "Palackého",
                            "Komenského", "Masarykova", "Zahradní", "Polní", "Krátká"};
// Make and model are drawn as one pair, so a model always comes with its own make; the declared
// size of 12 must match the number of entries.
constexpr std::array<std::pair<const char*, const char*>, 12> MODEL{{{"Škoda", "Octavia"},
                                                                     {"Škoda", "Fabia"},
                                                                     {"Škoda", "Superb"},
                                                                     {"Volkswagen", "Golf"},
                                                                     {"Volkswagen", "Passat"},
                                                                     {"Ford", "Focus"},
                                                                     {"Renault", "Clio"},
                                                                     {"Hyundai", "i30"},
                                                                     {"Toyota", "Corolla"},
                                                                     {"Dacia", "Duster"},
                                                                     {"Peugeot", "308"},
                                                                     {"Kia", "Ceed"}}};

// Draws an index from 0 to size - 1 with equal chances and returns a reference into the array
// rather than a copy.
template <class A>
inline const auto& pick(std::mt19937& rng, const A& a) {
    return a[std::uniform_int_distribution<size_t>(0, a.size() - 1)(rng)];
}

inline std::string plate(std::mt19937& rng, int n) {
    // Fourteen letters come before the terminating NUL, so rng() % 14 never reaches the NUL.
    static constexpr char letters[] = "ABCEHJKLMPSTUZ";
    // For n = 1 the result is "2", a letter, a digit, a space, then 1000 + 7919 = "8919".
    std::string p = std::to_string(1 + n % 9);
    p += letters[rng() % 14];
    p += std::to_string(rng() % 10);
    p += ' ';
    // n * 7919 % 9000 + 1000 always has four digits, from 1000 to 9999. For car number 60,000 the
    // product is 475,140,000, which still fits an int.
    const std::string digits = std::to_string(1000 + (n * 7919) % 9000);
    return p + digits;
}

inline std::string vin(std::mt19937& rng) {
    // Thirty-three characters, so rng() % 33 can reach every one of them and never the NUL.
    static constexpr char chars[] = "ABCDEFGHJKLMNPRSTUVWXYZ0123456789";
    std::string v;
    for (int i = 0; i < 17; ++i) v += chars[rng() % 33];
    return v;
}

// Binds the texts in order, an empty one as NULL (every NOT NULL column here
// gets a non-empty text), and runs the insert.
inline void step(sqlite3* c, sqlite3_stmt* st, const std::vector<std::string>& texts) {
    // sqlite3 numbers bind positions from 1, so text i goes to position i + 1.
    for (size_t i = 0; i < texts.size(); ++i) {
        const int at = static_cast<int>(i + 1);
        if (texts[i].empty()) sqlite3_bind_null(st, at);
        else sqlite3_bind_text(st, at, texts[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    // Any result other than SQLITE_DONE, such as a broken constraint, throws DbError out of the
    // transaction's function.
    if (sqlite3_step(st) != SQLITE_DONE) throw DbError(sqlite3_errcode(c), sqlite3_errmsg(c));
    // Reset readies the statement for the next row. Old bindings would survive the reset, but
    // every call binds each position again.
    sqlite3_reset(st);
}

// Owns a temporary folder holding one generated store; it is made only through shop(), which keeps
// it for the whole run.
class Shop {
public:
    // The folder name carries the process id and the customer count, so different sizes, or two
    // runs at once, never share a folder.
    explicit Shop(int customers)
        : dir_(std::filesystem::temp_directory_path() /
               ("temdix-store-bench-" + std::to_string(getpid()) + "-" + std::to_string(customers))) {
        std::filesystem::create_directories(dir_);
        db_ = std::make_unique<Database>(dir_ / "temdix.db");
        // Seeded with the size, so each size comes out the same on every run but differs from the
        // other sizes.
        std::mt19937 rng(customers);
        db_->transaction([&] {
            sqlite3* c = db_->conn();
            sqlite3_stmt *cust = nullptr, *car = nullptr, *rep = nullptr;
            // Each insert is prepared once and then reused for every row of its table.
            sqlite3_prepare_v2(c,
                               "INSERT INTO customers(id, name, phone, email, street, city, zip, "
                               "archived_at, created_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
                               -1, &cust, nullptr);
            sqlite3_prepare_v2(c,
                               "INSERT INTO cars(id, customer_id, make, model, spz, vin, stk_until, "
                               "archived_at, created_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
                               -1, &car, nullptr);
            sqlite3_prepare_v2(c,
                               "INSERT INTO repairs(car_id, day, title, created_at) VALUES(?, ?, ?, ?)",
                               -1, &rep, nullptr);
            // A single timestamp serves as every row's created_at and as every archive time.
            const std::string stamp = "2025-01-01T10:00:00";
            // Vehicle ids are counted across all customers, so they follow the order of insertion:
            // customer 5 gets cars 5 and 6.
            int car_id = 0;
            for (int i = 1; i <= customers; ++i) {
                const std::string name = std::string(pick(rng, FIRST)) + " " + pick(rng, LAST);
                // Every twentieth customer is archived, which is 2,500 of 50,000.
                const bool archived = i % 20 == 0;
                // A nine-digit number starting with 7, from 710000000 to 799999998. It is shown in
                // threes: 712345678 becomes "712 345 678".
                const std::string phone = "7" + std::to_string(10000000 + rng() % 89999999);
                step(c, cust,
                     {std::to_string(i), name, phone.substr(0, 3) + " " + phone.substr(3, 3) + " " + phone.substr(6),
                      "zakaznik" + std::to_string(i) + "@example.cz",
                      std::string(pick(rng, STREET)) + " " + std::to_string(1 + rng() % 200),
                      pick(rng, CITY), std::to_string(10000 + rng() % 89999),
                      archived ? stamp : std::string(), stamp});
                // Every fifth customer has a second vehicle: 1.2 per customer.
                for (int n = 0; n < (i % 5 == 0 ? 2 : 1); ++n) {
                    ++car_id;
                    const auto& [make, model] = pick(rng, MODEL);
                    // An archived customer's vehicles are archived with them, and every fiftieth
                    // vehicle is also archived on its own.
                    const bool car_archived = archived || car_id % 50 == 0;
                    // The inspection falls due on the 15th of a month from January to September
                    // 2026.
                    step(c, car,
                         {std::to_string(car_id), std::to_string(i), make, model, plate(rng, car_id),
                          vin(rng), "2026-0" + std::to_string(1 + rng() % 9) + "-15",
                          car_archived ? stamp : std::string(), stamp});
                    // Two repairs per vehicle: the first in 2023 and the second in 2024, each on
                    // day 10 to 19 of a month from January to September.
                    for (int r = 0; r < 2; ++r)
                        step(c, rep,
                             {std::to_string(car_id), "202" + std::to_string(3 + r) + "-0" +
                                                          std::to_string(1 + rng() % 9) + "-1" +
                                                          std::to_string(rng() % 10),
                              "Výměna oleje", stamp});
                }
            }
            // The statements are finalized inside the transaction, after the last row is written.
            sqlite3_finalize(cust);
            sqlite3_finalize(car);
            sqlite3_finalize(rep);
        });
    }
    // The store closes before its folder is removed, and a failed removal is ignored.
    ~Shop() {
        db_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Database& db() { return *db_; }
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::unique_ptr<Database> db_;
};

inline Database& shop(int customers) {
    // Keyed by customer count. The map lives until exit, when each Shop's destructor removes its
    // folder.
    static std::map<int, std::unique_ptr<Shop>> shops;
    auto& s = shops[customers];
    // operator[] adds an empty slot for a new size, which is filled here; asking for the same size
    // again skips the build.
    if (!s) s = std::make_unique<Shop>(customers);
    return s->db();
}

}  // namespace temdix::bench
