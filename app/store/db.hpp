#pragma once
// The shop's one SQLite store: schema, column migration, the shared connection
// under one re-entrant lock, the query layer, settings and the record methods.
// Every method holds its own SQL; there is no mapping layer.

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/core/json.hpp"
#include "app/store/db_file.hpp"

namespace temdix {

// Bound values of one statement, in placeholder order. A boolean binds as 1/0,
// a binary value as a BLOB; arrays and objects are refused.
using Params = std::vector<Json>;

class JsonWriter;

// One row of a streamed read, seen while the statement stands on it: columns by
// position, read without building a record.
class Row {
public:
    int size() const;
    std::string_view name(int i) const;
    // The position of the column called name; fails when there is none.
    int index(std::string_view name) const;
    bool is_null(int i) const;
    bool is_text(int i) const;
    // 0 for NULL.
    std::int64_t integer(int i) const;
    // The text as stored; "" for NULL.
    std::string_view text(int i) const;
    // The column as Database::q gives it.
    Json value(int i) const;
    // The column as JSON text, exactly as value(i) would be written.
    void write(JsonWriter& out, int i) const;

private:
    friend class Database;
    explicit Row(sqlite3_stmt* st) : st_(st) {}
    sqlite3_stmt* st_;
};

// SQLite's own refusal (constraint, busy, full disk, closed store), with its code.
class DbError : public std::runtime_error {
public:
    DbError(int code, const std::string& message, int system_errno = 0)
        : std::runtime_error(message), code_(code), system_errno_(system_errno) {}
    int code() const { return code_; }
    // The errno of the system call that failed under a disk error or a file
    // that would not open; 0 for every other refusal.
    int system_errno() const { return system_errno_; }

private:
    int code_;
    int system_errno_;
};

namespace db {
// Local date and time to whole seconds: 2025-03-14T09:05:07.
std::string now_iso();
// Search form of a text: Unicode lower case, white space and "-" removed.
std::string plain(std::string_view text);

// What the computer under the program refused, where the shop can mend it
// or must know it.
enum class Trouble { none, busy, full, read_only, moved, replaced, foreign_log };
Trouble trouble(const DbError& e);
// The Czech sentence the shop is shown for such a failure, a store's or a
// file's alike (a disk full or read-only, the store held by another program
// or moved away under the running program); none for any other failure,
// whose library words belong in the log.
std::optional<std::string> trouble_sentence(const std::exception& e);
// A write refused because the store's file is no longer at its path (moved,
// deleted or replaced by another while the program ran).
// A start refused because the log and index at the store's path belong to
// another file, the one that stood there before, which another window of the
// program still has open: SQLite's busy code, with a detail of our own.
inline constexpr int STALE_LOG = SQLITE_BUSY | (200 << 8);
inline constexpr std::string_view MOVED =
    "Soubor s daty programu byl přesunut, smazán nebo nahrazen jiným, a tak se nic neuložilo. "
    "Program je třeba spustit znovu.";
// The start refused with STALE_LOG, in the words the start's dialog shows.
inline constexpr std::string_view REPLACED =
    "Soubor s daty programu byl nahrazen jiným, zatímco ten původní ještě používá jiné okno programu "
    "Temdix. Zavřete všechna okna programu a spusťte ho znovu.";
// A start refused because the log at the store's path is that of the file
// that stood there before, and could neither be set aside (the folder
// refuses the rename) nor be decided on (the system would not say whether
// another program uses it): SQLite would read it into the file there now.
inline constexpr int FOREIGN_LOG = SQLITE_CANTOPEN | (200 << 8);
// The start refused with FOREIGN_LOG, in the words the start's dialog shows.
inline constexpr std::string_view FOREIGN_LOG_KEPT =
    "Vedle souboru s daty programu zůstal záznam změn souboru, který tam stál dřív, a program ho nemohl "
    "odložit stranou. Aby se nic z něj nezapsalo do nynějších dat, program se nespustí. Zavřete všechna okna "
    "programu, přesuňte ze složky s daty soubory končící na -wal a -shm jinam a spusťte program znovu.";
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
    // The live connection; fails once the store is closed. Whatever is done on
    // it directly counts as a change of the data.
    sqlite3* conn();

    // Moves with every change of the content: this connection's own writes,
    // another program's commits on the file, and whatever conn() or a restore
    // did behind the statements' back. Equal versions, the same content.
    struct Version {
        std::int64_t others = 0, own = 0, unseen = 0;
        bool operator==(const Version&) const = default;
    };
    Version version();

    // Every row of one statement as records keyed by column name.
    Json q(std::string_view sql, const Params& args = {});
    // The first record, or null.
    Json one(std::string_view sql, const Params& args = {});
    // Hands every row of one statement to fn as it is read, under the lock;
    // for reads too large to become records first.
    void each(std::string_view sql, const Params& args, const std::function<void(const Row&)>& fn);
    // Executes one statement (committed at once outside a transaction) and
    // answers the last inserted row id.
    std::int64_t run(std::string_view sql, const Params& args = {});

    // Runs body as one transaction under the lock: committed when it returns,
    // rolled back when it throws (the exception goes on). It starts as a
    // writer, so what it reads stays true until its commit, also against
    // another program on the same file. Nested calls join as savepoints, so
    // an inner failure that the outer body handles undoes only the inner part.
    template <class F>
    decltype(auto) transaction(F&& body);

    bool is_empty();
    std::string get_setting(std::string_view key, std::string_view fallback = "");
    // Stores the value's text form: text unchanged, integers in decimal,
    // booleans "True"/"False", null "None".
    void set_setting(std::string_view key, const Json& value);

    // Complete copy of the committed state of the store into target,
    // replacing what it held. Takes no lock of the store: page calls go on
    // while it copies. keep_going, when given, is asked before each slice of
    // the copy (about every 100 ms, on a slow target disk too); once it
    // answers false the copy ends, refused with SQLITE_INTERRUPT, and nothing
    // stands at target that was not there.
    void backup_to(const std::filesystem::path& target,
                   const std::function<bool()>& keep_going = nullptr);
    // Replaces the whole live content with the rows of a backup file (a store
    // of this program, of this version or an earlier one), leaving the live
    // store with exactly the schema this program makes, whatever the file
    // declares. A new store is built at fresh (where no file stands yet, in a
    // private work folder) from the program's schema and the page size of the
    // live store; the rows of each table of ours are copied into it over the
    // columns both have (a column added since takes its default, a table added
    // since stays empty, a column beyond ours is left behind), and it is
    // checked (integrity, references). Only then is it copied into the live
    // store, in one transaction under the lock; everything derived from the
    // store is dropped and read afresh. The backup is opened defensively,
    // trusting nothing its schema would run. Answers false, the live store
    // untouched, for a file that is no whole store of ours: not a database,
    // its integrity check not "ok", an object we never make (a table, index,
    // trigger or view), a table of ours that is no plain table, a column of
    // the first release missing, or rows our schema refuses. Throws, the live
    // store as it was, for the computer's own trouble (a full disk, a failing
    // read) and for a copy into the live store that fails.
    bool restore(const std::filesystem::path& backup, const std::filesystem::path& fresh);
    // Deletes every row of every table; the schema stays.
    void wipe();
    // Once the file at the store's path is no longer the one open (moved,
    // deleted or replaced while the program runs), no write is committed:
    // the write that finds it is refused with db::MOVED, the connection
    // closes for good, and so is every call after it. The log beside the
    // path is then left alone while another connection has it, or where it
    // holds frames of whose file nothing tells (another program, on the
    // file that stands there now, wrote its own saves into it); otherwise
    // what the log holds goes into the file this run had open, wherever
    // that went (frames of a killed program on the same file too, where the
    // ledger names no other file at the path), and the log at the path is
    // emptied. Where the system cannot say whether another connection has
    // the log, this run's note stays in the ledger, so that the next start
    // sets the log aside rather than reading it into the file standing
    // there (StoreFile).
    void close();
    // The same close, but only where no other thread holds the store at this
    // moment; false, the store left open, where one does.
    bool close_unless_held();

    // ---- Customers ----
    // Reads answer null, [] or 0 for an id that names no row; writes then
    // change nothing.
    Json customer(std::int64_t cid);
    // Active vehicles of the customer, ascending id.
    Json customer_cars(std::int64_t cid);
    // Repair rows with a document number on any of the customer's vehicles.
    std::int64_t customer_doc_count(std::int64_t cid);
    Json recent_customers(std::int64_t limit = 3);
    // Vehicles of active owners whose inspection falls on or before today
    // (ISO date) plus days, overdue ones included, soonest first.
    Json stk_soon(std::string_view today, std::int64_t days = 60);
    // The customer chooser: text (null counts as empty) against name or phone.
    Json customers_pick(const Json& text, std::int64_t limit = 8);
    // Every customer with last_visit and the vehicles sharing its archive state.
    Json customers_overview();
    // The same, streamed in ascending customer id for answers that are written
    // as text: first car for each vehicle on the customer's list (ascending
    // id), then customer with the customer's row and its last visit ("" when
    // none). The rows have the columns of the records above.
    struct OverviewVisitor {
        // Positions of the columns in the rows.
        enum Customer { C_ID, C_KIND, C_NAME, C_PHONE, C_STREET, C_CITY, C_ARCHIVED_AT };
        enum Car { K_ID, K_CUSTOMER_ID, K_MAKE, K_MODEL, K_SPZ, K_VIN, K_STK_UNTIL, K_COLOR,
                   K_ARCHIVED_AT };
        virtual void car(const Row& car) = 0;
        virtual void customer(const Row& customer, std::string_view last_visit) = 0;

    protected:
        ~OverviewVisitor() = default;
    };
    void customers_overview(OverviewVisitor& visitor);
    void mark_opened(std::int64_t customer_id);
    // Updates cid (answered as it is) or inserts a new, already opened customer.
    std::int64_t save_customer(const Json& data, std::optional<std::int64_t> cid = std::nullopt);
    // Archives (on) or restores the customer with the vehicles that its archiving
    // took along (they share its stamp and name it).
    void archive_customer(std::int64_t cid, bool on = true);
    void anonymize_customer(std::int64_t cid);
    // Refused with a ValueError while the customer has documents.
    void delete_customer(std::int64_t cid);

    // ---- Customer search ----
    // Active customers matching every word of text, best first; each holds its
    // active vehicles as `cars`, {name: make and model, spz} records.
    Json search(const Json& text, std::int64_t limit = 40);
    // How often the search has read every customer afresh: once at first, and
    // again only after a change it could not trace to its rows.
    std::uint64_t search_full_reads();

    // ---- Vehicles and service intervals ----
    // The vehicle with owner, owner_phone and owner_id, or null.
    Json car(std::int64_t car_id);
    // Every vehicle with owner, owner_phone, owner_archived and last_visit.
    Json cars_overview();
    // The same rows, streamed: the row without last_visit, which comes beside
    // it ("" when none).
    void cars_overview(const std::function<void(const Row& car, std::string_view last_visit)>& fn);
    // The same rows without last_visit, for a caller that reads every repair
    // anyway.
    void cars_overview_rows(const std::function<void(const Row& car)>& fn);
    Json intervals_of(std::int64_t car_id);
    Json all_intervals();
    Json all_repairs_brief();
    std::int64_t car_doc_count(std::int64_t car_id);
    // An active vehicle with the same VIN, else the same plate: {id, spz, name}.
    Json find_car_by(const Json& spz = "", const Json& vin = "");
    // Write only the CAR_FIELDS present in data; other keys are ignored.
    std::int64_t add_car(std::int64_t customer_id, const Json& data);
    void save_car(std::int64_t car_id, const Json& data);
    // Refuses, with the ValueError add_car would raise, a vehicle whose values
    // the store does not keep; writes nothing. Lets a batch check every
    // vehicle before its first write.
    static void check_car_fields(const Json& data);
    void transfer_car(std::int64_t car_id, std::int64_t customer_id);
    void archive_car(std::int64_t car_id, bool on = true);
    // Refused with a ValueError while the vehicle has documents.
    void delete_car(std::int64_t car_id);
    // One row per kind other than "custom"; answers the row id.
    std::int64_t save_interval(std::int64_t car_id, std::string_view kind, const Json& data,
                               std::optional<std::int64_t> interval_id = std::nullopt);
    void delete_interval(std::int64_t car_id, std::optional<std::string> kind = std::nullopt,
                         std::optional<std::int64_t> interval_id = std::nullopt);

    // ---- Mechanics and appointments ----
    // The shown calendar columns {id, name, color}, by position, then id.
    Json mechanics();
    // Renames and recolours mid (answered as it is); without mid (none or 0)
    // appends a shown column after every existing one and answers its id.
    std::int64_t save_mechanic(std::optional<std::int64_t> mid, std::string_view name,
                               std::string_view color);
    // Hides a column that appointments still refer to, deletes it otherwise.
    void remove_mechanic(std::int64_t mid);
    // One day's appointments of every column with who and car, by start.
    Json appointments_on(std::string_view day);
    // The appointments of first..last (ISO days, both included) with who,
    // who_phone, car and spz, by day, then start.
    Json appointments_between(std::string_view first, std::string_view last);
    Json appointment(std::int64_t aid);
    // Writes every APPT_FIELDS value of data (missing ones as null); answers
    // aid after an update, the new id after an insert.
    std::int64_t save_appointment(const Json& data,
                                  std::optional<std::int64_t> aid = std::nullopt);
    void delete_appointment(std::int64_t aid);
    void set_appointment_status(std::int64_t aid, std::string_view status);
    // {start_min, end_min, who} of the appointments in the same column (none
    // matching none) on day that overlap start..end; touching spans do not.
    Json clashes(std::string_view day, std::optional<std::int64_t> mechanic_id, std::int64_t start,
                 std::int64_t end, std::optional<std::int64_t> exclude = std::nullopt);

    // ---- Repairs ----
    // Every repair row of the vehicle, hand-entered and document rows alike,
    // newest day first, then higher id first.
    Json car_repairs(std::int64_t car_id);
    Json repair(std::int64_t repair_id);
    // A hand-entered repair from the nine REPAIR_FIELDS of data (each must be
    // present); answers repair_id after an update, the new id after an insert.
    std::int64_t save_repair(const Json& data,
                             std::optional<std::int64_t> repair_id = std::nullopt);
    // The highest known mileage: repair rows and the vehicle's own reading;
    // none rather than 0.
    std::optional<std::int64_t> last_km(std::int64_t car_id);
    void delete_repair(std::int64_t repair_id);
    // Raises the odometer reading to km; never lowers it.
    void bump_car_km(std::int64_t car_id, std::optional<std::int64_t> km);
    static constexpr std::array<std::string_view, 9> REPAIR_FIELDS{
        "car_id", "day", "km", "title", "parts", "works", "note", "mechanic", "items"};

    // ---- Documents and the invoice overview ----
    // Every document (14 header keys, no lines), newest issue date first,
    // then higher id first.
    Json documents_list();
    // The same rows, streamed.
    void documents_list(const std::function<void(const Row& document)>& fn);
    // The header with its lines under items, or null.
    Json document(std::int64_t did);
    // Numbers of every document matching prefix + "%" by SQLite's LIKE.
    std::vector<std::string> numbers_like(std::string_view prefix);
    // Whether a document other than exclude carries exactly number.
    bool number_taken(std::string_view number, std::optional<std::int64_t> exclude = std::nullopt);
    // Header (DOC_FIELDS of data) and lines in one transaction; an edit (did
    // given, not 0) replaces every line. Answers the document's id.
    std::int64_t save_document(const Json& data, const Json& items,
                               std::optional<std::int64_t> did = std::nullopt);
    // Sets the named columns (an object, in its order) of one document. Only
    // DOC_FIELDS and cancelled, history and repair_id are accepted.
    void document_update(std::int64_t did, const Json& fields);
    // Creates or updates the repair-history row mirroring a document.
    std::int64_t upsert_repair_for_doc(std::optional<std::int64_t> repair_id,
                                       std::int64_t car_id, std::string_view day,
                                       std::optional<std::int64_t> km, std::string_view title,
                                       std::string_view parts, std::string_view doc_ref,
                                       std::optional<std::int64_t> price);
    // Home-board figures of the invoices that are not cancelled, in haléř:
    // {any, unpaid_sum, unpaid_n, overdue_n, month_sum, month_paid}.
    Json invoices_overview(std::string_view month_prefix, std::string_view today);

    // ---- Photos and links ----
    // The vehicle's photo rows, main photo first, then newest first.
    Json car_photos(std::int64_t car_id);
    // Every vehicle with a photo, to the file stem of its main photo, else of
    // its newest one; archived vehicles included.
    std::map<std::int64_t, std::string> main_photos();
    // A new photo row (not the main one); answers its id.
    std::int64_t add_photo(std::int64_t car_id, std::string_view file);
    Json photo(std::int64_t pid);
    // Whether a photo row names these files (the vehicle and the stem).
    bool has_photo(std::int64_t car_id, std::string_view file);
    // Only the row: the files are the caller's to remove.
    void delete_photo(std::int64_t pid);
    // Makes pid the vehicle's only main photo, or leaves it without one when
    // pid is none or 0 or belongs to another vehicle.
    void set_main_photo(std::int64_t car_id, std::optional<std::int64_t> pid);
    // Favourites first, then by position and name; icons included.
    Json links();
    // The same rows, streamed.
    void links(const std::function<void(const Row& link)>& fn);
    // Updates lid (answered as it is) or appends a link after the last one.
    // data needs name, url and grp; favorite is read by truthiness; icon is
    // written on update only when the key is present (null removes it).
    std::int64_t save_link(const Json& data, std::optional<std::int64_t> lid = std::nullopt);
    void delete_link(std::int64_t lid);
    void set_favorite(std::int64_t lid, bool on);

private:
    class Savepoint;
    class Placed;
    struct SearchIndex;

    // Opens the connection, sets it up and brings the schema up to date.
    void connect_and_migrate();
    void migrate();
    // One system call: whether the file at the store's path is still the one
    // the connection writes. Every check of the store asks this.
    bool file_moved() const;
    // Closes the connection for good once its file left the path.
    void close_after_move() noexcept;
    void close_connection() noexcept;
    // Closes the connection; false when a statement still open keeps it
    // (and its locks) until that statement ends.
    bool shut() noexcept;
    static int on_commit(void* self);
    static int on_log_written(void* self, sqlite3* conn, const char* schema, int frames);
    void exec(std::string_view sql);
    // The open connection for the store's own statements.
    sqlite3* live();
    // The latest repair day of each vehicle, archived ones included.
    std::unordered_map<std::int64_t, std::string> last_visits();
    // The customer search's view of the store, brought up to date: the
    // customers and vehicles that statements touched are read again, and
    // everything only after a change that names no rows.
    SearchIndex& search_index();
    void refresh_search_index();
    static void on_row_change(void* self, int op, const char* schema, const char* table,
                              sqlite3_int64 rowid);

    std::filesystem::path path_;
    std::recursive_mutex lock_;
    sqlite3* conn_ = nullptr;
    // Read by the copy, which takes no lock.
    std::atomic<bool> open_ = false;
    // Set once the file was found gone from the path: the connection is
    // closed (once no statement is open), and every later call is refused
    // with the reason.
    std::atomic<bool> moved_ = false;
    // The file opened, its links resolved once at the opening: re-pointing a
    // link later moves nothing under the running program.
    std::optional<store::StoreFile> file_;
    int savepoint_depth_ = 0;

    // Rows written since the search view last looked, as SQLite reports
    // them while each statement runs; rolled-back ones too, which is
    // harmless, since the view reads them again as they are.
    struct Touched {
        std::unordered_set<std::int64_t> customers, cars;
        // A change that could not be traced to its rows: the whole view goes.
        bool all = false;
    };
    Touched touched_;
    // Row changes the hook has reported, to tell them from those it missed.
    std::int64_t hooked_changes_ = 0;
    // What other connections committed is seen by this version only.
    std::int64_t data_version_ = -1;
    // Changes neither SQLite's counters nor the hook can see.
    std::int64_t unseen_changes_ = 0;
    std::shared_ptr<SearchIndex> search_index_;
    std::uint64_t search_full_reads_ = 0;
};

// Guards one statement of the store: a change SQLite made without reporting
// its rows (a table emptied at once) drops the search view whole.
class Database::Placed {
public:
    explicit Placed(Database& db);
    ~Placed();
    Placed(const Placed&) = delete;
    Placed& operator=(const Placed&) = delete;

private:
    Database& db_;
    std::int64_t total_before_;
    std::int64_t hooked_before_;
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
    bool outer_;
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
