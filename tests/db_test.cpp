#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <limits>
#include <set>
#include <thread>

#include <unistd.h>

#include "app/core/config.hpp"
#include "app/core/errors.hpp"
#include "support.hpp"

namespace temdix {
namespace {

using test::StoreTest;
using test::TempDir;

std::vector<std::string> columns(Database& db, const std::string& table) {
    std::vector<std::string> out;
    for (const auto& c : db.q("PRAGMA table_info(" + table + ")")) out.push_back(c["name"]);
    return out;
}

std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(StoreTest, NewFileHasTheSchemaInOrder) {
    std::vector<std::string> names;
    for (const auto& r : db->q("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                               "ORDER BY rowid"))
        names.push_back(r["type"].get<std::string>() + ":" + r["name"].get<std::string>());
    const std::vector<std::string> expected{
        "table:settings",     "table:mechanics",      "table:customers", "table:cars",
        "index:cars_customer", "table:appointments",  "index:appointments_day",
        "table:repairs",      "index:repairs_car",    "table:photos",    "index:photos_car",
        "table:intervals",    "index:intervals_car",  "table:documents", "index:documents_issue",
        "table:links",        "table:feedback",       "table:document_items",
        "table:phone_changes",
        "index:document_items_document", "index:documents_customer", "index:documents_car",
        "index:documents_repair", "index:documents_series", "index:documents_year", "index:appointments_customer",
        "index:appointments_car", "index:appointments_mechanic", "index:documents_unversioned"};
    EXPECT_EQ(names, expected);

    const std::map<std::string, std::vector<std::string>> tables{
        {"mechanics", {"id", "name", "position", "active", "color"}},
        {"cars", {"id", "customer_id", "make", "model", "year", "spz", "vin", "engine", "fuel", "km",
                  "color", "stk_until", "note", "archived_at", "created_at", "gearbox", "engine_code",
                  "archived_with"}},
        {"repairs", {"id", "car_id", "day", "km", "title", "parts", "doc_ref", "price", "created_at",
                     "works", "note", "mechanic", "items"}},
        {"documents", {"id", "doc_type", "number", "customer_id", "car_id", "snapshot", "issue_date",
                       "due_date", "tax_date", "payment_method", "currency", "billing_text",
                       "mileage", "note", "paid_date", "cancelled", "total", "party_search",
                       "history", "created_at", "repair_id", "rate", "changed"}},
        {"feedback", {"id", "kind", "text", "contact", "screen", "app_version", "sent_at",
                      "created_at", "shot"}},
    };
    for (const auto& [table, cols] : tables) EXPECT_EQ(columns(*db, table), cols) << table;
    EXPECT_TRUE(db->is_empty());
    EXPECT_EQ(db->one("PRAGMA journal_mode")["journal_mode"], "wal");
    EXPECT_EQ(db->one("PRAGMA foreign_keys")["foreign_keys"], 1);
}

TEST(StoreMigration, AddsOnlyTheMissingColumnsAndLeavesCurrentFilesUnwritten) {
    TempDir dir;
    const auto path = dir.path() / "old.db";
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        const char* old = R"(
            CREATE TABLE repairs (id INTEGER PRIMARY KEY, car_id INTEGER NOT NULL, day TEXT NOT NULL,
              km INTEGER, title TEXT NOT NULL DEFAULT '', parts TEXT NOT NULL DEFAULT '',
              doc_ref TEXT NOT NULL DEFAULT '', price INTEGER, created_at TEXT NOT NULL,
              legacy TEXT);
            INSERT INTO repairs(car_id, day, title, created_at) VALUES (1, '2024-01-02', 'Olej', 'x');
        )";
        ASSERT_EQ(sqlite3_exec(raw, old, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }
    {
        Database db(path);
        EXPECT_EQ(columns(db, "repairs"),
                  (std::vector<std::string>{"id", "car_id", "day", "km", "title", "parts", "doc_ref",
                                            "price", "created_at", "legacy", "works", "note",
                                            "mechanic", "items"}));
        const Json row = db.one("SELECT * FROM repairs");
        EXPECT_EQ(row["title"], "Olej");
        for (const char* c : {"works", "note", "mechanic", "items"}) EXPECT_EQ(row[c], "") << c;
        EXPECT_TRUE(row["legacy"].is_null());
    }
    // Up to date now: opening again writes nothing at all.
    const std::string before = file_bytes(path);
    { Database again(path); }
    EXPECT_EQ(file_bytes(path), before);
}

// A store an older build made has no index on a document's lines nor on the
// column added since that names a document's repair row; its next opening
// makes every index a new store has, rows as they were.
TEST(StoreMigration, AnOlderStoreGetsTheIndexesAtOpening) {
    TempDir dir;
    const auto indexes = [](Database& db) {
        return db.q("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                    "ORDER BY name");
    };
    Database fresh(dir.path() / "fresh.db");
    const auto path = dir.path() / "old.db";
    {
        Database first(path);
        first.run("INSERT INTO documents(doc_type, number, snapshot, issue_date, created_at) "
                  "VALUES ('invoice', 'F 2025/0001', '{}', '2025-03-01', 'x')");
        first.run("INSERT INTO document_items(document_id, position, description) VALUES (1, 0, 'Olej')");
        const std::set<std::string> first_release{"cars_customer", "appointments_day", "repairs_car",
                                                  "photos_car",    "intervals_car",    "documents_issue"};
        for (const Json& index : indexes(first))
            if (const auto name = index["name"].get<std::string>(); !first_release.contains(name))
                first.run("DROP INDEX " + name);
        first.run("ALTER TABLE documents DROP COLUMN repair_id");
        ASSERT_EQ(indexes(first).size(), first_release.size());
    }
    Database db(path);
    EXPECT_EQ(indexes(db), indexes(fresh));
    EXPECT_EQ(db.document(1)["items"].size(), 1u);
    EXPECT_EQ(db.one("PRAGMA integrity_check")["integrity_check"], "ok");
}

// A store as the first release left it: without the columns added since.
void make_first_release_store(const std::filesystem::path& path) {
    Database first(path);
    first.run("DROP INDEX documents_repair");
    for (const char* c : {"mechanics DROP COLUMN color", "cars DROP COLUMN gearbox",
                          "cars DROP COLUMN engine_code", "documents DROP COLUMN rate",
                          "documents DROP COLUMN repair_id", "repairs DROP COLUMN items",
                          "feedback DROP COLUMN shot"})
        first.run(std::string("ALTER TABLE ") + c);
}

// Two programs started at the same moment on a store of the first release:
// both start, and the columns added since are there once each.
TEST(StoreMigration, TwoStoresOpeningOneOldFileAtOnceBothStart) {
    TempDir dir;
    Database fresh(dir.path() / "fresh.db");
    for (int round = 0; round < 10; ++round) {
        const auto path = dir.path() / ("old" + std::to_string(round) + ".db");
        make_first_release_store(path);
        std::latch start(2);
        std::atomic<int> failures{0};
        const auto open = [&] {
            start.arrive_and_wait();
            try {
                Database db(path);
            } catch (const DbError& e) {
                ADD_FAILURE() << e.what();
                ++failures;
            }
        };
        std::thread other(open);
        open();
        other.join();
        ASSERT_EQ(failures, 0) << "round " << round;
        Database db(path);
        for (const char* table : {"mechanics", "cars", "documents", "repairs", "feedback"}) {
            auto got = columns(db, table), wanted = columns(fresh, table);
            std::sort(got.begin(), got.end());
            std::sort(wanted.begin(), wanted.end());
            EXPECT_EQ(got, wanted) << table;
        }
    }
}

// The same with two processes, as two starts of the program are: where both
// set a new store up at the same moment, setting its journal mode was once
// refused at once, without the busy wait (about one start in ten).
TEST(StoreMigration, TwoProgramsStartingAtOnceBothStart) {
    namespace fs = std::filesystem;
    TempDir dir;
    const fs::path first_release = dir.path() / "first.db";
    make_first_release_store(first_release);
    for (const bool empty : {true, false}) {
        for (int round = 0; round < (empty ? 60 : 30); ++round) {
            const fs::path folder = dir.path() / ((empty ? "empty" : "old") + std::to_string(round));
            fs::create_directory(folder);
            const fs::path path = folder / "temdix.db";
            if (!empty) fs::copy_file(first_release, path);
            int ready[2], gate[2];
            ASSERT_EQ(pipe(ready), 0);
            ASSERT_EQ(pipe(gate), 0);
            const auto start = [&] {
                close(ready[0]);
                close(gate[1]);
                // Each has made and opened a store before, so that neither is
                // held up by its first opening's work and both reach the
                // store at the same moment, as two programs started together do.
                for (int i = 0; i < 2; ++i) Database warm(folder / ("warm" + std::to_string(getpid())));
                char go;
                if (write(ready[1], "r", 1) != 1 || read(gate[0], &go, 1) != 1) return std::string("no start");
                Database db(path);
                return std::string("started");
            };
            test::Child one(start), other(start);
            close(ready[1]);
            close(gate[0]);
            char r;
            const bool both_ready = read(ready[0], &r, 1) == 1 && read(ready[0], &r, 1) == 1;
            const bool opened = write(gate[1], "go", 2) == 2;
            close(ready[0]);
            close(gate[1]);
            ASSERT_TRUE(both_ready && opened);
            const std::string where = (empty ? "empty folder, round " : "first release, round ") + std::to_string(round);
            ASSERT_EQ(one.result(), "started") << where;
            ASSERT_EQ(other.result(), "started") << where;
        }
    }
}

TEST_F(StoreTest, RowsKeepStorageClassesAndColumnNames) {
    db->run("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n)");
    db->run("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
            {7, 2.5, "žluť", Json::binary({0, 1, 255}), nullptr});
    const Json row = db->one("SELECT i, r AS real_value, s, b, n FROM t");
    EXPECT_TRUE(row["i"].is_number_integer());
    EXPECT_TRUE(row["real_value"].is_number_float());
    EXPECT_EQ(row["s"], "žluť");
    EXPECT_EQ(row["b"].get_binary(), (std::vector<std::uint8_t>{0, 1, 255}));
    EXPECT_TRUE(row["n"].is_null());
    EXPECT_EQ(row.begin().key(), "i");
    EXPECT_TRUE(db->one("SELECT * FROM t WHERE i = 8").is_null());
    // A repeated column name keeps its first place and takes the later value.
    EXPECT_EQ(db->one("SELECT 1 AS a, 2 AS b, 3 AS a").dump(), R"({"a":3,"b":2})");
    db->run("INSERT INTO t(i) VALUES (?)", {true});
    EXPECT_EQ(db->q("SELECT i FROM t ORDER BY rowid").back()["i"], 1);
}

TEST_F(StoreTest, ValuesNoColumnCanHoldAreRefusedInCzechNotStored) {
    // The page sends these; its caller must hear the sentence, not SQLite.
    const auto cid = db->run("INSERT INTO customers(name, created_at) VALUES ('A', 'x')");
    const std::string no_number = "Nekonečno ani neurčité číslo nelze uložit.";
    const std::vector<std::pair<Json, std::string>> cases{
        {std::numeric_limits<double>::quiet_NaN(), no_number},
        {std::numeric_limits<double>::infinity(), no_number},
        {-std::numeric_limits<double>::infinity(), no_number},
        {std::numeric_limits<std::uint64_t>::max(), "Číslo je pro databázi příliš velké."},
        {Json::array({1}), "Seznam ani objekt nelze uložit jako jednu hodnotu."},
        {Json{{"a", 1}}, "Seznam ani objekt nelze uložit jako jednu hodnotu."},
    };
    for (const auto& [bad, sentence] : cases) {
        try {
            db->run("UPDATE customers SET note = ? WHERE id = ?", {bad, cid});
            ADD_FAILURE() << bad;
        } catch (const ValueError& e) {
            EXPECT_EQ(e.what(), sentence) << bad;
        }
    }
    EXPECT_EQ(db->one("SELECT note FROM customers")["note"], "");
}

TEST_F(StoreTest, RunAnswersTheNewIdAndReusesAFreedNewestId) {
    const auto add = [&] {
        return db->run("INSERT INTO mechanics(name) VALUES (?)", {"Pepa"});
    };
    EXPECT_EQ(add(), 1);
    EXPECT_EQ(add(), 2);
    db->run("DELETE FROM mechanics WHERE id = 2");
    EXPECT_EQ(add(), 2);
}

TEST_F(StoreTest, EnforcedReferencesAndUniqueNumbers) {
    const auto cid = db->run("INSERT INTO customers(name, created_at) VALUES ('A', 'x')");
    db->run("INSERT INTO cars(customer_id, created_at) VALUES (?, 'x')", {cid});
    EXPECT_THROW(db->run("DELETE FROM customers WHERE id = ?", {cid}), DbError);
    EXPECT_EQ(db->q("SELECT id FROM customers").size(), 1u);

    const auto doc = [&](const char* number) {
        return db->run("INSERT INTO documents(doc_type, number, snapshot, issue_date, created_at) "
                       "VALUES ('invoice', ?, '{}', '2026-01-01', 'x')",
                       {number});
    };
    const auto did = doc("F 2026/0001");
    EXPECT_THROW(doc("F 2026/0001"), DbError);
    db->run("INSERT INTO document_items(document_id, position, description) VALUES (?, 0, 'x')", {did});
    db->run("DELETE FROM documents WHERE id = ?", {did});
    EXPECT_TRUE(db->q("SELECT * FROM document_items").empty());
}

TEST_F(StoreTest, Settings) {
    EXPECT_EQ(db->get_setting("missing"), "");
    EXPECT_EQ(db->get_setting("missing", "1"), "1");
    const std::vector<std::pair<Json, std::string>> forms{
        {5, "5"}, {-3, "-3"}, {true, "True"}, {false, "False"}, {nullptr, "None"}, {"text", "text"}};
    for (const auto& [value, text] : forms) {
        db->set_setting("k", value);
        EXPECT_EQ(db->get_setting("k", "default"), text);
    }
    db->set_setting("k", "");
    EXPECT_EQ(db->get_setting("k", "default"), "");
    EXPECT_EQ(db->q("SELECT * FROM settings WHERE key = 'k'").size(), 1u);
}

TEST_F(StoreTest, FailedTransactionLeavesNoTraceAndDoesNotPoisonTheNextWrite) {
    EXPECT_THROW(db->transaction([&] {
        db->run("INSERT INTO customers(name, created_at) VALUES ('Novák', 'x')");
        db->run("INSERT INTO customers(name, created_at) VALUES (NULL, 'x')");  // NOT NULL
    }),
                 DbError);
    EXPECT_TRUE(db->is_empty());
    db->set_setting("after", "1");
    // Reopen: only the unrelated write is in the file.
    db.reset();
    db = std::make_unique<Database>(dir.path() / "temdix.db");
    EXPECT_TRUE(db->is_empty());
    EXPECT_EQ(db->get_setting("after"), "1");
}

TEST_F(StoreTest, NestedTransactionFailureUndoesOnlyTheInnerPart) {
    db->transaction([&] {
        db->run("INSERT INTO mechanics(name) VALUES ('outer')");
        try {
            db->transaction([&] {
                db->run("INSERT INTO mechanics(name) VALUES ('inner')");
                throw std::runtime_error("stop");
            });
        } catch (const std::runtime_error&) {
        }
    });
    const Json rows = db->q("SELECT name FROM mechanics");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["name"], "outer");
}

TEST_F(StoreTest, WipeEmptiesEveryTable) {
    const auto cid = db->run("INSERT INTO customers(name, created_at) VALUES ('A', 'x')");
    db->run("INSERT INTO cars(customer_id, created_at) VALUES (?, 'x')", {cid});
    db->set_setting("a", "b");
    db->wipe();
    for (const auto& t : db->q("SELECT name FROM sqlite_master WHERE type = 'table'"))
        EXPECT_EQ(db->one("SELECT COUNT(*) AS n FROM " + t["name"].get<std::string>())["n"], 0);
    EXPECT_TRUE(db->is_empty());
}

TEST_F(StoreTest, CallsAfterCloseFailCleanly) {
    db->close();
    EXPECT_THROW(db->q("SELECT 1"), DbError);
    EXPECT_THROW(db->run("SELECT 1"), DbError);
    EXPECT_THROW(db->get_setting("x"), DbError);
    EXPECT_THROW(db->transaction([] {}), DbError);
    EXPECT_THROW(db->backup_to(dir.path() / "copy.db"), DbError);
    db->close();  // twice is harmless
}

TEST(StoreOpen, RefusesAFileThatIsNotADatabaseAndLeavesItAlone) {
    TempDir dir;
    const auto path = dir.path() / "temdix.db";
    { std::ofstream(path) << "this is not a database, just some text that is long enough"; }
    const std::string before = file_bytes(path);
    EXPECT_THROW(Database{path}, DbError);
    EXPECT_EQ(file_bytes(path), before);
    EXPECT_THROW(Database{dir.path() / "missing" / "temdix.db"}, DbError);
}

TEST(StoreOpen, TheStoreAndItsJournalsAreTheOwnersAlone) {
    namespace fs = std::filesystem;
    const auto mode = [](const fs::path& p) {
        return fs::status(p).permissions() & fs::perms::all;
    };
    const fs::perms owner = fs::perms::owner_read | fs::perms::owner_write;
    const fs::perms readable = owner | fs::perms::group_read | fs::perms::others_read;
    for (const bool inherited : {false, true}) {
        TempDir dir;
        const fs::path path = dir.path() / "temdix.db";
        // An earlier run's store, readable by all, with its journals still
        // open in another connection as a second instance or a crash leaves them.
        sqlite3* other = nullptr;
        if (inherited) {
            ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
            sqlite3_exec(other,
                         "PRAGMA journal_mode = WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1)",
                         nullptr, nullptr, nullptr);
            for (const char* suffix : {"", "-wal", "-shm"})
                fs::permissions(path.string() + suffix, readable);
        }
        {
            Database db(path);
            db.set_setting("supplier_name", "Autoservis Novák");
            for (const char* suffix : {"", "-wal", "-shm"})
                EXPECT_EQ(mode(path.string() + suffix), owner) << inherited << suffix;
        }
        sqlite3_close(other);
        EXPECT_EQ(mode(path), owner) << inherited;
    }
}

// The schema of a store as its file lists it, SQLite's own objects aside.
std::vector<std::string> schema_of(Database& db) {
    std::vector<std::string> out;
    for (const auto& r : db.q("SELECT type || ' ' || name || ' ' || tbl_name || ' ' || sql AS s "
                              "FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' ORDER BY name"))
        out.push_back(r["s"]);
    return out;
}

// A backup written by a connection of its own: the statements of a store of
// ours, each edited as given, after the pragmas and before the rows of setup.
std::filesystem::path doctored(const std::filesystem::path& dir, const std::string& name,
                               const std::string& pragmas,
                               const std::vector<std::pair<std::string, std::string>>& edits,
                               const std::string& setup) {
    const auto model = dir / "model.db";
    std::vector<std::string> statements;
    {
        Database fresh(model);
        for (const auto& r : fresh.q("SELECT sql FROM sqlite_schema WHERE sql IS NOT NULL ORDER BY rowid"))
            statements.push_back(r["sql"]);
    }
    const auto path = dir / (name + ".db");
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    std::string script = pragmas;
    for (std::string sql : statements) {
        for (const auto& [from, to] : edits)
            if (const auto at = sql.find(from); at != std::string::npos) sql.replace(at, from.size(), to);
        script += sql + ";\n";
    }
    script += setup;
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(raw, script.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << name << ": " << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(raw);
    return path;
}

constexpr const char* SHOP_ROWS = R"(
    INSERT INTO settings VALUES ('supplier_name', 'Dílna Žluťoučký kůň');
    INSERT INTO customers(id, name, created_at) VALUES (1, 'Nováková', 'x'), (2, 'Dvořák', 'x');
    INSERT INTO cars(id, customer_id, spz, created_at) VALUES (1, 1, '1AB2345', 'x');
    INSERT INTO repairs(car_id, day, title, created_at) VALUES (1, '2024-05-02', 'Olej', 'x');
)";

// Whatever a sound backup declares, the store restored from it has the
// schema a fresh store of ours has, its rows, and takes new ones as a fresh
// store would.
TEST_F(StoreTest, RestoreTakesTheRowsIntoOurOwnSchema) {
    const std::vector<std::string> ours = schema_of(*db);
    struct Case {
        const char* what;
        std::string pragmas;
        std::vector<std::pair<std::string, std::string>> edits;
        std::string extra;
    };
    const Case cases[] = {
        {"as made", "", {}, ""},
        {"CHECK", "", {{"id INTEGER PRIMARY KEY,\n    kind", "id INTEGER PRIMARY KEY CHECK (id < 3),\n    kind"}}, ""},
        {"ON CONFLICT", "", {{"number TEXT NOT NULL UNIQUE", "number TEXT NOT NULL UNIQUE ON CONFLICT REPLACE"}}, ""},
        {"COLLATE", "", {{"key TEXT PRIMARY KEY", "key TEXT PRIMARY KEY COLLATE NOCASE"}}, ""},
        {"DEFERRABLE", "",
         {{"REFERENCES customers(id)", "REFERENCES customers(id) DEFERRABLE INITIALLY DEFERRED"}}, ""},
        {"UTF-16", "PRAGMA encoding = 'UTF-16le';", {}, ""},
        {"page size 8192", "PRAGMA page_size = 8192;", {}, ""},
        {"an older store without later columns and tables", "", {},
         "ALTER TABLE repairs DROP COLUMN items; ALTER TABLE mechanics DROP COLUMN color;"
         "DROP TABLE feedback; DROP INDEX documents_issue;"},
        {"a column of its own", "", {}, "ALTER TABLE customers ADD COLUMN legacy TEXT NOT NULL DEFAULT 'x';"},
        {"statistics", "", {}, "ANALYZE;"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto backup = doctored(dir.path(), "day" + std::to_string(n), c.pragmas, c.edits, SHOP_ROWS + c.extra);
        db->set_setting("supplier_name", "Dnes");
        ASSERT_TRUE(db->restore(backup, dir.path() / ("fresh" + std::to_string(n++) + ".db")));
        EXPECT_EQ(schema_of(*db), ours);
        EXPECT_EQ(db->one("PRAGMA encoding")["encoding"], "UTF-8");
        EXPECT_EQ(db->get_setting("supplier_name"), "Dílna Žluťoučký kůň");
        EXPECT_EQ(db->one("SELECT items FROM repairs")["items"], "");
        EXPECT_EQ(db->q("SELECT id FROM cars WHERE spz = '1ab2345'").size(), 0u);
        // New rows as in any store of ours: more than two customers, a taken
        // number refused rather than replacing the document that has it.
        for (int i = 0; i < 3; ++i) db->save_customer({{"name", "Nový " + std::to_string(i)}});
        const std::string doc = "INSERT INTO documents(doc_type, number, snapshot, issue_date, created_at) "
                                "VALUES ('faktura', '2024001', '{}', '2024-01-01', 'x')";
        db->run(doc);
        EXPECT_THROW(db->run(doc), DbError);
    }
    // And so it opens again, as the next start finds it.
    db.reset();
    Database again(dir.path() / "temdix.db");
    EXPECT_EQ(again.get_setting("supplier_name"), "Dílna Žluťoučký kůň");
}

// A backup that is no sound store of ours leaves the live one as it was, to
// the byte.
TEST_F(StoreTest, RestoreRefusesWhatIsNoStoreOfOursAndLeavesTheLiveOneAlone) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> edits;
        std::string extra;
    };
    const Case cases[] = {
        {"a taken number twice", {{"number TEXT NOT NULL UNIQUE", "number TEXT NOT NULL"}},
         "INSERT INTO documents(doc_type, number, snapshot, issue_date, created_at) VALUES "
         "('faktura', '1', '{}', '2024-01-01', 'x'), ('faktura', '1', '{}', '2024-01-02', 'x');"},
        {"a customer without a name", {{"name TEXT NOT NULL,\n    phone", "name TEXT,\n    phone"}},
         "INSERT INTO customers(name, created_at) VALUES (NULL, 'x');"},
        {"a vehicle of no customer", {}, "INSERT INTO cars(customer_id, created_at) VALUES (99, 'x');"},
        {"a first-release column missing", {}, "ALTER TABLE cars RENAME COLUMN spz TO plate;"},
        {"a table of its own", {}, "CREATE TABLE extra (x);"},
        {"an index of its own", {}, "CREATE INDEX customers_name ON customers(name);"},
        {"a trigger", {}, "CREATE TRIGGER sweep AFTER INSERT ON customers BEGIN DELETE FROM documents; END;"},
        {"a view in a table's place", {}, "DROP TABLE links; CREATE VIEW links AS SELECT * FROM settings;"},
    };
    db->set_setting("supplier_name", "Dnes");
    const auto live = dir.path() / "temdix.db";
    const std::string before = file_bytes(live), wal = file_bytes(live.string() + "-wal");
    int n = 0;
    for (const auto& c : cases) {
        const auto backup =
            doctored(dir.path(), "bad" + std::to_string(n), "PRAGMA foreign_keys = OFF;", c.edits, SHOP_ROWS + c.extra);
        EXPECT_FALSE(db->restore(backup, dir.path() / ("fresh" + std::to_string(n++) + ".db"))) << c.what;
    }
    {
        std::ofstream(dir.path() / "text.db") << "this is not a database, just some text that is long enough";
    }
    EXPECT_FALSE(db->restore(dir.path() / "text.db", dir.path() / "fresh-text.db"));
    EXPECT_FALSE(db->restore(dir.path() / "missing.db", dir.path() / "fresh-missing.db"));
    EXPECT_EQ(file_bytes(live), before);
    EXPECT_EQ(file_bytes(live.string() + "-wal"), wal);
    EXPECT_EQ(db->get_setting("supplier_name"), "Dnes");
}

TEST_F(StoreTest, BackupWhileOtherThreadsWriteIsConsistent) {
    using namespace std::chrono_literals;
    // Larger than one slice of the copy, so the writers come between slices.
    db->set_setting("notes", std::string(24 << 20, 'x'));
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                db->transaction([&] {
                    const auto cid = db->run("INSERT INTO customers(name, created_at) VALUES (?, 'x')",
                                             {"T" + std::to_string(t)});
                    db->run("INSERT INTO cars(customer_id, created_at) VALUES (?, 'x')", {cid});
                });
                ++written;
            }
        });
    // The copy is taken while the writers are well under way.
    EXPECT_TRUE(test::eventually([&] { return written >= 20; }));
    const auto copy = dir.path() / "copy.db";
    auto copying = std::async(std::launch::async, [&] { db->backup_to(copy); });
    // A copy that starts over after each write never ends while they go on.
    const bool ended = copying.wait_for(60s) == std::future_status::ready;
    stop = true;
    for (auto& w : writers) w.join();
    ASSERT_TRUE(ended) << "the copy did not end while the writers wrote";
    copying.get();

    Database backup(copy);
    EXPECT_EQ(backup.one("PRAGMA integrity_check")["integrity_check"], "ok");
    // Each write is whole in the copy: one car per customer.
    EXPECT_EQ(backup.one("SELECT COUNT(*) AS n FROM customers")["n"],
              backup.one("SELECT COUNT(*) AS n FROM cars")["n"]);
    EXPECT_GT(backup.one("SELECT COUNT(*) AS n FROM customers")["n"].get<int>(), 0);
    EXPECT_EQ(backup.get_setting("notes").size(), 24u << 20);

    // A second backup replaces what the target held.
    db->wipe();
    db->backup_to(copy);
    Database replaced(copy);
    EXPECT_TRUE(replaced.is_empty());
    EXPECT_THROW(db->backup_to(dir.path() / "no" / "such" / "x.db"), DbError);
}

// The program's close asks a copy under way to end: it ends at the next
// slice, and neither the copy nor a temporary of it stays.
TEST_F(StoreTest, ABackupAskedToEndStopsBetweenSlicesAndLeavesNoFile) {
    // Several slices of the copy.
    db->set_setting("notes", std::string(24 << 20, 'x'));
    const auto listing = [&] {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            names.insert(entry.path().filename().string());
        return names;
    };
    const std::set<std::string> files = listing();
    const auto copy = dir.path() / "copy.db";
    int asked = 0;
    try {
        db->backup_to(copy, [&] { return ++asked < 2; });
        ADD_FAILURE() << "a copy asked to end ran to its end";
    } catch (const DbError& e) {
        EXPECT_EQ(e.code(), SQLITE_INTERRUPT);
    }
    EXPECT_EQ(asked, 2) << "the copy went on after it was asked to end";
    EXPECT_EQ(listing(), files);
    db->backup_to(copy, [] { return true; });
    Database whole(copy);
    EXPECT_EQ(whole.get_setting("notes").size(), 24u << 20);
}

// A backup running in one thread while another, as a page call does, holds
// the store mid-transaction, reading and writing: the copy gets through
// meanwhile, so it holds nothing a page call waits for, and it is the
// committed state alone, whole.
TEST_F(StoreTest, ABackupInOneThreadWhileAnotherReadsAndWrites) {
    using namespace std::chrono_literals;
    db->set_setting("supplier_name", "Autoservis Novák");
    const auto cid = db->run("INSERT INTO customers(name, created_at) VALUES ('Dvořák', 'x')");
    db->run("INSERT INTO cars(customer_id, created_at) VALUES (?, 'x')", {cid});
    const auto copy = dir.path() / "copy.db";
    // Outside the transaction: a copy that waits for the store is only
    // waited for after the store has been let go.
    std::future<void> backup;
    db->transaction([&] {
        db->run("UPDATE customers SET name = 'Svoboda' WHERE id = ?", {cid});
        db->run("DELETE FROM cars WHERE customer_id = ?", {cid});
        backup = std::async(std::launch::async, [&] { db->backup_to(copy); });
        // A bound on a hang, not a measure: this small copy takes a moment.
        ASSERT_EQ(backup.wait_for(30s), std::future_status::ready) << "the copy waited for the call";
        EXPECT_EQ(db->one("SELECT name FROM customers WHERE id = ?", {cid})["name"], "Svoboda");
        db->set_setting("supplier_name", "Autoservis Svoboda");
    });
    backup.get();

    Database saved(copy);
    EXPECT_EQ(saved.one("PRAGMA integrity_check")["integrity_check"], "ok");
    EXPECT_EQ(saved.get_setting("supplier_name"), "Autoservis Novák");
    EXPECT_EQ(saved.one("SELECT name FROM customers WHERE id = ?", {cid})["name"], "Dvořák");
    EXPECT_EQ(saved.one("SELECT COUNT(*) AS n FROM cars")["n"], 1);
    EXPECT_EQ(db->get_setting("supplier_name"), "Autoservis Svoboda");
}

TEST_F(StoreTest, SixteenThreadsOfMixedReadsAndWrites) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            try {
                for (int i = 0; i < 100; ++i) {
                    if (t % 2) {
                        db->set_setting("k" + std::to_string(t), i);
                        db->run("INSERT INTO mechanics(name) VALUES (?)", {std::to_string(i)});
                    } else {
                        db->q("SELECT * FROM mechanics");
                        db->get_setting("k1");
                    }
                }
            } catch (...) {
                ++failures;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(db->one("SELECT COUNT(*) AS n FROM mechanics")["n"], 800);
}

// Two programs on one file, each reading before it writes: every write waits
// its turn, and none finds its reading overtaken by the other's commit.
TEST_F(StoreTest, TwoStoresOnOneFileWriteInTurn) {
    Database other(dir.path() / "temdix.db");
    std::atomic<int> failures{0};
    std::latch start(2);
    const auto writes = [&](Database& store) {
        start.arrive_and_wait();
        for (int i = 0; i < 200; ++i) {
            try {
                store.transaction([&] {
                    const Json next = store.one("SELECT COALESCE(MAX(position), 0) + 1 AS n FROM mechanics");
                    store.run("INSERT INTO mechanics(name, position) VALUES ('m', ?)", {next["n"]});
                });
            } catch (const DbError&) {
                ++failures;
            }
        }
    };
    std::thread second([&] { writes(other); });
    writes(*db);
    second.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(db->one("SELECT COUNT(DISTINCT position) AS n, MAX(position) AS top FROM mechanics"),
              (Json{{"n", 400}, {"top", 400}}));
}

// The other program's transaction still open when a write of this one
// starts: the write waits for it, and reads what it committed, for as long
// as the store's busy wait lasts. Only a transaction held past the wait (a
// program stalled on a machine out of memory has held the store for
// minutes) gets the write refused, as busy, and not before the wait is over.
TEST_F(StoreTest, AnotherProgramsTransactionIsWaitedForAsLongAsTheStoreWaits) {
    using std::chrono::milliseconds;
    Database other(dir.path() / "temdix.db");
    // Reads before it writes, as a numbered save does.
    const auto add = [](Database& store, const char* name) {
        const Json next = store.one("SELECT COALESCE(MAX(position), 0) + 1 AS n FROM mechanics");
        store.run("INSERT INTO mechanics(name, position) VALUES (?, ?)", {name, next["n"]});
    };
    const struct {
        const char* what;
        std::optional<milliseconds> held_for;  // none: until this program's write has answered
    } cases[]{{"held for a moment", milliseconds(300)}, {"held past the wait", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::latch holding(1);
        std::promise<void> answered;
        std::thread holder([&, done = answered.get_future()] {
            other.transaction([&] {
                add(other, "other");
                holding.count_down();
                if (c.held_for) std::this_thread::sleep_for(*c.held_for);
                else done.wait_for(config::STORE_BUSY_WAIT * 4);
            });
        });
        holding.wait();
        const auto start = std::chrono::steady_clock::now();
        std::optional<DbError> refused;
        try {
            db->transaction([&] { add(*db, "this"); });
        } catch (const DbError& e) {
            refused = e;
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        answered.set_value();
        holder.join();
        if (c.held_for) {
            EXPECT_FALSE(refused) << refused->what();
        } else {
            ASSERT_TRUE(refused);
            EXPECT_EQ(db::trouble(*refused), db::Trouble::busy) << refused->what();
            EXPECT_GE(waited, config::STORE_BUSY_WAIT);
        }
    }
    // The write that waited came after the other's commit; the refused one left nothing.
    EXPECT_EQ(db->q("SELECT name, position FROM mechanics ORDER BY position"),
              Json::array({{{"name", "other"}, {"position", 1}},
                           {{"name", "this"}, {"position", 2}},
                           {{"name", "other"}, {"position", 3}}}));
}

TEST(StorePlain, Cases) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"3C2 7741", "3c27741"},
        {"", ""},
        {"Novák-Dvořák", "novákdvořák"},
        {"ŠKODA Octavia", "škodaoctavia"},
        {"12 / 2024 . x", "12/2024.x"},
        {"Jan\u00a0Novák", "jannovák"},
        {"a\u2009b\u202fc\td", "abcd"},
        {"en–dash", "en–dash"},
        {"ΣΟΦΟΣ", "σοφος"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(db::plain(in), out) << in;
}

TEST_F(StoreTest, PlainInSql) {
    EXPECT_EQ(db->one("SELECT plain(NULL) AS p")["p"], "");
    EXPECT_EQ(db->one("SELECT plain(?) AS p", {"Jan Nový-Starý"})["p"], "jannovýstarý");
}

TEST(StoreNow, IsoStamp) {
    {
        test::FixedClock c("2025-03-14T09:05:07");
        EXPECT_EQ(db::now_iso(), "2025-03-14T09:05:07");
    }
    {
        test::FixedClock c("2025-12-01T14:30:00");
        EXPECT_EQ(db::now_iso(), "2025-12-01T14:30:00");
    }
    EXPECT_EQ(db::now_iso().size(), 19u);
}

}  // namespace
}  // namespace temdix
