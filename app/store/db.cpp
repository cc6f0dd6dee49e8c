#include "app/store/db.hpp"
#include "app/store/db_statement.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>

#include "app/core/clock.hpp"
#include "app/core/config.hpp"
#include "app/core/errors.hpp"
#include "app/core/files.hpp"
#include "app/core/json_text.hpp"
#include "app/core/log.hpp"
#include "app/core/text.hpp"

namespace temdix {
namespace {

constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS mechanics (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    position INTEGER NOT NULL DEFAULT 0,
    active INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS customers (
    id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL DEFAULT 'person',
    name TEXT NOT NULL,
    phone TEXT NOT NULL DEFAULT '',
    email TEXT NOT NULL DEFAULT '',
    street TEXT NOT NULL DEFAULT '',
    city TEXT NOT NULL DEFAULT '',
    zip TEXT NOT NULL DEFAULT '',
    ico TEXT NOT NULL DEFAULT '',
    dic TEXT NOT NULL DEFAULT '',
    note TEXT NOT NULL DEFAULT '',
    archived_at TEXT,
    opened_at TEXT,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS cars (
    id INTEGER PRIMARY KEY,
    customer_id INTEGER NOT NULL REFERENCES customers(id),
    make TEXT NOT NULL DEFAULT '',
    model TEXT NOT NULL DEFAULT '',
    year INTEGER,
    spz TEXT NOT NULL DEFAULT '',
    vin TEXT NOT NULL DEFAULT '',
    engine TEXT NOT NULL DEFAULT '',
    fuel TEXT NOT NULL DEFAULT '',
    km INTEGER,
    color TEXT NOT NULL DEFAULT '',
    stk_until TEXT,
    note TEXT NOT NULL DEFAULT '',
    archived_at TEXT,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS cars_customer ON cars(customer_id);
CREATE TABLE IF NOT EXISTS appointments (
    id INTEGER PRIMARY KEY,
    mechanic_id INTEGER REFERENCES mechanics(id),
    day TEXT NOT NULL,
    start_min INTEGER NOT NULL,
    end_min INTEGER NOT NULL,
    customer_id INTEGER,
    car_id INTEGER,
    name TEXT NOT NULL DEFAULT '',
    car_text TEXT NOT NULL DEFAULT '',
    phone TEXT NOT NULL DEFAULT '',
    work TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'planned',
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS appointments_day ON appointments(day);
CREATE TABLE IF NOT EXISTS repairs (
    id INTEGER PRIMARY KEY,
    car_id INTEGER NOT NULL REFERENCES cars(id),
    day TEXT NOT NULL,
    km INTEGER,
    title TEXT NOT NULL DEFAULT '',
    parts TEXT NOT NULL DEFAULT '',
    doc_ref TEXT NOT NULL DEFAULT '',
    price INTEGER,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS repairs_car ON repairs(car_id);
CREATE TABLE IF NOT EXISTS photos (
    id INTEGER PRIMARY KEY,
    car_id INTEGER NOT NULL REFERENCES cars(id),
    file TEXT NOT NULL,
    main INTEGER NOT NULL DEFAULT 0,
    note TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS photos_car ON photos(car_id);
CREATE TABLE IF NOT EXISTS intervals (
    id INTEGER PRIMARY KEY,
    car_id INTEGER NOT NULL REFERENCES cars(id),
    kind TEXT NOT NULL,
    name TEXT NOT NULL DEFAULT '',
    mode TEXT NOT NULL DEFAULT 'both',
    every_km INTEGER,
    every_months INTEGER,
    last_day TEXT,
    last_km INTEGER,
    warn_days INTEGER
);
CREATE INDEX IF NOT EXISTS intervals_car ON intervals(car_id);
CREATE TABLE IF NOT EXISTS documents (
    id INTEGER PRIMARY KEY,
    doc_type TEXT NOT NULL,
    number TEXT NOT NULL UNIQUE,
    customer_id INTEGER,
    car_id INTEGER,
    snapshot TEXT NOT NULL,
    issue_date TEXT NOT NULL,
    due_date TEXT,
    tax_date TEXT,
    payment_method TEXT NOT NULL DEFAULT 'prevod',
    currency TEXT NOT NULL DEFAULT 'CZK',
    billing_text TEXT NOT NULL DEFAULT '',
    mileage INTEGER,
    note TEXT NOT NULL DEFAULT '',
    paid_date TEXT,
    cancelled INTEGER NOT NULL DEFAULT 0,
    total INTEGER NOT NULL DEFAULT 0,
    party_search TEXT NOT NULL DEFAULT '',
    history TEXT NOT NULL DEFAULT '[]',
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS documents_issue ON documents(issue_date);
CREATE TABLE IF NOT EXISTS links (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    url TEXT NOT NULL,
    grp TEXT NOT NULL DEFAULT 'Ostatní',
    favorite INTEGER NOT NULL DEFAULT 0,
    position INTEGER NOT NULL DEFAULT 0,
    icon BLOB,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS feedback (
    id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL,
    text TEXT NOT NULL,
    contact TEXT NOT NULL DEFAULT '',
    screen TEXT NOT NULL DEFAULT '',
    app_version TEXT NOT NULL DEFAULT '',
    sent_at TEXT,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS document_items (
    id INTEGER PRIMARY KEY,
    document_id INTEGER NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    description TEXT NOT NULL,
    quantity REAL NOT NULL DEFAULT 1,
    unit TEXT NOT NULL DEFAULT 'ks',
    unit_price INTEGER NOT NULL DEFAULT 0,
    vat_rate INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS phone_changes (
    id TEXT PRIMARY KEY,
    seen_at TEXT NOT NULL
) WITHOUT ROWID;
)sql";

// The lookups of the page's calls by a row's owner (a document's lines, the
// documents and appointments of a customer or a vehicle, the documents of a
// repair row, a mechanic's appointments) and by number: the numbers of a
// series (LIKE ignores ASCII case, so only an index that does too can serve
// it) and those of a year of issue, whose expression the index repeats
// exactly. They come after the added columns, since one is on such a column,
// and a store made by an older build gets them at its next opening.
constexpr std::string_view INDEXES = R"sql(
CREATE INDEX IF NOT EXISTS document_items_document ON document_items(document_id, position);
CREATE INDEX IF NOT EXISTS documents_customer ON documents(customer_id);
CREATE INDEX IF NOT EXISTS documents_car ON documents(car_id);
CREATE INDEX IF NOT EXISTS documents_repair ON documents(repair_id);
CREATE INDEX IF NOT EXISTS documents_series ON documents(number COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS documents_year ON documents(substr(issue_date, 1, 4), number);
CREATE INDEX IF NOT EXISTS appointments_customer ON appointments(customer_id);
CREATE INDEX IF NOT EXISTS appointments_car ON appointments(car_id);
CREATE INDEX IF NOT EXISTS appointments_mechanic ON appointments(mechanic_id);
-- Only the documents still waiting for a version: empty once the store opened.
CREATE INDEX IF NOT EXISTS documents_unversioned ON documents(id) WHERE changed = 0;
)sql";

struct Column {
    std::string_view table, column, definition;
};

// Columns added after the first release, in the order they were added.
constexpr std::array<Column, 12> COLUMNS{{
    {"mechanics", "color", "TEXT NOT NULL DEFAULT ''"},
    {"cars", "gearbox", "TEXT NOT NULL DEFAULT ''"},
    {"cars", "engine_code", "TEXT NOT NULL DEFAULT ''"},
    {"documents", "repair_id", "INTEGER"},
    {"repairs", "works", "TEXT NOT NULL DEFAULT ''"},
    {"repairs", "note", "TEXT NOT NULL DEFAULT ''"},
    {"repairs", "mechanic", "TEXT NOT NULL DEFAULT ''"},
    {"repairs", "items", "TEXT NOT NULL DEFAULT ''"},
    {"documents", "rate", "TEXT NOT NULL DEFAULT ''"},
    {"feedback", "shot", "TEXT NOT NULL DEFAULT ''"},
    {"cars", "archived_with", "INTEGER"},
    {"documents", "changed", "INTEGER NOT NULL DEFAULT 0"},
}};

// Children before parents, so the enforced references never block the wipe.
constexpr std::array<std::string_view, 13> WIPE_ORDER{
    "links",   "feedback",     "document_items", "documents", "intervals", "photos",
    "repairs", "appointments", "cars",           "customers", "mechanics", "settings",
    "phone_changes"};

using store::fail;
using store::Statement;
using Clock = std::chrono::steady_clock;

void check(sqlite3* conn, int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) fail(conn, rc);
}

void run_script(sqlite3* conn, std::string_view sql) {
    char* err = nullptr;
    const std::string text(sql);
    const int rc = sqlite3_exec(conn, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        DbError failure = store::error(conn, rc, err ? err : sqlite3_errstr(rc));
        sqlite3_free(err);
        throw failure;
    }
}

std::string text_at(sqlite3_stmt* st, int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i))) : std::string();
}

// Makes what the schema lacks: tables, every column of COLUMNS that its table
// lacks, indexes. A file already up to date is not written at all.
void complete_schema(sqlite3* conn) {
    run_script(conn, SCHEMA);
    for (const auto& [table, column, definition] : COLUMNS) {
        bool present = false;
        const std::string info = "PRAGMA table_info(" + std::string(table) + ")";
        Statement st(conn, info);
        while (st.step())
            if (text_at(st.stmt, 1) == column) present = true;
        if (!present)
            run_script(conn, "ALTER TABLE " + std::string(table) + " ADD COLUMN " +
                                 std::string(column) + " " + std::string(definition));
    }
    run_script(conn, INDEXES);
}

void bind(sqlite3* conn, sqlite3_stmt* stmt, const Params& args) {
    const int expected = sqlite3_bind_parameter_count(stmt);
    if (expected != static_cast<int>(args.size()))
        throw DbError(SQLITE_RANGE, "Příkaz čeká " + std::to_string(expected) + " hodnot, dostal " +
                                        std::to_string(args.size()) + ".");
    for (int i = 0; i < expected; ++i) {
        const Json& v = args[static_cast<size_t>(i)];
        const int at = i + 1;
        int rc = SQLITE_OK;
        switch (v.type()) {
            case Json::value_t::null: rc = sqlite3_bind_null(stmt, at); break;
            case Json::value_t::boolean: rc = sqlite3_bind_int64(stmt, at, v.get<bool>() ? 1 : 0); break;
            case Json::value_t::number_integer: rc = sqlite3_bind_int64(stmt, at, v.get<std::int64_t>()); break;
            case Json::value_t::number_unsigned: {
                const auto u = v.get<std::uint64_t>();
                if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    throw ValueError("Číslo je pro databázi příliš velké.");
                rc = sqlite3_bind_int64(stmt, at, static_cast<std::int64_t>(u));
                break;
            }
            case Json::value_t::number_float: {
                // SQLite would store NaN as NULL and infinity as a number no
                // column means: the value would be lost without a word.
                const double d = v.get<double>();
                if (!std::isfinite(d)) throw ValueError("Nekonečno ani neurčité číslo nelze uložit.");
                rc = sqlite3_bind_double(stmt, at, d);
                break;
            }
            case Json::value_t::string: {
                const auto& s = v.get_ref<const std::string&>();
                rc = sqlite3_bind_text64(stmt, at, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            }
            case Json::value_t::binary: {
                const auto& b = v.get_binary();
                rc = sqlite3_bind_blob64(stmt, at, b.data(), b.size(), SQLITE_TRANSIENT);
                break;
            }
            default:
                throw ValueError("Seznam ani objekt nelze uložit jako jednu hodnotu.");
        }
        if (rc != SQLITE_OK) fail(conn, rc);
    }
}

Json column_value(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER: return sqlite3_column_int64(stmt, i);
        case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
        case SQLITE_TEXT: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
        }
        case SQLITE_BLOB: {
            const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
            const auto n = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
            return Json::binary(std::vector<std::uint8_t>(p, p + n));
        }
        default: return nullptr;
    }
}

void plain_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
    try {
        const auto* p = sqlite3_value_text(argv[0]);
        const std::string out =
            p ? db::plain(std::string_view(reinterpret_cast<const char*>(p),
                                           static_cast<size_t>(sqlite3_value_bytes(argv[0]))))
              : std::string();
        sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } catch (const std::exception& e) {
        sqlite3_result_error(ctx, e.what(), -1);
    }
}

}  // namespace

std::string db::now_iso() {
    const auto t = clock::now();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%sT%02d:%02d:%02d", clock::iso_date(t.date).c_str(), t.hour,
                  t.minute, t.second);
    return buf;
}

std::string db::plain(std::string_view s) {
    return text::without(text::lower(s), [](char32_t cp) { return cp == U'-' || text::is_space(cp); });
}

namespace {

db::Trouble disk_trouble(int system_errno) {
    switch (system_errno) {
        case ENOSPC:
        case EDQUOT:
            return db::Trouble::full;
        // A read-only disk, or refused rights (a folder the program may not
        // write into, a file made immutable): the shop mends either alike.
        case EROFS:
        case EACCES:
        case EPERM:
            return db::Trouble::read_only;
        default:
            return db::Trouble::none;
    }
}

}  // namespace

// A full disk shows in SQLite's code only where SQLite saw the short write
// itself; growing its journal index or syncing it reports a disk error
// whose errno tells.
db::Trouble db::trouble(const DbError& e) {
    if (e.code() == SQLITE_READONLY_DBMOVED) return Trouble::moved;
    if (e.code() == STALE_LOG) return Trouble::replaced;
    if (e.code() == FOREIGN_LOG) return Trouble::foreign_log;
    if (const Trouble disk = disk_trouble(e.system_errno()); disk != Trouble::none) return disk;
    switch (e.code() & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return Trouble::busy;
        case SQLITE_FULL:
            return Trouble::full;
        case SQLITE_READONLY:
        case SQLITE_PERM:
            return Trouble::read_only;
        default:
            return Trouble::none;
    }
}

std::optional<std::string> db::trouble_sentence(const std::exception& e) {
    Trouble found = Trouble::none;
    if (const auto* store = dynamic_cast<const DbError*>(&e)) found = trouble(*store);
    else if (const auto* system = dynamic_cast<const std::system_error*>(&e);
             system && (system->code().category() == std::generic_category() ||
                        system->code().category() == std::system_category()))
        found = disk_trouble(system->code().value());
    switch (found) {
        case Trouble::busy:
            // Another program (a second copy, a backup tool) has held the
            // file past the store's wait: the call can simply be made again.
            return "Databázi právě používá jiný program. Zkuste to za chvíli znovu.";
        case Trouble::full:
            return "Na disku došlo volné místo, a tak na něj nelze nic uložit. Uvolněte na něm "
                   "místo a zkuste to znovu.";
        case Trouble::read_only:
            return "Na disk nelze zapisovat: je jen pro čtení, nebo k tomu program nemá "
                   "oprávnění. Nic se neuložilo.";
        case Trouble::moved:
            return std::string(MOVED);
        case Trouble::replaced:
            // Waiting does not help: that window may stay open for hours.
            return std::string(REPLACED);
        case Trouble::foreign_log:
            return std::string(FOREIGN_LOG_KEPT);
        case Trouble::none:
            break;
    }
    return std::nullopt;
}

namespace {

// Why a store could not be opened, in the words the shop is shown, with
// SQLite's code; SQLite's own words go to the log.
DbError opening_failure(const std::filesystem::path& path, const DbError& e) {
    log::error("Databázi nelze otevřít", e);
    const std::string file = path.string();
    db::Trouble found = db::trouble(e);
    // Where a store cannot be made in a folder on a read-only disk, SQLite
    // reports how its read-only retry failed: no such file.
    struct statvfs disk {};
    if (found == db::Trouble::none && (e.code() & 0xff) == SQLITE_CANTOPEN &&
        statvfs(path.parent_path().c_str(), &disk) == 0 && (disk.f_flag & ST_RDONLY))
        return DbError(SQLITE_READONLY, "Do databáze " + file + " nelze zapisovat.", EROFS);
    std::string message;
    switch (found) {
        case db::Trouble::busy:
            message = "Databázi " + file + " právě používá jiný program. Zkuste program spustit za chvíli znovu.";
            break;
        case db::Trouble::full:
            message = "Databázi " + file + " nelze otevřít: na disku došlo volné místo.";
            break;
        case db::Trouble::read_only:
            message = "Do databáze " + file + " nelze zapisovat.";
            break;
        case db::Trouble::moved:
            message = "Soubor " + file + " byl přesunut nebo nahrazen jiným, zatímco se otevíral. "
                      "Program je třeba spustit znovu.";
            break;
        case db::Trouble::replaced:
            message = "Databázi " + file + " nelze otevřít: byla nahrazena jiným souborem, zatímco ten "
                      "původní ještě používá jiné okno programu Temdix. Zavřete všechna okna programu "
                      "a spusťte ho znovu.";
            break;
        case db::Trouble::foreign_log:
            message = "Databázi " + file + " nelze otevřít: vedle ní zůstal záznam změn souboru, který tam stál "
                      "dřív, a program ho nemohl odložit stranou. Zavřete všechna okna programu, přesuňte soubory " +
                      file + "-wal a " + file + "-shm jinam a spusťte program znovu.";
            break;
        case db::Trouble::none:
            switch (e.code() & 0xff) {
                case SQLITE_NOTADB:
                case SQLITE_CORRUPT:
                    message = "Soubor " + file + " není databáze programu, nebo je poškozený.";
                    break;
                default:
                    message = "Databázi " + file + " nelze otevřít. Podrobnosti jsou v záznamu programu.";
            }
    }
    return DbError(e.code(), message, e.system_errno());
}

}  // namespace

Database::Database(std::filesystem::path path) : path_(std::move(path)) {
    std::lock_guard guard(lock_);
    try {
        connect_and_migrate();
    } catch (const DbError& e) {
        // Closing rolls back whatever the transaction had begun.
        close_connection();
        throw opening_failure(path_, e);
    } catch (...) {
        close_connection();
        throw;
    }
}

Database::~Database() {
    std::lock_guard guard(lock_);
    close_connection();
}

void Database::connect_and_migrate() {
    file_.emplace(path_);
    const std::string file = file_->name().string();
    const int rc = sqlite3_open_v2(file.c_str(), &conn_,
                                   // The store's own lock serialises every use of the
                                   // connection; SQLite's per-call mutex would only add cost.
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) fail(conn_, rc);
    sqlite3_extended_result_codes(conn_, 1);
    // No other connection of one program opens the file, but a second
    // program on it does: its write then waits its turn instead of failing.
    sqlite3_busy_timeout(conn_, static_cast<int>(config::STORE_BUSY_WAIT.count()));
    sqlite3_update_hook(conn_, &Database::on_row_change, this);
    sqlite3_commit_hook(conn_, &Database::on_commit, this);
    sqlite3_wal_hook(conn_, &Database::on_log_written, this);
    // SQLite quietly opens a file it may not write read-only; the shop would
    // then lose every change it makes, so refuse to start on it instead.
    if (sqlite3_db_readonly(conn_, "main") == 1)
        throw DbError(SQLITE_READONLY, "the store opened read-only");
    exec("PRAGMA foreign_keys = ON");
    // Where another program sets a new store up at the same moment, setting
    // the journal mode is refused at once, without SQLite's busy wait (it
    // holds a read lock while it asks for the write lock): it is tried again
    // for as long as that wait would have lasted.
    const auto until = Clock::now() + config::STORE_BUSY_WAIT;
    for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
        try {
            exec("PRAGMA journal_mode = WAL");
            break;
        } catch (const DbError& e) {
            if ((e.code() & 0xff) != SQLITE_BUSY || Clock::now() >= until) throw;
        }
        std::this_thread::sleep_for(pause);
    }
    // The page's lists read every customer and vehicle; with SQLite's
    // 2 MB default a large shop's tables no longer stay in memory
    // between them. 64 MB holds the biggest stores a shop builds up.
    // SQLite opens the log and its index with the first read in WAL mode;
    // the ledger notes them before anything is written.
    exec("PRAGMA schema_version");
    file_->opened();
    exec("PRAGMA cache_size = -65536");
    check(conn_, sqlite3_create_function_v2(conn_, "plain", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                            nullptr, plain_sql, nullptr, nullptr, nullptr));
    // The tables, the added columns and the indexes in one writer
    // transaction: a second program starting on the same file at the same
    // moment waits here (the busy wait above) and then finds them all in
    // place.
    exec("BEGIN IMMEDIATE");
    migrate();
    exec("COMMIT");
    // SQLite's own look at the path ties the identity taken before the
    // opening to the file the connection has open.
    int moved = 0;
    if (sqlite3_file_control(conn_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved ||
        file_moved())
        throw DbError(SQLITE_READONLY_DBMOVED, std::string(db::MOVED));
    open_ = true;
}

void Database::migrate() {
    complete_schema(live());
    // Documents stored before they carried a version (or restored from such
    // a backup) get one now, so each of their files is drawn afresh once,
    // when the document is next shown. A store already versioned is not
    // written.
    if (Statement st(live(), "SELECT 1 FROM documents WHERE changed = 0 LIMIT 1"); !st.step())
        return;
    run_script(live(),
               "UPDATE documents SET changed = CAST(strftime('%s', 'now') AS INTEGER) "
               "WHERE changed = 0");
}

sqlite3* Database::live() {
    // A commit refused on conn() directly leaves the closing to the next call.
    if (conn_ && moved_) close_after_move();
    if (conn_ && !moved_) return conn_;
    if (moved_) throw DbError(SQLITE_READONLY_DBMOVED, std::string(db::MOVED));
    throw DbError(SQLITE_MISUSE, "Databáze je už zavřená.");
}

bool Database::file_moved() const { return !file_ || file_->moved(); }

// Every write transaction ends here, the statements' own and those done on
// conn() alike, so one stat of the path guards each write. A commit refused
// turns into a rollback, which the statement reports; the statement's guard
// (or, after conn(), the next call) then closes the connection.
int Database::on_commit(void* self) {
    auto& db = *static_cast<Database*>(self);
    if (!db.file_moved()) return 0;
    db.moved_ = true;
    return 1;
}

namespace {
// SQLite's own checkpoint after a commit, which this hook takes the place of,
// at the size of log SQLite checkpoints by default.
constexpr int CHECKPOINT_FRAMES = 1000;
}  // namespace

int Database::on_log_written(void* self, sqlite3* conn, const char* schema, int frames) {
    static_cast<Database*>(self)->file_->logged();
    if (frames >= CHECKPOINT_FRAMES) sqlite3_wal_checkpoint(conn, schema);
    return SQLITE_OK;
}

// The file at the path is no longer this connection's: another stands
// there, or none. A program started on whatever stands there now would take
// this connection's log for its own; what this run logged goes into the open
// file, wherever that went (a file renamed keeps every write that was
// answered), and the log at the path is emptied, unless another program has
// it (see StoreFile::leave). The connection closes without SQLite's close
// checkpoint, which, were the file put back in the meantime, would delete
// the log at the path by its name.
void Database::close_after_move() noexcept {
    moved_ = true;
    open_ = false;
    // An open statement would keep the connection, and its locks, past the
    // close; the next call (live()) closes it once the statement is done.
    if (sqlite3_next_stmt(conn_, nullptr)) return;
    const store::StoreFile::Leaving leaving = file_->leave(conn_);
    sqlite3_db_config(conn_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    const bool closed = shut();
    file_->left(leaving, closed);
    if (closed) file_->release();
    try {
        log::error("Soubor databáze " + path_.string() +
                   " už není na svém místě: nic dalšího se do něj nezapíše." +
                   (leaving.undecided ? " Nelze zjistit, zda jeho záznam změn používá jiný program: zůstává na místě "
                                        "a rozhodne o něm příští spuštění."
                    : leaving.ours ? ""
                                   : " Jeho záznam změn nechává jinému programu, který do něj psal nebo ho používá."));
        if (leaving.copy_failed)
            log::error("Záznam změn se nepodařilo celý přenést do souboru databáze " + path_.string() + ".");
    } catch (...) {
    }
}

bool Database::shut() noexcept {
    const bool closed = sqlite3_close(conn_) == SQLITE_OK;
    // Else a statement is still open: the connection closes with its end,
    // and keeps its locks until then.
    if (!closed) sqlite3_close_v2(conn_);
    conn_ = nullptr;
    touched_.all = true;
    search_index_.reset();
    return closed;
}

void Database::close_connection() noexcept {
    if (!conn_) return;
    if (moved_ || file_moved()) {
        close_after_move();
        if (!conn_) return;
        // Held by a statement still open, and closing for good all the same.
        sqlite3_db_config(conn_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    open_ = false;
    if (shut()) file_->release();
}

sqlite3* Database::conn() {
    std::lock_guard guard(lock_);
    sqlite3* c = live();
    // What its holder does (a restore into it, for one) may change every row
    // without a word to the hook.
    touched_.all = true;
    ++unseen_changes_;
    return c;
}

Database::Version Database::version() {
    std::lock_guard guard(lock_);
    sqlite3* c = live();
    Statement st(c, "PRAGMA data_version");
    st.step();
    return {sqlite3_column_int64(st.stmt, 0), sqlite3_total_changes64(c), unseen_changes_};
}

Database::Placed::Placed(Database& db)
    : db_(db),
      total_before_(db.conn_ ? sqlite3_total_changes64(db.conn_) : 0),
      hooked_before_(db.hooked_changes_) {}

Database::Placed::~Placed() {
    if (!db_.conn_) return;
    if (db_.moved_) {
        db_.close_after_move();
        return;
    }
    const std::int64_t made = sqlite3_total_changes64(db_.conn_) - total_before_;
    if (made > db_.hooked_changes_ - hooked_before_) db_.touched_.all = true;
}

void Database::on_row_change(void* self, int, const char* schema, const char* table,
                             sqlite3_int64 rowid) {
    auto& db = *static_cast<Database*>(self);
    ++db.hooked_changes_;
    if (std::string_view(schema) != "main") return;
    const std::string_view t = table;
    if (t == "customers") db.touched_.customers.insert(rowid);
    else if (t == "cars") db.touched_.cars.insert(rowid);
}

void Database::exec(std::string_view sql) {
    std::lock_guard guard(lock_);
    sqlite3* c = live();
    const Placed placed(*this);
    run_script(c, sql);
}

Json Database::q(std::string_view sql, const Params& args) {
    std::lock_guard guard(lock_);
    sqlite3* c = live();
    // The statement ends before the guard: a connection that must close
    // after a refused commit closes only once no statement is open.
    const Placed placed(*this);
    Statement st(c, sql);
    bind(c, st.stmt, args);
    Json rows = Json::array();
    const int n = sqlite3_column_count(st.stmt);
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) names.emplace_back(sqlite3_column_name(st.stmt, i));
    // With distinct names (the usual case) a row is filled in column order
    // without looking each key up; a repeated name keeps its first place and
    // takes the later value.
    bool distinct = true;
    for (std::size_t i = 0; i < names.size() && distinct; ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (names[i] == names[j]) distinct = false;
    for (;;) {
        const int rc = sqlite3_step(st.stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) fail(c, rc);
        Json row = Json::object();
        auto& fields = row.get_ref<Json::object_t&>();
        fields.reserve(names.size());
        for (int i = 0; i < n; ++i) {
            if (distinct) fields.emplace_back(names[static_cast<size_t>(i)], column_value(st.stmt, i));
            else row[names[static_cast<size_t>(i)]] = column_value(st.stmt, i);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

int Row::size() const { return sqlite3_column_count(st_); }

std::string_view Row::name(int i) const { return sqlite3_column_name(st_, i); }

int Row::index(std::string_view wanted) const {
    for (int i = 0, n = size(); i < n; ++i)
        if (name(i) == wanted) return i;
    throw std::logic_error("no column " + std::string(wanted) + " in the row");
}

bool Row::is_null(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }

bool Row::is_text(int i) const { return sqlite3_column_type(st_, i) == SQLITE_TEXT; }

std::int64_t Row::integer(int i) const { return sqlite3_column_int64(st_, i); }

std::string_view Row::text(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st_, i)))
             : std::string_view();
}

Json Row::value(int i) const { return column_value(st_, i); }

void Row::write(JsonWriter& out, int i) const {
    switch (sqlite3_column_type(st_, i)) {
        case SQLITE_NULL: out.null(); break;
        case SQLITE_INTEGER: out.number(integer(i)); break;
        case SQLITE_TEXT: out.string(text(i)); break;
        default: out.value(value(i)); break;
    }
}

void Database::each(std::string_view sql, const Params& args,
                    const std::function<void(const Row&)>& fn) {
    std::lock_guard guard(lock_);
    sqlite3* c = live();
    const Placed placed(*this);
    Statement st(c, sql);
    bind(c, st.stmt, args);
    const Row row(st.stmt);
    while (st.step()) fn(row);
}

Json Database::one(std::string_view sql, const Params& args) {
    Json rows = q(sql, args);
    return rows.empty() ? Json(nullptr) : std::move(rows[0]);
}

std::int64_t Database::run(std::string_view sql, const Params& args) {
    std::lock_guard guard(lock_);
    sqlite3* c = live();
    const Placed placed(*this);
    Statement st(c, sql);
    bind(c, st.stmt, args);
    int rc;
    while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) fail(c, rc);
    return sqlite3_last_insert_rowid(c);
}

bool Database::is_empty() { return one("SELECT COUNT(*) AS n FROM customers")["n"] == 0; }

std::string Database::get_setting(std::string_view key, std::string_view fallback) {
    const Json row = one("SELECT value FROM settings WHERE key = ?", {std::string(key)});
    if (row.is_null()) return std::string(fallback);
    return row["value"].is_string() ? row["value"].get<std::string>() : stored_json(row["value"]);
}

void Database::set_setting(std::string_view key, const Json& value) {
    std::string text;
    switch (value.type()) {
        case Json::value_t::string: text = value.get<std::string>(); break;
        case Json::value_t::null: text = "None"; break;
        case Json::value_t::boolean: text = value.get<bool>() ? "True" : "False"; break;
        case Json::value_t::number_float: text = float_text(value.get<double>()); break;
        default: text = stored_json(value); break;
    }
    run("INSERT INTO settings(key, value) VALUES(?, ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        {std::string(key), text});
}

namespace {

// A backup copies in slices, each handed to the disk before the next, and
// the caller may end it between two. A slice is sized by the time the last
// one took, so that the copy listens about every SLICE_TIME on any disk: a
// fast one gets up to 8 MB of 4 KB pages a slice, a slow USB stick a few.
constexpr auto SLICE_TIME = std::chrono::milliseconds(100);
constexpr int FIRST_SLICE_PAGES = 16, MIN_SLICE_PAGES = 4, MAX_SLICE_PAGES = 2048;
// How much a slice may grow on the one before: a disk that was quick for a
// moment (its cache taking the writes) may slow down again.
constexpr int SLICE_GROWTH = 2;

int next_slice(int pages, std::chrono::steady_clock::duration took) {
    const auto spent = std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    const std::int64_t budget = std::chrono::duration_cast<std::chrono::microseconds>(SLICE_TIME).count();
    const std::int64_t fitting = static_cast<std::int64_t>(pages) * budget / spent;
    return static_cast<int>(std::clamp<std::int64_t>(
        fitting, MIN_SLICE_PAGES, std::min<std::int64_t>(MAX_SLICE_PAGES, std::int64_t{pages} * SLICE_GROWTH)));
}

}  // namespace

// The copy reads through a connection of its own, never the shared one, and
// takes no lock of the store: the store is in WAL mode, so a reader keeps one
// committed state for as long as it reads while the page's reads and writes go
// on beside it. No page call waits for a copy, however large the store; what
// a transaction has not committed yet is not in it.
void Database::backup_to(const std::filesystem::path& target, const std::function<bool()>& keep_going) {
    if (!open_) {
        if (moved_) throw DbError(SQLITE_READONLY_DBMOVED, std::string(db::MOVED));
        throw DbError(SQLITE_MISUSE, "Databáze je už zavřená.");
    }
    const std::string file = target.string();
    const auto failed = [&](int code, const std::string& message, int system_errno) {
        return DbError(code, "Zálohu " + file + " nelze vytvořit: " + message, system_errno);
    };
    const auto failed_on = [&](sqlite3* conn, int code) {
        const DbError e = store::error(conn, code);
        return failed(e.code(), e.what(), e.system_errno());
    };
    // Written under a temporary name and renamed when whole: a copy cut short
    // (a full disk, a killed program) never stands under a backup's name.
    std::optional<files::PendingFile> pending;
    try {
        pending.emplace(target);
    } catch (const std::filesystem::filesystem_error& e) {
        throw failed(SQLITE_CANTOPEN, e.code().message(), e.code().value());
    }
    const auto connection_to = [&](const std::filesystem::path& at, int mode) {
        sqlite3* conn = nullptr;
        const int rc = sqlite3_open_v2(at.c_str(), &conn, mode | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            const DbError refused = failed_on(conn, rc);
            sqlite3_close_v2(conn);
            throw refused;
        }
        sqlite3_extended_result_codes(conn, 1);
        return std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)>(conn, &sqlite3_close_v2);
    };
    const auto refuse_if_moved = [&] {
        if (file_moved()) throw DbError(SQLITE_READONLY_DBMOVED, std::string(db::MOVED));
    };
    // Asked before the copy opens the file as well as after: SQLite in this
    // process, opening another file standing at the path, would see no other
    // user of the live connection's index beside it (its own locks do not
    // count) and build the index afresh under that connection.
    refuse_if_moved();
    {
        const auto source = connection_to(file_->name(), SQLITE_OPEN_READONLY);
        // A second program that is just recovering the journal keeps readers
        // out for a moment; the copy waits for it as the store's own
        // statements do.
        sqlite3_busy_timeout(source.get(), static_cast<int>(config::STORE_BUSY_WAIT.count()));
        // One read transaction for the whole copy is one consistent state;
        // without it each step would read afresh, and a write of the page's
        // between two steps would start the copy over.
        if (const int rc = sqlite3_exec(source.get(), "BEGIN; SELECT COUNT(*) FROM sqlite_schema",
                                        nullptr, nullptr, nullptr);
            rc != SQLITE_OK)
            throw failed_on(source.get(), rc);
        // The copy opened the store by its path: once the file has left it,
        // that is another file, or none.
        refuse_if_moved();
        const auto dest = connection_to(pending->path(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        // The temporary needs no journal and no syncs of its own: a copy cut
        // short is thrown away, and a whole one is synced before its rename.
        // A small cache of its own, so that each slice's pages go to the
        // disk within the slice rather than all at once when a large cache
        // spills: that is what lets the slices be timed.
        sqlite3_exec(dest.get(), "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA cache_size = 8",
                     nullptr, nullptr, nullptr);
        sqlite3_backup* backup = sqlite3_backup_init(dest.get(), "main", source.get(), "main");
        if (!backup) throw failed_on(dest.get(), sqlite3_extended_errcode(dest.get()));
        // In slices, each sent to the disk while the next is copied, so the
        // disk never owes the page's own syncs a whole store's worth; the
        // caller may end the copy between two.
        int stepped = SQLITE_OK;
        for (int pages = FIRST_SLICE_PAGES; stepped == SQLITE_OK;) {
            if (keep_going && !keep_going()) {
                stepped = SQLITE_INTERRUPT;
                break;
            }
            const auto start = std::chrono::steady_clock::now();
            if ((stepped = sqlite3_backup_step(backup, pages)) == SQLITE_OK) pending->write_back();
            pages = next_slice(pages, std::chrono::steady_clock::now() - start);
        }
        const int finished = sqlite3_backup_finish(backup);
        if (stepped == SQLITE_INTERRUPT) throw failed(SQLITE_INTERRUPT, "kopírování bylo přerušeno", 0);
        if (stepped != SQLITE_DONE) throw failed_on(dest.get(), stepped);
        if (finished != SQLITE_OK) throw failed_on(dest.get(), finished);
    }
    try {
        pending->commit();
    } catch (const std::filesystem::filesystem_error& e) {
        throw failed(SQLITE_IOERR, e.code().message(), e.code().value());
    }
}

namespace {

// A connection of its own to a database other than the live store, with no
// trust in what its schema would run (triggers, views and functions stored in
// a file from outside).
struct SideConnection {
    sqlite3* conn = nullptr;
    SideConnection(const std::filesystem::path& file, int mode) {
        const std::string name = file.string();
        if (sqlite3_open_v2(name.c_str(), &conn, mode | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK) {
            std::string message = conn ? sqlite3_errmsg(conn) : "cannot open";
            sqlite3_close_v2(conn);
            conn = nullptr;
            throw DbError(SQLITE_CANTOPEN, "Databázi " + name + " nelze otevřít: " + message);
        }
        sqlite3_extended_result_codes(conn, 1);
        sqlite3_db_config(conn, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(conn, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    }
    ~SideConnection() { sqlite3_close_v2(conn); }
    SideConnection(const SideConnection&) = delete;
    SideConnection& operator=(const SideConnection&) = delete;

    // The first column of the first row as text; empty on any failure.
    std::string first_text(const char* sql) const {
        sqlite3_stmt* st = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(conn, sql, -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            out = text_at(st, 0);
        sqlite3_finalize(st);
        return out;
    }
};

using Cells = std::vector<std::string>;

// Every row of one statement, its one parameter (if any) bound to arg; NULL
// reads "(null)", which no name or declared type of ours is.
std::vector<Cells> rows_of(sqlite3* conn, std::string_view sql, const std::string& arg = {}) {
    Statement st(conn, sql);
    if (sqlite3_bind_parameter_count(st.stmt) > 0)
        sqlite3_bind_text(st.stmt, 1, arg.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<Cells> rows;
    while (st.step()) {
        Cells& row = rows.emplace_back();
        for (int i = 0, n = sqlite3_column_count(st.stmt); i < n; ++i)
            row.push_back(sqlite3_column_type(st.stmt, i) == SQLITE_NULL ? "(null)"
                                                                         : text_at(st.stmt, i));
    }
    return rows;
}

// Each object of a store that is not SQLite's own (its statistics and
// sequence tables, and the indexes it makes for a key itself), as
// name: "type on table", in the order of its schema.
std::vector<std::pair<std::string, std::string>> objects_of(sqlite3* conn) {
    std::vector<std::pair<std::string, std::string>> objects;
    for (const Cells& row :
         rows_of(conn, "SELECT type, name, tbl_name, sql IS NULL FROM sqlite_schema ORDER BY rowid")) {
        const std::string &type = row[0], &name = row[1];
        const bool sqlites =
            name.starts_with("sqlite_") && (type == "table" || (type == "index" && row[3] == "1"));
        if (!sqlites) objects.emplace_back(name, type + " on " + row[2]);
    }
    return objects;
}

// The columns a table stores (none computed, none of a virtual table).
std::vector<std::string> stored_columns(sqlite3* conn, const std::string& table) {
    std::vector<std::string> names;
    for (const Cells& row : rows_of(conn, "SELECT name FROM pragma_table_xinfo(?1) WHERE hidden = 0", table))
        names.push_back(row[0]);
    return names;
}

bool added_later(std::string_view table, std::string_view column) {
    return std::any_of(COLUMNS.begin(), COLUMNS.end(),
                       [&](const Column& c) { return c.table == table && c.column == column; });
}

std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (char c : name) (out += c) += c == '"' ? "\"" : "";
    return out + "\"";
}

// Copies the rows of every table of ours from the file of a backup into a
// store of our own schema, over the columns both have. False when the backup
// is no store of ours: an object we do not make, a table of ours that is no
// plain table there, a column of ours it lacks that was there from the start.
// Values pass through bound parameters, so the backup's text encoding is
// converted on the way; rows our schema refuses make the insert fail.
bool copy_rows(sqlite3* backup, sqlite3* fresh) {
    const auto ours = objects_of(fresh);
    const std::map<std::string, std::string> known(ours.begin(), ours.end());
    for (const auto& [name, what] : objects_of(backup)) {
        const auto it = known.find(name);
        if (it == known.end() || it->second != what) return false;
    }
    for (const auto& [table, what] : ours) {
        if (!what.starts_with("table ")) continue;
        const auto kind = rows_of(backup, "SELECT type FROM pragma_table_list(?1) WHERE schema = 'main'", table);
        if (kind.empty()) continue;  // a table added since: it stays empty
        if (kind[0][0] != "table") return false;
        const auto held = stored_columns(backup, table);
        std::vector<std::string> both;
        for (const std::string& column : stored_columns(fresh, table)) {
            if (std::find(held.begin(), held.end(), column) != held.end()) both.push_back(column);
            else if (!added_later(table, column)) return false;
        }
        std::string names, marks;
        for (const std::string& column : both) {
            names += (names.empty() ? "" : ", ") + quoted(column);
            marks += marks.empty() ? "?" : ", ?";
        }
        Statement read(backup, "SELECT " + names + " FROM " + quoted(table));
        Statement write(fresh, "INSERT INTO " + quoted(table) + " (" + names + ") VALUES (" + marks + ")");
        const int n = static_cast<int>(both.size());
        while (read.step()) {
            for (int i = 0; i < n; ++i)
                check(fresh, sqlite3_bind_value(write.stmt, i + 1, sqlite3_column_value(read.stmt, i)));
            write.step();
            sqlite3_reset(write.stmt);
        }
    }
    return true;
}

}  // namespace

bool Database::restore(const std::filesystem::path& backup, const std::filesystem::path& fresh) {
    const int page_size = one("PRAGMA page_size")["page_size"].get<int>();
    try {
        {
            const SideConnection from(backup, SQLITE_OPEN_READWRITE);
            if (from.first_text("PRAGMA integrity_check") != "ok") return false;
            files::create_private(fresh);
            const SideConnection to(fresh, SQLITE_OPEN_READWRITE);
            // The live store takes the copy page for page: its page size it must be.
            run_script(to.conn, "PRAGMA page_size = " + std::to_string(page_size));
            run_script(to.conn, "BEGIN");
            complete_schema(to.conn);
            if (!copy_rows(from.conn, to.conn)) return false;
            run_script(to.conn, "COMMIT");
            if (!to.first_text("SELECT 1 FROM pragma_foreign_key_check").empty() ||
                to.first_text("PRAGMA integrity_check") != "ok")
                return false;
        }
    } catch (const DbError& e) {
        // A full disk or a failing read is the computer's trouble and says
        // nothing about the backup.
        switch (e.code() & 0xff) {
            case SQLITE_IOERR:
            case SQLITE_FULL:
            case SQLITE_NOMEM:
                throw;
            default:
                return false;
        }
    }
    const SideConnection from(fresh, SQLITE_OPEN_READONLY);
    std::lock_guard guard(lock_);
    sqlite3* dest = live();
    // Every view derived from the store is read afresh from the restored one.
    touched_.all = true;
    ++unseen_changes_;
    search_index_.reset();
    sqlite3_backup* copy = sqlite3_backup_init(dest, "main", from.conn, "main");
    if (!copy) fail(dest, sqlite3_errcode(dest));
    // All pages in one step: SQLite writes them in one transaction of the live
    // database and rolls it back on any failure, so the old content stays
    // whole. The copy is a store of this program's own schema, up to date.
    sqlite3_backup_step(copy, -1);
    const int rc = sqlite3_backup_finish(copy);
    if (rc != SQLITE_OK) fail(dest, rc);
    // The copy commits past the commit hook and the log's hook: its frames
    // are this file's too, and whether it went into the file at the path is
    // asked afterwards; a copy into a file gone is no restore.
    file_->logged();
    if (file_moved()) {
        close_connection();
        live();
    }
    return true;
}

void Database::wipe() {
    transaction([&] {
        for (auto table : WIPE_ORDER) run("DELETE FROM " + std::string(table));
    });
}

void Database::close() {
    std::lock_guard guard(lock_);
    close_connection();
}

bool Database::close_unless_held() {
    const std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) return false;
    close_connection();
    return true;
}

// The outermost level starts as a writer: a transaction that reads before it
// writes (the next number, then its insert) must not find that another
// program on the same file wrote in between. Waiting for the write lock at the
// start is what the busy wait covers; SQLite would refuse the later upgrade
// at once.
Database::Savepoint::Savepoint(Database& db)
    : db_(db),
      guard_(db.lock_),
      name_("tx" + std::to_string(db.savepoint_depth_)),
      outer_(sqlite3_get_autocommit(db.live()) != 0) {
    db_.exec(outer_ ? "BEGIN IMMEDIATE" : "SAVEPOINT " + name_);
    ++db_.savepoint_depth_;
}

void Database::Savepoint::release() {
    db_.exec(outer_ ? "COMMIT" : "RELEASE " + name_);
    done_ = true;
    --db_.savepoint_depth_;
}

Database::Savepoint::~Savepoint() {
    if (done_) return;
    --db_.savepoint_depth_;
    if (!db_.conn_) return;
    // The rows the undone part touched are on record already; the search
    // view reads them again as the rollback left them.
    // The failure that brought us here is what the caller must see; a rollback
    // that fails as well (the connection gone bad) has nothing to add to it.
    const std::string undo = outer_ ? "ROLLBACK" : "ROLLBACK TO " + name_ + "; RELEASE " + name_;
    sqlite3_exec(db_.conn_, undo.c_str(), nullptr, nullptr, nullptr);
}

}  // namespace temdix
