// The store's file and its disk under the running program: the file taken
// away, replaced or renamed while the program runs, and a disk that is full
// or read-only, at the start and mid-run.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/core/errors.hpp"
#include "app/shell/api.hpp"
#include "app/store/paths.hpp"
#include "support.hpp"

namespace temdix {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> customer_names(Database& db) {
    std::vector<std::string> names;
    for (const Json& row : db.q("SELECT name FROM customers ORDER BY id")) names.push_back(row["name"]);
    return names;
}

// What the page is told for a call: "ok", or the sentence it was refused with.
std::string page_answer(Api& api, std::string_view method, const Json& args) {
    try {
        api.call(method, args);
        return "ok";
    } catch (const ValueError& e) {
        return e.what();
    }
}

Json customer_named(const std::string& name) { return Json::array({{{"name", name}}}); }

// A store with one customer, closed: whole in its one file.
void make_store(const fs::path& path, const std::string& customer) {
    Database db(path);
    db.save_customer({{"name", customer}});
}

TEST(StoreFile, TakenFromUnderTheRunningProgramNothingMoreIsAnsweredOk) {
    enum class Change { replaced, deleted, renamed };
    enum class Then { save, backup, close };
    struct Case {
        const char* name;
        Change change;
        Then then;
        // The customers of the store the next start finds at the path, and
        // of the renamed file.
        std::vector<std::string> at_path, renamed;
    };
    const std::vector<Case> cases{
        {"replaced, then a save", Change::replaced, Then::save, {"Jiná dílna"}, {}},
        {"replaced, then the day's backup", Change::replaced, Then::backup, {"Jiná dílna"}, {}},
        {"replaced while idle, then the close", Change::replaced, Then::close, {"Jiná dílna"}, {}},
        {"deleted, then a save", Change::deleted, Then::save, {}, {}},
        {"renamed, then a save", Change::renamed, Then::save, {}, {"Nováková", "Dvořák"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path path = dir.path() / "temdix.db", renamed = dir.path() / "temdix (1).db";
        const fs::path other = dir.path() / "jina.db";
        make_store(other, "Jiná dílna");
        {
            Database db(path);
            Api api(db);
            // Answered ok, and still only in the log beside the file.
            ASSERT_EQ(page_answer(api, "save_customer", customer_named("Nováková")), "ok");
            ASSERT_EQ(page_answer(api, "save_customer", customer_named("Dvořák")), "ok");
            ASSERT_TRUE(fs::exists(path.string() + "-wal"));
            switch (c.change) {
                case Change::replaced: fs::rename(other, path); break;
                case Change::deleted: fs::remove(path); break;
                case Change::renamed: fs::rename(path, renamed); break;
            }
            switch (c.then) {
                case Then::save:
                    EXPECT_EQ(page_answer(api, "save_customer", customer_named("Svoboda")), db::MOVED);
                    // Nothing after it either, reads included: the program
                    // is to be started again.
                    EXPECT_EQ(page_answer(api, "save_customer", customer_named("Černá")), db::MOVED);
                    EXPECT_EQ(page_answer(api, "customers", Json::array()), db::MOVED);
                    break;
                case Then::backup:
                    try {
                        db.backup_to(dir.path() / "zaloha.db");
                        ADD_FAILURE() << "a backup of the store that is gone";
                    } catch (const DbError& e) {
                        EXPECT_EQ(db::trouble_sentence(e), std::string(db::MOVED));
                    }
                    EXPECT_FALSE(fs::exists(dir.path() / "zaloha.db"));
                    break;
                case Then::close: break;
            }
            db.close();
        }
        Database next(path);
        EXPECT_EQ(next.one("PRAGMA integrity_check")["integrity_check"], "ok");
        EXPECT_EQ(customer_names(next), c.at_path);
        if (c.change == Change::renamed) {
            Database moved(renamed);
            EXPECT_EQ(moved.one("PRAGMA integrity_check")["integrity_check"], "ok");
            EXPECT_EQ(customer_names(moved), c.renamed);
        }
    }
}

// The shop puts another store at the path (a backup restored by hand) while
// program A runs, and starts the program again: B opens the file standing
// there and finds A's log and its index beside it, which SQLite takes for
// those of that file. B's saves go into that log, so when A then finds its
// file gone it must leave the log to B: a third program, and every start
// after B, finds all of B's saves.
TEST(StoreFile, ReplacedUnderOneProgramTheNextOneKeepsEverySave) {
    test::TempDir dir;
    const fs::path path = dir.path() / "temdix.db", other = dir.path() / "zaloha.db";
    make_store(path, "Nováková");
    make_store(other, "Jiná dílna");
    std::vector<std::string> expected{"Jiná dílna"};
    for (int i = 0; i < 40; ++i) expected.push_back("B" + std::to_string(i));
    auto a = std::make_unique<Database>(path);
    auto page_a = std::make_unique<Api>(*a);
    fs::rename(other, path);
    // B saves 20 customers, says so and waits for the word, twice.
    int said[2], word[2];
    ASSERT_EQ(pipe(said), 0);
    ASSERT_EQ(pipe(word), 0);
    test::Child b([&] {
        close(said[0]);
        close(word[1]);
        std::string refused;
        Database db(path);
        Api page(db);
        for (int round = 0; round < 2; ++round) {
            for (int i = round * 20; i < round * 20 + 20; ++i)
                if (const std::string answer = page_answer(page, "save_customer", customer_named("B" + std::to_string(i)));
                    answer != "ok")
                    refused += answer + "\n";
            char go;
            if (write(said[1], "s", 1) != 1 || read(word[0], &go, 1) != 1) return refused + "(no word)";
        }
        return refused;
    });
    close(said[1]);
    close(word[0]);
    char step;
    const auto b_saved = [&] { return read(said[0], &step, 1) == 1; };
    const auto b_goes_on = [&] { return write(word[1], "g", 1) == 1; };
    EXPECT_TRUE(b_saved());
    EXPECT_EQ(page_answer(*page_a, "save_customer", customer_named("Svoboda")), db::MOVED);
    page_a.reset();
    a.reset();
    EXPECT_TRUE(b_goes_on());
    EXPECT_TRUE(b_saved());
    {
        // While B still runs.
        Database third(path);
        EXPECT_EQ(customer_names(third), expected);
    }
    EXPECT_TRUE(b_goes_on());
    close(said[0]);
    close(word[1]);
    EXPECT_EQ(b.result(), "") << "B's own saves refused";
    Database after(path);
    EXPECT_EQ(after.one("PRAGMA integrity_check")["integrity_check"], "ok");
    EXPECT_EQ(customer_names(after), expected);
}

// The same, where A's log already holds pages of its own file: SQLite in B
// would read them as pages of the file now at the path and mix two stores.
// B's start then waits as for any program holding the store, and is refused
// while A stays; once A has closed, B finds the file as it was put there,
// and the file A had open keeps A's saves.
TEST(StoreFile, ReplacedUnderAProgramWithPagesInItsLogTheNextStartWaitsForIt) {
    test::TempDir dir;
    const fs::path path = dir.path() / "temdix.db", other = dir.path() / "zaloha.db";
    const fs::path kept = dir.path() / "puvodni.db";
    make_store(path, "Nováková");
    make_store(other, "Jiná dílna");
    int said[2], word[2];
    ASSERT_EQ(pipe(said), 0);
    ASSERT_EQ(pipe(word), 0);
    // A in a process of its own: SQLite's locks of this one are not seen.
    test::Child a([&] {
        close(said[0]);
        close(word[1]);
        std::string refused;
        Database db(path);
        Api page(db);
        if (const std::string answer = page_answer(page, "save_customer", customer_named("Dvořák")); answer != "ok")
            refused += answer + "\n";
        char go;
        if (write(said[1], "s", 1) != 1 || read(word[0], &go, 1) != 1) return refused + "(no word)";
        if (page_answer(page, "save_customer", customer_named("Svoboda")) != db::MOVED) refused += "(not moved)";
        return refused;
    });
    close(said[1]);
    close(word[0]);
    char step;
    ASSERT_EQ(read(said[0], &step, 1), 1);
    fs::create_hard_link(path, kept);
    fs::rename(other, path);
    try {
        Database b(path);
        ADD_FAILURE() << "B started on A's log";
    } catch (const DbError& e) {
        EXPECT_EQ(db::trouble(e), db::Trouble::busy);
    }
    ASSERT_EQ(write(word[1], "g", 1), 1);
    close(said[0]);
    close(word[1]);
    EXPECT_EQ(a.result(), "");
    Database b(path);
    EXPECT_EQ(b.one("PRAGMA integrity_check")["integrity_check"], "ok");
    EXPECT_EQ(customer_names(b), std::vector<std::string>{"Jiná dílna"});
    Database a_file(kept);
    EXPECT_EQ(customer_names(a_file), (std::vector<std::string>{"Nováková", "Dvořák"}));
}

// Links on the way to the store are followed once, at the opening: the file
// then open is the store for every check, the commit's, the close's and the
// backup's alike.
TEST(StoreFile, LinksToTheStoreAreFollowedOnceAtTheOpening) {
    {
        SCOPED_TRACE("the store file a link, the file it names replaced");
        test::TempDir dir;
        const fs::path real = dir.path() / "disk" / "temdix.db", link = dir.path() / "temdix.db";
        fs::create_directory(real.parent_path());
        make_store(real, "Nováková");
        make_store(dir.path() / "jina.db", "Jiná dílna");
        fs::create_symlink(real, link);
        {
            Database db(link);
            Api api(db);
            // Answered ok, and only in the log beside the file the link names.
            ASSERT_EQ(page_answer(api, "save_customer", customer_named("Dvořák")), "ok");
            fs::rename(dir.path() / "jina.db", real);
            EXPECT_EQ(page_answer(api, "save_customer", customer_named("Svoboda")), db::MOVED);
        }
        // Nothing of the old file's log read into the one standing there.
        Database next(link);
        EXPECT_EQ(next.one("PRAGMA integrity_check")["integrity_check"], "ok");
        EXPECT_EQ(customer_names(next), std::vector<std::string>{"Jiná dílna"});
    }
    {
        SCOPED_TRACE("the data folder a link, re-pointed at a copy of it");
        test::TempDir dir;
        const fs::path data = dir.path() / "data", one = dir.path() / "one", two = dir.path() / "two";
        fs::create_directory(one);
        fs::create_directory(two);
        make_store(one / "temdix.db", "Nováková");
        fs::copy_file(one / "temdix.db", two / "temdix.db");
        fs::create_directory_symlink(one, data);
        Database db(data / "temdix.db");
        Api api(db);
        fs::create_directory_symlink(two, dir.path() / "data.new");
        fs::rename(dir.path() / "data.new", data);
        // The saves go on into the file opened, and the backup copies that one.
        EXPECT_EQ(page_answer(api, "save_customer", customer_named("Dvořák")), "ok");
        EXPECT_NO_THROW(db.backup_to(dir.path() / "zaloha.db"));
        Database backup(dir.path() / "zaloha.db");
        EXPECT_EQ(customer_names(backup), (std::vector<std::string>{"Nováková", "Dvořák"}));
    }
}

// Why a start on path failed, as the store says it and as the start's
// dialog and the page say it; "opened" when it did not fail.
std::string start_failure(const fs::path& path) {
    try {
        Database db(path);
        return "opened";
    } catch (const DbError& e) {
        return std::string(e.what()) + " | " + db::trouble_sentence(e).value_or("(no sentence)");
    }
}

const std::string FULL =
    "Na disku došlo volné místo, a tak na něj nelze nic uložit. Uvolněte na něm místo a zkuste to znovu.";
const std::string READ_ONLY =
    "Na disk nelze zapisovat: je jen pro čtení, nebo k tomu program nemá oprávnění. Nic se neuložilo.";

TEST(StoreDisk, AFullDiskIsSaidSoAndWritesGoOnOnceThereIsRoomAgain) {
    test::TempDir dir;
    const fs::path disk = dir.path() / "disk", path = disk / "temdix.db";
    fs::create_directory(disk);
    test::Child child([&] {
        if (!test::own_mounts() || mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=2m") != 0) return std::string("skip");
        std::vector<std::string> seen;
        {
            Database db(path);
            Api api(db);
            seen.push_back(page_answer(api, "save_customer", customer_named("Nováková")));
            test::fill_disk(disk);
            seen.push_back(page_answer(api, "save_customer", customer_named("Dvořák")));
            fs::remove(disk / "filler");
            seen.push_back(page_answer(api, "save_customer", customer_named("Svoboda")));
            for (const std::string& name : customer_names(db)) seen.push_back(name);
        }
        // At the start: the shop's store, whose log index needs room, and a
        // store that is not there yet.
        test::fill_disk(disk);
        seen.push_back(start_failure(path));
        fs::create_directory(disk / "new");
        seen.push_back(start_failure(disk / "new" / "temdix.db"));
        std::string out;
        for (const std::string& line : seen) out += line + "\n";
        return out;
    });
    const std::string result = child.result();
    if (result == "skip") GTEST_SKIP() << "no mount of its own is allowed here";
    EXPECT_EQ(result, "ok\n" + FULL + "\nok\nNováková\nSvoboda\n" +
                          "Databázi " + path.string() + " nelze otevřít: na disku došlo volné místo. | " + FULL + "\n" +
                          "Databázi " + (disk / "new" / "temdix.db").string() +
                          " nelze otevřít: na disku došlo volné místo. | " + FULL + "\n");
}

TEST(StoreDisk, AReadOnlyDiskIsSaidSo) {
    test::TempDir dir;
    const fs::path disk = dir.path() / "disk", path = disk / "temdix.db", home = dir.path() / "home";
    fs::create_directories(disk / "empty");
    make_store(path, "Nováková");
    const test::ScopedEnv at_home("TEMDIX_HOME", home.c_str());
    // The backup folder stands where a read-only disk will hold it.
    const fs::path backups = paths::backup_dir();
    test::Child child([&] {
        if (!test::own_mounts() || mount(disk.c_str(), disk.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0 ||
            mount(backups.c_str(), backups.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, backups.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return std::string("skip");
        std::string out = start_failure(path) + "\n" + start_failure(disk / "empty" / "temdix.db") + "\n";
        // Mid-run: the day's backup on a disk that turned read-only.
        Database db(home / "temdix.db");
        Api api(db);
        return out + page_answer(api, "backup_now", Json::array()) + "\n";
    });
    const std::string result = child.result();
    if (result == "skip") GTEST_SKIP() << "no mount of its own is allowed here";
    EXPECT_EQ(result, "Do databáze " + path.string() + " nelze zapisovat. | " + READ_ONLY + "\n" +
                          "Do databáze " + (disk / "empty" / "temdix.db").string() + " nelze zapisovat. | " +
                          READ_ONLY + "\n" + READ_ONLY + "\n");
}

}  // namespace
}  // namespace temdix
