// The store's file and its disk under the running program: the file taken
// away, replaced or renamed while the program runs, and a disk that is full
// or read-only, at the start and mid-run.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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


// A store with one customer and a backup of another beside it, in a folder
// whose ledger is named; kept is where a test links the store's first file.
struct StoreAndBackup {
    test::TempDir dir;
    Ledger ledger{dir.path() / ".under-way"};
    fs::path path = dir.path() / "temdix.db", other = dir.path() / "zaloha.db", kept = dir.path() / "puvodni.db";
    StoreAndBackup() {
        make_store(path, "Nováková");
        make_store(other, "Jiná dílna");
    }
};

// Two windows on one store, each saving in turn, when a backup is put in its
// place: the one that finds the file gone first leaves the log to the other,
// which finds in it a save it did not write. It has the first one's word
// that those frames are of the same file: it copies them into that file and
// empties the log, so the next start finds the backup as it was put there.
TEST(StoreFile, TwoProgramsOnAReplacedStoreLeaveNoLogToTheFilePutThere) {
    const StoreAndBackup f;
    const fs::path &path = f.path, &other = f.other, &kept = f.kept;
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

// Two windows on one store; the one that saved last is killed and a backup
// is put in place of the file. A start is refused while the other is still
// on the old file; the shop closes that window, as the refusal says, and
// starts again: the killed window's saves are of the old file, which the
// ledger alone names at the path, so the closing window copies them into
// it, and the start finds the backup as it was put there.
TEST(StoreFile, AWindowLeftAloneOnAReplacedStoreTakesAKilledWindowsSavesIntoItsFile) {
    const StoreAndBackup f;
    const fs::path &path = f.path, &other = f.other, &kept = f.kept;
    Talk talk_2, talk_1;
    test::Child a2([&] {
        talk_2.child_side();
        Database db(path);
        Api page(db);
        if (page_answer(page, "save_customer", customer_named("A2")) != "ok") return std::string("(A2)");
        if (!talk_2.say() || !talk_2.wait_word()) return std::string("(no word)");
        db.close();
        return std::string();
    });
    talk_2.parent_side();
    ASSERT_TRUE(talk_2.heard());
    test::Child a1([&] {
        talk_1.child_side();
        Database db(path);
        Api page(db);
        if (page_answer(page, "save_customer", customer_named("A1")) != "ok") return std::string("(A1)");
        if (!talk_1.say() || !talk_1.wait_word()) return std::string("(no word)");
        raise(SIGKILL);
        return std::string("(alive)");
    });
    talk_1.parent_side();
    ASSERT_TRUE(talk_1.heard());
    talk_1.go_on();
    EXPECT_NE(a1.result().find("[process ended"), std::string::npos);
    fs::create_hard_link(path, kept);
    fs::rename(other, path);
    EXPECT_NE(start_failure(path).find(std::string(db::REPLACED)), std::string::npos);
    talk_2.go_on();
    EXPECT_EQ(a2.result(), "");
    EXPECT_EQ(store_line(path), "ok: Jiná dílna");
    EXPECT_EQ(store_line(kept), "ok: Nováková, A2, A1");
}

// The data folder copied whole (a file backup of the home folder, a move to
// another computer) with saves in the log, and put back at its path or
// started where it lies: the log came with its file and is read into it,
// as SQLite does; the copied note names files that are not these.
TEST(StoreFile, ALogThatCameWithItsFileIsReadIn) {
    enum class Copied { while_running, after_a_kill, after_the_close };
    struct Case {
        const char* name;
        Copied copied;
        bool at_its_path;
    };
    const std::vector<Case> cases{
        {"copied while the program ran, put back at its path", Copied::while_running, true},
        {"copied after a kill, put back at its path", Copied::after_a_kill, true},
        {"copied while the program ran, started where it lies", Copied::while_running, false},
        {"copied after a kill, started where it lies", Copied::after_a_kill, false},
        {"copied after the close, put back at its path", Copied::after_the_close, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path data = dir.path() / "data", copy = dir.path() / "kopie", path = data / "temdix.db";
        fs::create_directory(data);
        std::optional<Ledger> ledger(std::in_place, data / ".under-way");
        make_store(path, "Nováková");
        Talk talk;
        test::Child a([&] {
            talk.child_side();
            auto db = std::make_unique<Database>(path);
            Api page(*db);
            if (page_answer(page, "save_customer", customer_named("Dvořák")) != "ok") return std::string("(refused)");
            if (c.copied == Copied::after_the_close) db.reset();
            if (!talk.say() || !talk.wait_word()) return std::string("(no word)");
            if (c.copied == Copied::after_a_kill) raise(SIGKILL);
            return std::string();
        });
        talk.parent_side();
        ASSERT_TRUE(talk.heard());
        const auto take_copy = [&] { fs::copy(data, copy, fs::copy_options::recursive); };
        if (c.copied != Copied::after_a_kill) take_copy();
        talk.go_on();
        a.result();
        if (c.copied == Copied::after_a_kill) take_copy();
        if (c.at_its_path) {
            fs::remove_all(data);
            fs::rename(copy, data);
            EXPECT_EQ(store_line(path), "ok: Nováková, Dvořák");
        } else {
            ledger.emplace(copy / ".under-way");
            EXPECT_EQ(store_line(copy / "temdix.db"), "ok: Nováková, Dvořák");
            ledger.emplace(data / ".under-way");
            EXPECT_EQ(store_line(path), "ok: Nováková, Dvořák");
        }
        for (const fs::path& folder : {data, copy}) {
            if (!fs::exists(folder)) continue;
            for (const auto& entry : fs::directory_iterator(folder))
                EXPECT_EQ(entry.path().filename().string().find(".odlozeno-"), std::string::npos) << entry.path();
        }
    }
}

// A program killed with its saves in the log, and the disk mounted again
// under another device number (another disk mounted first, as at a boot
// whose disks come up in another order): the file is the one it had open,
// and the next start reads its log in.
TEST(StoreFile, AKilledProgramsLogIsReadInAfterTheDiskComesBackUnderAnotherNumber) {
    struct Case {
        const char* name;
        std::vector<std::string> make;
        bool subvolume;
    };
    const std::vector<Case> cases{
        {"btrfs", {"mkfs.btrfs", "-q"}, false},
        {"a btrfs subvolume", {"mkfs.btrfs", "-q"}, true},
        {"ext4", {"mkfs.ext4", "-q", "-F"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path image = dir.path() / "disk.img", first = dir.path() / "first.img";
        const fs::path disk = dir.path() / "disk", other_disk = dir.path() / "first";
        for (const fs::path& f : {disk, other_disk}) fs::create_directory(f);
        bool made = true;
        for (const fs::path& img : {image, first}) {
            std::ofstream(img).close();
            fs::resize_file(img, 128u << 20);
            std::vector<std::string> argv = c.make;
            argv.push_back(img.string());
            made = made && quietly(argv);
        }
        if (!made) GTEST_SKIP() << c.make[0] << " cannot make a file system here";
        test::Child child([&] {
            if (!test::own_mounts() || !quietly({"mount", "-o", "loop", image.string(), disk.string()}))
                return std::string("skip: no loop device or mount of its own is allowed here");
            const fs::path data = c.subvolume ? disk / "sub" : disk;
            if (c.subvolume && !quietly({"btrfs", "subvolume", "create", data.string()}))
                return std::string("skip: no btrfs subvolume can be made here");
            struct stat before {};
            stat(data.c_str(), &before);
            files::keep_ledger(data / ".under-way");
            const fs::path path = data / "temdix.db";
            make_store(path, "Nováková");
            test::Child a([&] {
                Database db(path);
                Api page(db);
                for (const char* name : {"Dvořák", "Svoboda", "Černá"})
                    if (page_answer(page, "save_customer", customer_named(name)) != "ok") return std::string("(refused)");
                raise(SIGKILL);
                return std::string("(alive)");
            });
            if (a.result().find("[process ended") == std::string::npos) return "A: " + a.result();
            files::keep_ledger({});
            if (!quietly({"umount", disk.string()})) return std::string("(no unmount)");
            // A loop device goes free a moment after the unmount: the other
            // disk is to take its number.
            const fs::path loop = "/sys/dev/block/" + std::to_string(major(before.st_dev)) + ":" +
                                  std::to_string(minor(before.st_dev)) + "/loop/backing_file";
            test::eventually([&] { return !fs::exists(loop); }, std::chrono::seconds(10));
            if (!quietly({"mount", "-o", "loop", first.string(), other_disk.string()}) ||
                !quietly({"mount", "-o", "loop", image.string(), disk.string()}))
                return std::string("(mounting again failed)");
            struct stat after {};
            stat(data.c_str(), &after);
            if (after.st_dev == before.st_dev) return std::string("skip: the disk came back under its number");
            files::keep_ledger(data / ".under-way");
            const std::string line = store_line(path);
            files::keep_ledger({});
            return line;
        });
        const std::string result = child.result();
        if (result.starts_with("skip: ")) GTEST_SKIP() << result.substr(6);
        EXPECT_EQ(result, "ok: Nováková, Dvořák, Svoboda, Černá");
    }
}

// Makes fcntl's F_GETLK fail in this process from now on, as on a file
// system that will not answer it; every other call goes through.
bool refuse_lock_looks() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fcntl, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_GETLK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOLCK),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// Lets the folder take new names but keep none from going (chattr +a), for
// as long as it lives, where the file system and the rights allow.
class AppendOnly {
public:
    explicit AppendOnly(const fs::path& dir) : dir_(dir) { on_ = quietly({"chattr", "+a", dir.string()}); }
    ~AppendOnly() {
        if (on_) quietly({"chattr", "-a", dir_.string()});
    }
    bool on() const { return on_; }

private:
    fs::path dir_;
    bool on_ = false;
};

// The ledger's store note of the program killed on path, replaced by one as
// the earlier version wrote it ("device inode seconds nanoseconds name"),
// naming the file at path by its inode and birth, with a device number the
// file system no longer has.
void note_as_the_earlier_version(const fs::path& path) {
    files::take_abandoned("store", [](std::string_view) { return true; });
    struct statx st {};
    ASSERT_EQ(statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &st), 0);
    const bool born = st.stx_mask & STATX_BTIME;
    const std::uint64_t device = makedev(st.stx_dev_major, st.stx_dev_minor) + (born ? 1 : 0);
    files::Note(std::string("store"), std::to_string(device) + " " + std::to_string(st.stx_ino) + " " +
                                         std::to_string(born ? st.stx_btime.tv_sec : 0) + " " +
                                         std::to_string(born ? st.stx_btime.tv_nsec : 0) + " " +
                                         fs::canonical(path).string())
        .leave_behind();
}

// A program killed (or a power cut) with its saves still in the log: the
// next start reads them into the store where the file is the one it had
// open, and sets the log and index aside, kept, where the file at the path
// is another, put there before the kill or after it, renamed over the old
// one or copied in after the old one was removed. So too where the program
// closed after its file was replaced without the system saying whether
// another program was on its log. A start that can neither set such a log
// aside nor decide on it is refused, and tries again later; a start of a
// copy of the folder beside it leaves it alone; a note as the earlier
// version wrote it is read.
TEST(StoreFile, AKilledProgramsLogGoesOnlyIntoTheFileItWasWrittenFor) {
    enum class Then { kept, replaced_after, replaced_before, copied_after };
    enum class Also { nothing, note_of_earlier_version, copy_started_beside, renames_refused, lock_looks_refused };
    struct Case {
        const char* name;
        Then then;
        Also also;
        std::string at_path;
    };
    const std::vector<Case> cases{
        {"killed, the file left in place", Then::kept, Also::nothing, "ok: Nováková, Dvořák"},
        {"killed, then a backup renamed over the file", Then::replaced_after, Also::nothing, "ok: Jiná dílna"},
        {"a backup renamed over the file, then killed", Then::replaced_before, Also::nothing, "ok: Jiná dílna"},
        {"killed, then the file removed and a backup copied in", Then::copied_after, Also::nothing,
         "ok: Jiná dílna"},
        {"killed, the earlier version's note, the file left in place", Then::kept, Also::note_of_earlier_version,
         "ok: Nováková, Dvořák"},
        {"killed, the earlier version's note, then a backup renamed over the file", Then::replaced_after,
         Also::note_of_earlier_version, "ok: Jiná dílna"},
        {"killed, then a copy of the folder started, its note naming a file gone from here", Then::kept,
         Also::copy_started_beside, "ok: Nováková, Dvořák"},
        {"a backup renamed over the file, the program closed unable to ask others' locks", Then::replaced_before,
         Also::lock_looks_refused, "ok: Jiná dílna"},
        // Last: skipped where no folder can be made append-only.
        {"killed, then a backup renamed over the file, the folder refusing renames", Then::replaced_after,
         Also::renames_refused, "ok: Jiná dílna"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        std::optional<Ledger> ledger(std::in_place, dir.path() / ".under-way");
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
            // SQLite asks the same at its own opening.
            if (c.also == Also::lock_looks_refused && !refuse_lock_looks()) return std::string("(no filter)");
            if (page_answer(page, "save_customer", customer_named("Dvořák")) != "ok") return std::string("(refused)");
            if (!talk.say() || !talk.wait_word()) return std::string("(no word)");
            if (c.also != Also::lock_looks_refused) raise(SIGKILL);
            return page_answer(page, "save_customer", customer_named("Svoboda"));
        });
        talk.parent_side();
        ASSERT_TRUE(talk.heard());
        ASSERT_TRUE(fs::file_size(path.string() + "-wal") > 32) << "the save is in the log";
        if (c.then == Then::replaced_before) put_backup();
        talk.go_on();
        if (c.also == Also::lock_looks_refused) EXPECT_EQ(a.result(), db::MOVED);
        else EXPECT_NE(a.result().find("[process ended"), std::string::npos);
        if (c.also == Also::note_of_earlier_version) note_as_the_earlier_version(path);
        if (c.then == Then::replaced_after || c.then == Then::copied_after) put_backup();
        if (c.also == Also::copy_started_beside) {
            // A copy taken while another file stood here: its ledger's note
            // names this path and that file.
            const fs::path copy = dir.path() / "kopie";
            fs::create_directory(copy);
            ledger.emplace(copy / ".under-way");
            files::Note("store", "2049 1 0 0 " + fs::canonical(path).string()).leave_behind();
            EXPECT_EQ(start_failure(copy / "temdix.db"), "opened");
            ledger.emplace(dir.path() / ".under-way");
        }
        if (c.also == Also::renames_refused) {
            const AppendOnly append_only(dir.path());
            if (!append_only.on()) GTEST_SKIP() << "chattr +a is not allowed here";
            const std::string file = fs::canonical(path).string();
            EXPECT_EQ(start_failure(path),
                      "Databázi " + file + " nelze otevřít: vedle ní zůstal záznam změn souboru, který tam stál "
                      "dřív, a program ho nemohl odložit stranou. Zavřete všechna okna programu, přesuňte soubory " +
                          file + "-wal a " + file + "-shm jinam a spusťte program znovu. | " +
                          std::string(db::FOREIGN_LOG_KEPT));
        }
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
