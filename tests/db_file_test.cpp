// The store's file and its disk under the running program: the file taken
// away, replaced or renamed while the program runs, and a disk that is full
// or read-only, at the start and mid-run.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/core/errors.hpp"
#include "app/core/files.hpp"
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

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

// A store file and what it holds, as one line: its integrity and its customers.
std::string store_line(const fs::path& path) {
    Database db(path);
    return db.one("PRAGMA integrity_check")["integrity_check"].get<std::string>() + ": " +
           joined(customer_names(db));
}

// Says a word over a pipe and waits for one back, between two processes.
class Talk {
public:
    Talk() {
        if (pipe(said_) != 0 || pipe(word_) != 0) throw std::runtime_error("pipe failed");
    }
    ~Talk() {
        for (const int fd : {said_[0], said_[1], word_[0], word_[1]})
            if (fd >= 0) close(fd);
    }
    Talk(const Talk&) = delete;
    Talk& operator=(const Talk&) = delete;
    // In the child.
    void child_side() { drop(said_[0]), drop(word_[1]); }
    bool say() { return write(said_[1], "s", 1) == 1; }
    bool wait_word() {
        char c;
        return read(word_[0], &c, 1) == 1;
    }
    // In the parent.
    void parent_side() { drop(said_[1]), drop(word_[0]); }
    bool heard() {
        char c;
        return read(said_[0], &c, 1) == 1;
    }
    bool go_on() { return write(word_[1], "g", 1) == 1; }

private:
    static void drop(int& fd) { close(fd), fd = -1; }
    int said_[2], word_[2];
};

// The shop puts a backup at the path by hand (a rename over it) while program
// A is still on the store, and starts the program again. B must not open the
// file over A's log and index, which SQLite would take for that file's own:
// it is refused in its own words, whatever A's log holds, until A has found
// its file gone and closed. Then B finds exactly the backup, and A's file,
// wherever it went, everything A saved. Written without the test's own
// checks, so that it also runs inside a process of its own on a disk
// mounted there; answers one line a step.
std::string replaced_under_a_running_program(const fs::path& dir) {
    std::string out;
    for (const bool a_saves : {false, true}) {
        const fs::path path = dir / "temdix.db", other = dir / "zaloha.db", kept = dir / "puvodni.db";
        for (const fs::path& p : {path, other, kept}) fs::remove(p);
        make_store(path, "Nováková");
        make_store(other, "Jiná dílna");
        Talk talk;
        // A in a process of its own: B's look must see another program.
        test::Child a([&] {
            talk.child_side();
            std::string refused;
            Database db(path);
            Api page(db);
            if (a_saves && page_answer(page, "save_customer", customer_named("Dvořák")) != "ok")
                refused += "(A's save refused)";
            if (!talk.say() || !talk.wait_word()) return refused + "(no word)";
            if (page_answer(page, "save_customer", customer_named("Svoboda")) != db::MOVED)
                refused += "(A's save after the move not refused)";
            return refused;
        });
        talk.parent_side();
        if (!talk.heard()) return out + "(A did not start)";
        fs::create_hard_link(path, kept);
        fs::rename(other, path);
        out += std::string(a_saves ? "A saved" : "A saved nothing") + "; B: " + start_failure(path) + "\n";
        talk.go_on();
        out += "A: " + a.result() + "\n";
        out += "B: " + store_line(path) + "; A's file: " + store_line(kept) + "\n";
    }
    return out;
}

std::string replaced_answer(const fs::path& dir) {
    const std::string refused = "Databázi " + (dir / "temdix.db").string() +
                                " nelze otevřít: byla nahrazena jiným souborem, zatímco ten původní ještě používá "
                                "jiné okno programu Temdix. Zavřete všechna okna programu a spusťte ho znovu. | " +
                                std::string(db::REPLACED) + "\n";
    return "A saved nothing; B: " + refused + "A: \nB: ok: Jiná dílna; A's file: ok: Nováková\n" +
           "A saved; B: " + refused + "A: \nB: ok: Jiná dílna; A's file: ok: Nováková, Dvořák\n";
}

TEST(StoreFile, ReplacedUnderARunningProgramTheNextStartWaitsForIt) {
    test::TempDir dir;
    EXPECT_EQ(replaced_under_a_running_program(dir.path()), replaced_answer(dir.path()));
}

// Runs a program and answers whether it exited with 0; its output is dropped.
bool quietly(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1), dup2(null, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The same on btrfs, whose lock table names another device than stat does:
// the look asks the files' own locks and knows no device.
TEST(StoreFile, ReplacedUnderARunningProgramOnBtrfs) {
    test::TempDir dir;
    const fs::path image = dir.path() / "btrfs.img", disk = dir.path() / "disk";
    fs::create_directory(disk);
    {
        std::ofstream(image).close();
        fs::resize_file(image, 128u << 20);
    }
    if (!quietly({"mkfs.btrfs", "-q", image.string()}))
        GTEST_SKIP() << "mkfs.btrfs cannot make a file system here (btrfs-progs is in the install script)";
    test::Child child([&] {
        if (!test::own_mounts() || !quietly({"mount", "-o", "loop", image.string(), disk.string()}))
            return std::string("skip");
        return replaced_under_a_running_program(disk);
    });
    const std::string result = child.result();
    if (result == "skip") GTEST_SKIP() << "no loop device or mount of its own is allowed here";
    EXPECT_EQ(result, replaced_answer(disk));
}

// The ledger named as the program's start names it, for this test only.
struct Ledger {
    explicit Ledger(const fs::path& folder) { files::keep_ledger(folder); }
    ~Ledger() { files::keep_ledger({}); }
};

// A program that opens the file standing at the path without asking who is
// on its log (an older build, the sqlite3 tool) shares A's empty log, saves
// into it and is killed. A, finding its file gone, must neither copy those
// frames into its own file nor empty the log: the saves are the new file's.
TEST(StoreFile, ALogAnotherProgramWroteIntoIsLeftToTheFileItWroteFor) {
    test::TempDir dir;
    const fs::path path = dir.path() / "temdix.db", other = dir.path() / "zaloha.db", kept = dir.path() / "puvodni.db";
    make_store(path, "Nováková");
    make_store(other, "Jiná dílna");
    {
        Database a(path);
        Api page(a);
        fs::create_hard_link(path, kept);
        fs::rename(other, path);
        test::Child c([&] {
            sqlite3* conn = nullptr;
            if (sqlite3_open(path.c_str(), &conn) != SQLITE_OK) return std::string("(no open)");
            for (int i = 0; i < 20; ++i) {
                const std::string sql =
                    "INSERT INTO customers (name, created_at) VALUES ('C" + std::to_string(i) + "', 'x')";
                if (sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
                    return std::string("(refused: ") + sqlite3_errmsg(conn) + ")";
            }
            raise(SIGKILL);
            return std::string("(alive)");
        });
        EXPECT_NE(c.result().find("[process ended"), std::string::npos);
        EXPECT_EQ(page_answer(page, "save_customer", customer_named("Svoboda")), db::MOVED);
    }
    std::string saves = "Jiná dílna";
    for (int i = 0; i < 20; ++i) saves += ", C" + std::to_string(i);
    EXPECT_EQ(store_line(path), "ok: " + saves);
    EXPECT_EQ(store_line(kept), "ok: Nováková");
}


// Two windows on one store, each saving in turn, when a backup is put in its
// place: the one that finds the file gone first leaves the log to the other,
// which finds in it a save it did not write. It has the first one's word
// that those frames are of the same file: it copies them into that file and
// empties the log, so the next start finds the backup as it was put there.
TEST(StoreFile, TwoProgramsOnAReplacedStoreLeaveNoLogToTheFilePutThere) {
    test::TempDir dir;
    const Ledger ledger(dir.path() / ".under-way");
    const fs::path path = dir.path() / "temdix.db", other = dir.path() / "zaloha.db";
    const fs::path kept = dir.path() / "puvodni.db";
    make_store(path, "Nováková");
    make_store(other, "Jiná dílna");
    {
        Database a(path);
        Api page_a(a);
        ASSERT_EQ(page_answer(page_a, "save_customer", customer_named("A1")), "ok");
        Talk talk;
        test::Child d([&] {
            talk.child_side();
            Database db(path);
            Api page(db);
            std::string refused;
            if (page_answer(page, "save_customer", customer_named("D1")) != "ok") refused += "(D1)";
            if (!talk.say() || !talk.wait_word()) return refused + "(no word)";
            if (page_answer(page, "save_customer", customer_named("D2")) != db::MOVED) refused += "(D2)";
            return refused;
        });
        talk.parent_side();
        ASSERT_TRUE(talk.heard());
        fs::create_hard_link(path, kept);
        fs::rename(other, path);
        talk.go_on();
        EXPECT_EQ(d.result(), "");
        EXPECT_EQ(page_answer(page_a, "save_customer", customer_named("A2")), db::MOVED);
    }
    EXPECT_EQ(store_line(path), "ok: Jiná dílna");
    EXPECT_EQ(store_line(kept), "ok: Nováková, A1, D1");
}

// A program killed (or a power cut) with its saves still in the log: the
// next start reads them into the store where the file is the one it had
// open, and sets the log and index aside, kept, where the file at the path
// is another, put there before the kill or after it, renamed over the old
// one or copied in after the old one was removed.
TEST(StoreFile, AKilledProgramsLogGoesOnlyIntoTheFileItWasWrittenFor) {
    enum class Then { kept, replaced_after, replaced_before, copied_after };
    struct Case {
        const char* name;
        Then then;
        std::string at_path;
    };
    const std::vector<Case> cases{
        {"killed, the file left in place", Then::kept, "ok: Nováková, Dvořák"},
        {"killed, then a backup renamed over the file", Then::replaced_after, "ok: Jiná dílna"},
        {"a backup renamed over the file, then killed", Then::replaced_before, "ok: Jiná dílna"},
        {"killed, then the file removed and a backup copied in", Then::copied_after, "ok: Jiná dílna"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const Ledger ledger(dir.path() / ".under-way");
        const fs::path path = dir.path() / "temdix.db", other = dir.path() / "zaloha.db";
        make_store(path, "Nováková");
        make_store(other, "Jiná dílna");
        const auto put_backup = [&] {
            if (c.then == Then::copied_after) {
                fs::remove(path);
                fs::copy_file(other, path);
            } else {
                fs::rename(other, path);
            }
        };
        Talk talk;
        test::Child a([&] {
            talk.child_side();
            Database db(path);
            Api page(db);
            if (page_answer(page, "save_customer", customer_named("Dvořák")) != "ok") return std::string("(refused)");
            if (!talk.say() || !talk.wait_word()) return std::string("(no word)");
            raise(SIGKILL);
            return std::string("(alive)");
        });
        talk.parent_side();
        ASSERT_TRUE(talk.heard());
        ASSERT_TRUE(fs::file_size(path.string() + "-wal") > 32) << "the save is in the log";
        if (c.then == Then::replaced_before) put_backup();
        talk.go_on();
        EXPECT_NE(a.result().find("[process ended"), std::string::npos);
        if (c.then == Then::replaced_after || c.then == Then::copied_after) put_backup();
        EXPECT_EQ(store_line(path), c.at_path);
        int aside = 0;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            aside += entry.path().filename().string().starts_with("temdix.db-wal.odlozeno-");
        EXPECT_EQ(aside, c.then == Then::kept ? 0 : 1);
        // Once done, the ledger holds nothing of it.
        EXPECT_TRUE(fs::is_empty(dir.path() / ".under-way"));
    }
}

// The places of SQLite's locks and of its index's header that the look and
// the close after a move rely on, held to the library in use: one
// connection's own locks, asked through descriptors of the files.
TEST(StoreFile, SqlitesLocksAndIndexAreWhereTheStoreLooks) {
    namespace L = store::layout;
    test::TempDir dir;
    const fs::path path = dir.path() / "t.db";
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &conn), SQLITE_OK);
    int frames_logged = -1;
    sqlite3_wal_hook(
        conn, [](void* into, sqlite3*, const char*, int frames) { return *static_cast<int*>(into) = frames, 0; },
        &frames_logged);
    ASSERT_EQ(sqlite3_exec(conn, "PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    const int store = open(path.c_str(), O_RDONLY), index = open((path.string() + "-shm").c_str(), O_RDONLY);
    const int log = open((path.string() + "-wal").c_str(), O_RDONLY);
    ASSERT_TRUE(store >= 0 && index >= 0 && log >= 0);
    // The lock anyone holds on the bytes, as a lock of an open file asks it
    // (this process's own count): F_UNLCK for none.
    const auto lock_on = [](int fd, off_t at, off_t count) {
        struct flock f {};
        f.l_type = F_WRLCK;
        f.l_whence = SEEK_SET;
        f.l_start = at;
        f.l_len = count;
        return fcntl(fd, F_OFD_GETLK, &f) == 0 ? f.l_type : -1;
    };
    EXPECT_EQ(lock_on(index, L::INDEX_ATTACHED_BYTE, 1), F_RDLCK) << "attached";
    EXPECT_EQ(lock_on(store, L::STORE_SHARED_FIRST, L::STORE_SHARED_BYTES), F_RDLCK) << "open on the file";
    EXPECT_EQ(lock_on(index, L::INDEX_WRITER_BYTE, 1), F_UNLCK) << "no writer between transactions";
    ASSERT_EQ(sqlite3_exec(conn, "BEGIN IMMEDIATE; INSERT INTO t VALUES (2)", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(lock_on(index, L::INDEX_WRITER_BYTE, 1), F_WRLCK) << "writing";
    ASSERT_EQ(sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    unsigned char header[2 * L::INDEX_HEADER], log_header[32];
    ASSERT_EQ(pread(index, header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
    ASSERT_EQ(pread(log, log_header, sizeof log_header, 0), static_cast<ssize_t>(sizeof log_header));
    EXPECT_EQ(std::memcmp(header, header + L::INDEX_HEADER, L::INDEX_HEADER), 0) << "two equal copies";
    std::uint32_t frames = 0;
    std::memcpy(&frames, header + L::HEADER_FRAMES_AT, sizeof frames);
    EXPECT_EQ(static_cast<int>(frames), frames_logged);
    EXPECT_EQ(std::memcmp(header + L::HEADER_SALTS_AT, log_header + 16, 8), 0) << "the log's salts";
    sqlite3_close(conn);
    EXPECT_EQ(lock_on(store, L::STORE_SHARED_FIRST, L::STORE_SHARED_BYTES), F_UNLCK) << "closed";
    for (const int fd : {store, index, log}) close(fd);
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
