#pragma once
// The shop's one SQLite store: schema, column migration, the shared connection
// under one re-entrant lock, the query layer, settings and the record methods.
// Every method holds its own SQL; there is no mapping layer.

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.hpp"

namespace temdix {

// Bound values of one statement, in placeholder order. A boolean binds as 1/0,
// a binary value as a BLOB; arrays and objects are refused.
using Params = std::vector<Json>;

// SQLite's own refusal (constraint, busy, full disk, closed store), with its code.
class DbError : public std::runtime_error {
public:
    DbError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

namespace db {
// Local date and time to whole seconds: 2025-03-14T09:05:07.
std::string now_iso();
// Search form of a text: Unicode lower case, white space and "-" removed.
std::string plain(std::string_view text);
}  // namespace db

class Database {
public:
    static constexpr std::array<std::string_view, 10> CUSTOMER_FIELDS{
        "kind", "name", "phone", "email", "street", "city", "zip", "ico", "dic", "note"};
    static constexpr std::array<std::string_view, 13> CAR_FIELDS{
        "spz",  "vin",    "make",    "model", "year",      "engine", "engine_code",
        "fuel", "gearbox", "km",     "color", "stk_until", "note"};
    static constexpr std::array<std::string_view, 11> APPT_FIELDS{
        "mechanic_id", "day",  "start_min", "end_min", "customer_id", "car_id",
        "name",        "car_text", "phone", "work",    "status"};
    static constexpr std::array<std::string_view, 17> DOC_FIELDS{
        "doc_type",     "number",   "customer_id",  "car_id",     "snapshot", "issue_date",
        "due_date",     "tax_date", "payment_method", "currency", "billing_text", "mileage",
        "note",         "paid_date", "total",       "party_search", "rate"};

    // Opens (creating) the file and brings its schema up to date.
    explicit Database(std::filesystem::path path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Held for every statement; re-entrant, so a caller may hold it across
    // several store calls that must belong together.
    std::recursive_mutex& lock() { return lock_; }
    // The live connection; fails once the store is closed.
    sqlite3* conn();

    // Every row of one statement as records keyed by column name.
    Json q(std::string_view sql, const Params& args = {});
    // The first record, or null.
    Json one(std::string_view sql, const Params& args = {});
    // Executes one statement (committed at once outside a transaction) and
    // answers the last inserted row id.
    std::int64_t run(std::string_view sql, const Params& args = {});

    // Runs body as one transaction under the lock: committed when it returns,
    // rolled back when it throws (the exception goes on). Nested calls join as
    // savepoints, so an inner failure that the outer body handles undoes only
    // the inner part.
    template <class F>
    decltype(auto) transaction(F&& body);

    bool is_empty();
    std::string get_setting(std::string_view key, std::string_view fallback = "");
    // Stores the value's text form: text unchanged, integers in decimal,
    // booleans "True"/"False", null "None".
    void set_setting(std::string_view key, const Json& value);

    // Complete copy of the live database into target, replacing what it held.
    void backup_to(const std::filesystem::path& target);
    // Deletes every row of every table; the schema stays.
    void wipe();
    void close();

    // ---- Customers ----

    // ---- Customer search ----

    // ---- Vehicles and service intervals ----

    // ---- Mechanics and appointments ----

    // ---- Repairs ----

    // ---- Documents and the invoice overview ----

    // ---- Photos and links ----

private:
    class Savepoint;

    void open();
    void migrate();
    void exec(std::string_view sql);

    std::filesystem::path path_;
    std::recursive_mutex lock_;
    sqlite3* conn_ = nullptr;
    int savepoint_depth_ = 0;
};

// One level of Database::transaction. Holds the lock for its whole life.
class Database::Savepoint {
public:
    explicit Savepoint(Database& db);
    ~Savepoint();
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    void release();

private:
    Database& db_;
    std::lock_guard<std::recursive_mutex> guard_;
    std::string name_;
    bool done_ = false;
};

template <class F>
decltype(auto) Database::transaction(F&& body) {
    Savepoint sp(*this);
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
        std::forward<F>(body)();
        sp.release();
    } else {
        auto result = std::forward<F>(body)();
        sp.release();
        return result;
    }
}

}  // namespace temdix
