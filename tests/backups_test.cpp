#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/backups/dailybackup.hpp"
#include "app/backups/leftovers.hpp"
#include "app/core/files.hpp"
#include "app/core/rounds.hpp"
#include "app/shell/api.hpp"
#include "app/store/paths.hpp"
#include "app/photos/photos.hpp"
#include "support.hpp"

namespace temdix::test {
namespace {
namespace fs = std::filesystem;

// A store whose folders (backups, photos) all lie in the test's own folder.
class BackupTest : public StoreTest {
  protected:
    BackupTest() {
        setenv("TEMDIX_HOME", dir.path().c_str(), 1);
        unsetenv("TEMDIX_NAHLED");
        unsetenv("TEMDIX_NO_OPEN");
    }
    ~BackupTest() override {
        unsetenv("TEMDIX_HOME");
        unsetenv("TEMDIX_NO_OPEN");
    }

    fs::path backups() const { return dir.path() / "dokumenty" / u8"Zálohy"; }
    void touch(const std::string& name) {
        fs::create_directories(backups());
        std::ofstream(backups() / name) << "x";
    }
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(backups()))
            out.insert(e.path().filename().string());
        return out;
    }

    Api api{*db};
};

TEST_F(BackupTest, CopyIsNamedByTheTimeAndOpensWithTheSameData) {
    FixedClock at("2025-03-07T08:30:15");
    db->set_setting("supplier_name", "Autoservis Novák");
    ASSERT_FALSE(fs::exists(backups()));

    const Json made = api.backup_now();

    EXPECT_EQ(made, (Json{{"ok", true}, {"name", "temdix-2025-03-07-083015.db"}}));
    EXPECT_EQ(fs::status(backups() / "temdix-2025-03-07-083015.db").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    Database copy(backups() / "temdix-2025-03-07-083015.db");
    EXPECT_EQ(copy.get_setting("supplier_name"), "Autoservis Novák");
}

TEST_F(BackupTest, MirrorsTheCarPhotosBesideTheCopies) {
    const std::string stem = photos::new_stem();
    const fs::path car = photos::folder(7);
    std::ofstream(car / (stem + ".jpg")) << "jpeg";
    std::ofstream(car / (stem + "_t.jpg")) << "jpeg";

    api.backup_now();

    EXPECT_TRUE(fs::exists(backups() / u8"Fotky aut" / "7" / (stem + ".jpg")));
    EXPECT_TRUE(fs::exists(backups() / u8"Fotky aut" / "7" / (stem + "_t.jpg")));
    // Copies of the shop's pictures, as private as the store.
    const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    for (const fs::path& folder :
         {car, car.parent_path(), backups(), backups() / u8"Fotky aut", backups() / u8"Fotky aut" / "7"})
        EXPECT_EQ(mode(folder), fs::perms::owner_all) << folder;
    EXPECT_EQ(mode(backups() / u8"Fotky aut" / "7" / (stem + ".jpg")),
              fs::perms::owner_read | fs::perms::owner_write);
}

// 61 dated copies, one named by hand and one in capitals, beside things that
// are no backups: after one more backup the 60 greatest names stay.
TEST_F(BackupTest, KeepsTheSixtyNewestAndTouchesNothingElse) {
    FixedClock at("2025-03-07T08:30:15");
    for (int i = 0; i < 61; ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "temdix-2024-01-01-0000%02d.db", i);
        touch(name);
    }
    touch("temdix-kopie.db");
    touch("TEMDIX-2000-01-01-000000.db");
    touch("poznamky.txt");
    fs::create_directories(backups() / u8"Fotky aut" / "3");

    api.backup_now();

    const auto left = names();
    for (const char* gone : {"TEMDIX-2000-01-01-000000.db", "temdix-2024-01-01-000000.db",
                             "temdix-2024-01-01-000001.db", "temdix-2024-01-01-000002.db"})
        EXPECT_FALSE(left.contains(gone)) << gone;
    for (const char* kept :
         {"temdix-2024-01-01-000003.db", "temdix-2024-01-01-000060.db",
          "temdix-2025-03-07-083015.db", "temdix-kopie.db", "poznamky.txt", "Fotky aut"})
        EXPECT_TRUE(left.contains(kept)) << kept;
    EXPECT_EQ(left.size(), 60u + 2u);
}

TEST_F(BackupTest, DailyBackupOnlyWhenTodayHasNone) {
    struct Case {
        const char* existing;  // nullptr: an empty backup folder
        bool makes;
    };
    const Case cases[] = {
        {nullptr, true},
        {"temdix-2025-03-07-060000.db", false},  // an earlier one of today
        {"temdix-2025-03-06-235959.db", true},   // only yesterday's
        {"TEMDIX-2025-03-07-060000.db", true},   // today's prefix must match exactly
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.existing ? c.existing : "none");
        fs::remove_all(backups());
        if (c.existing) touch(c.existing);
        FixedClock at("2025-03-07T08:30:15");

        const Json answer = api.daily_backup();

        if (c.makes) {
            EXPECT_EQ(answer.value("name", ""), "temdix-2025-03-07-083015.db");
            EXPECT_TRUE(fs::exists(backups() / "temdix-2025-03-07-083015.db"));
        } else {
            EXPECT_EQ(answer, false);
            EXPECT_EQ(names(), std::set<std::string>{c.existing});
        }
    }
}

// The running program looks at the date every half minute; here the clock is
// moved from look to look instead.
class NewDayTest : public BackupTest {
  protected:
    // Moves the clock, looks, and answers the backups the look made.
    std::set<std::string> look_at(const char* iso_datetime) {
        clock::fix(clock::parse_iso_datetime(iso_datetime));
        const auto before = fs::is_directory(backups()) ? names() : std::set<std::string>{};
        watch.look();
        std::set<std::string> made;
        if (fs::is_directory(backups()))
            for (const auto& name : names())
                if (!before.contains(name)) made.insert(name);
        return made;
    }

    FixedClock restored_afterwards{"2025-03-07T00:00:00"};
    dailybackup::Watch watch{*db, api};
};

TEST_F(NewDayTest, TheDaysFirstBackupFollowsMidnightWhileTheProgramRuns) {
    struct Look {
        const char* at;
        const char* auto_backup;  // nullptr: as it was
        const char* made;         // nullptr: no backup
    };
    const Look looks[] = {
        {"2025-03-07T08:30:15", nullptr, "temdix-2025-03-07-083015.db"},  // the start
        {"2025-03-07T08:30:45", nullptr, nullptr},
        {"2025-03-07T23:59:59", nullptr, nullptr},
        {"2025-03-08T00:00:30", nullptr, "temdix-2025-03-08-000030.db"},  // past midnight
        {"2025-03-08T00:01:00", nullptr, nullptr},
        {"2025-03-09T00:00:10", "0", nullptr},  // off when the day began
        {"2025-03-09T09:00:00", "1", "temdix-2025-03-09-090000.db"},  // on again: that day's at once
        {"2025-03-09T09:00:30", nullptr, nullptr},
        {"2025-03-10T00:00:20", nullptr, "temdix-2025-03-10-000020.db"},
        {"2025-03-11T00:00:40", "", nullptr},  // anything but "1" is off
    };
    for (const Look& l : looks) {
        SCOPED_TRACE(l.at);
        if (l.auto_backup) db->set_setting("auto_backup", l.auto_backup);
        EXPECT_EQ(look_at(l.at), l.made ? std::set<std::string>{l.made} : std::set<std::string>{});
    }
}

// A start on a day that has its backup (one made by hand) makes none; a
// backup that fails is logged once and made at the next day's turn.
TEST_F(NewDayTest, ADayWithABackupGetsNoneAndAFailureIsTriedOnceADay) {
    touch("temdix-2025-03-07-060000.db");
    EXPECT_EQ(look_at("2025-03-07T08:30:15"), std::set<std::string>{});

    LogCapture log;
    // A file where the backup folder belongs: no backup can be made.
    fs::remove_all(backups());
    std::ofstream(backups()) << "taken";
    EXPECT_EQ(look_at("2025-03-08T00:00:30"), std::set<std::string>{});
    EXPECT_EQ(look_at("2025-03-08T00:01:00"), std::set<std::string>{});
    EXPECT_EQ(log.errors(), std::vector<std::string>{"Automatická záloha selhala"});
    fs::remove(backups());

    EXPECT_EQ(look_at("2025-03-09T00:00:30"), std::set<std::string>{"temdix-2025-03-09-000030.db"});
}

TEST_F(BackupTest, FailedCopyLeavesOlderBackupsAlone) {
    for (int i = 0; i < 60; ++i) touch("temdix-2024-01-01-0000" + std::to_string(10 + i) + ".db");
    // A folder in the way of the new file makes the copy fail.
    FixedClock at("2025-03-07T08:30:15");
    fs::create_directories(backups() / "temdix-2025-03-07-083015.db" / "x");

    EXPECT_ANY_THROW(api.backup_now());
    EXPECT_EQ(names().size(), 61u);
}

// The disk fills up halfway through the copy (a file-size limit in a child
// process stands in for it): nothing is left under a backup's name, nor
// beside it, so the day still counts as without a backup.
TEST_F(BackupTest, ACopyCutShortLeavesNothingBehind) {
    FixedClock at("2025-03-07T08:30:15");
    db->set_setting("notes", std::string(2 << 20, 'x'));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{256 << 10, 256 << 10};
        setrlimit(RLIMIT_FSIZE, &limit);
        bool failed = false;
        try {
            api.backup_now();
        } catch (const std::exception&) {
            failed = true;
        }
        _exit(failed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the copy did not fail";
    EXPECT_EQ(names(), std::set<std::string>{});

    EXPECT_EQ(api.daily_backup().value("name", ""), "temdix-2025-03-07-083015.db");
    EXPECT_EQ(Database(backups() / "temdix-2025-03-07-083015.db").get_setting("notes").size(), 2u << 20);
}

// A disk that takes its time over every write (a slow USB stick): while it
// lives, SQLite's writes to files under the folder wait that long each.
class SlowDisk {
  public:
    SlowDisk(const fs::path& folder, std::chrono::microseconds per_write) {
        under() = folder.string();
        delay() = per_write;
        real() = sqlite3_vfs_find(nullptr);
        static sqlite3_vfs slow;
        slow = *real();
        slow.zName = "slow-disk";
        slow.xOpen = &open;
        vfs_ = &slow;
        sqlite3_vfs_register(vfs_, 1);
    }
    ~SlowDisk() { sqlite3_vfs_unregister(vfs_); }
    SlowDisk(const SlowDisk&) = delete;
    SlowDisk& operator=(const SlowDisk&) = delete;

  private:
    static std::string& under() {
        static std::string s;
        return s;
    }
    static std::chrono::microseconds& delay() {
        static std::chrono::microseconds d;
        return d;
    }
    static sqlite3_vfs*& real() {
        static sqlite3_vfs* v;
        return v;
    }
    static const sqlite3_io_methods*& real_methods() {
        static const sqlite3_io_methods* m;
        return m;
    }
    // The file stays the real one; only its table of methods is ours, with
    // every entry but the write the real one.
    static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out) {
        const int rc = real()->xOpen(real(), name, file, flags, out);
        if (rc != SQLITE_OK || !file->pMethods || !name || !std::string_view(name).starts_with(under()))
            return rc;
        static sqlite3_io_methods slow;
        static std::once_flag once;
        std::call_once(once, [&] {
            real_methods() = file->pMethods;
            slow = *file->pMethods;
            slow.xWrite = &write;
        });
        if (file->pMethods == real_methods()) file->pMethods = &slow;
        return rc;
    }
    static int write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
        std::this_thread::sleep_for(delay());
        return real_methods()->xWrite(file, data, amount, offset);
    }

    sqlite3_vfs* vfs_ = nullptr;
};

// The close comes while the day's backup copies a large store to a slow disk,
// or the photos a new backup disk lacks: the backup ends within moments, as
// the close's other rounds do, and leaves nothing half made; the next backup
// makes it whole.
TEST_F(BackupTest, TheCloseEndsTheBackupAtEveryStep) {
    const struct Case {
        const char* what;
        bool slow_disk;
        int photos;
    } cases[] = {{"a large store to a slow disk", true, 0}, {"many photos the backup disk lacks", false, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(backups());
        fs::create_directories(backups());
        db->set_setting("notes", c.slow_disk ? std::string(12 << 20, 'x') : std::string());
        for (int i = 0; i < c.photos; ++i)
            std::ofstream(photos::folder(1 + i / 100) / (photos::new_stem() + ".jpg")) << "jpeg " << i;
        std::optional<SlowDisk> slow;
        if (c.slow_disk) slow.emplace(backups(), std::chrono::milliseconds(2));
        rounds::Rounds rounds;
        ASSERT_TRUE(rounds.start("daily_backup", [this] { api.backup_now(); }));
        if (c.slow_disk) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } else {
            ASSERT_TRUE(eventually([&] { return fs::exists(backups() / u8"Fotky aut"); }));
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(rounds.end(std::chrono::seconds(30)), std::vector<std::string>{});
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000) * SLOWER);
        slow.reset();
        // Nothing half made: no temporary in any folder the backup wrote.
        for (const auto& e : fs::recursive_directory_iterator(backups()))
            EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();

        const Json made = api.backup_now();
        Database copy(backups() / made["name"].get<std::string>());
        EXPECT_EQ(copy.get_setting("notes").size(), c.slow_disk ? 12u << 20 : 0u);
        std::size_t mirrored = 0;
        std::error_code ignore_missing;
        for (const auto& e : fs::recursive_directory_iterator(backups() / u8"Fotky aut", ignore_missing))
            mirrored += e.is_regular_file() && !e.path().filename().string().starts_with(".");
        EXPECT_EQ(mirrored, static_cast<std::size_t>(c.photos));
    }
}

// What a killed backup leaves (its temporary, its hot journal) goes at the
// next start; a copy still being written by another program stays, and no
// listing of backups ever takes a temporary for one.
TEST_F(BackupTest, LeftoversOfAKilledBackupGoAtTheNextStart) {
    touch("temdix-2025-03-06-120000.db");
    touch(".temdix-2025-03-07-083015.db.0123456789abcdef.part");
    touch(".temdix-2025-03-07-083015.db.0123456789abcdef.part-journal");
    touch(".temdix-2025-03-07-090000.db.fedcba9876543210.part-journal");
    touch(".poznamky");
    const files::PendingFile running(backups() / "temdix-2025-03-07-100000.db");
    const std::string held = running.path().filename().string();
    FixedClock at("2025-03-07T11:00:00");
    EXPECT_EQ(api.daily_backup().value("name", ""), "temdix-2025-03-07-110000.db");

    files::remove_abandoned(backups());

    EXPECT_EQ(names(), (std::set<std::string>{"temdix-2025-03-06-120000.db", "temdix-2025-03-07-110000.db",
                                              ".poznamky", held}));
}

// Whatever a killed program was writing, in each folder it writes whole
// files into, goes at the next start: the temporaries, and the work folder of
// a cloud backup with its plain copy of the store. The start finds them in
// the ledger, without a look into the photo folders or the backup folder: a
// temporary no entry names stays there (an older build's, which the first
// start put right once). What is not the program's, or is still being
// written by another program, stays.
TEST_F(BackupTest, TheNextStartRemovesWhatAKilledProgramWasWriting) {
    const test::LedgerOfTheDataFolder ledger;
    leftovers::remove();  // the once pass of this data folder, done
    const fs::path data = dir.path() / "data";
    const std::vector<fs::path> targets{
        data / "installation.json",
        data / "logo.png",
        data / "photos" / "3" / "0123456789abcdef.jpg",
        data / "modelphotos" / "skoda-octavia-2015.jpg",
        data / "feedback" / "4.jpg",
        data / "updates" / "temdix-0.2.run",
        dir.path() / "keys" / "protect.key",
        backups() / "temdix-2025-03-07-083015.db",
        backups() / u8"Fotky aut" / "3" / "0123456789abcdef.jpg",
    };
    for (const auto& t : targets) fs::create_directories(t.parent_path());
    const fs::path foreign = data / "webview" / ".cache.0123456789abcdef.part";
    fs::create_directories(foreign.parent_path());
    std::ofstream(foreign) << "the web engine's";
    for (const fs::path& unnoted : {data / "photos" / "3" / ".fedcba9876543210.jpg.0123456789abcdef.part",
                                    backups() / u8"Fotky aut" / "3" / ".fedcba9876543210.jpg.0123456789abcdef.part"})
        std::ofstream(unnoted) << "an older build's";
    const files::PendingFile running(data / "installation.json");
    const auto everything = [&] {
        std::set<fs::path> out;
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) out.insert(e.path());
        return out;
    };
    const auto before = everything();

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<std::unique_ptr<files::PendingFile>> writes;
        for (const auto& t : targets) {
            writes.push_back(std::make_unique<files::PendingFile>(t));
            writes.back()->write("half");
        }
        const files::WorkFolder work(data, "cloud-backup");
        std::ofstream(work.path() / "temdix.db") << "a plain copy of the store";
        ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    // Each write's temporary and ledger entry, the work folder with its copy
    // and its entry.
    ASSERT_EQ(everything().size(), before.size() + 2 * targets.size() + 3);

    leftovers::remove();
    EXPECT_EQ(everything(), before);
}

// What builds before the ledger left, temporaries in the photo folders, the
// backup folder and its mirror, goes at the first start of this build; later
// starts no longer look there.
TEST_F(BackupTest, WhatOlderBuildsLeftGoesOnceAtTheFirstStart) {
    const fs::path data = dir.path() / "data";
    const std::vector<fs::path> left{
        data / "photos" / "3" / ".0123456789abcdef.jpg.0123456789abcdef.part",
        data / "modelphotos" / ".skoda-octavia-2015.jpg.0123456789abcdef.part",
        backups() / ".temdix-2025-03-07-083015.db.0123456789abcdef.part-journal",
        backups() / u8"Fotky aut" / "3" / ".0123456789abcdef.jpg.0123456789abcdef.part",
    };
    const auto plant = [&] {
        for (const fs::path& p : left) {
            fs::create_directories(p.parent_path());
            std::ofstream(p) << "half";
        }
    };
    plant();
    leftovers::remove();
    for (const fs::path& p : left) EXPECT_FALSE(fs::exists(p)) << p;

    plant();
    leftovers::remove();
    for (const fs::path& p : left) EXPECT_TRUE(fs::exists(p)) << p;

    // What killed backups of any build left, noted or not, goes before the
    // next backup writes into its folder: the backup folder, and each
    // mirror folder that gets a copy.
    std::ofstream(photos::folder(3) / (photos::new_stem() + ".jpg")) << "jpeg";
    api.backup_now();
    EXPECT_TRUE(fs::exists(left[0]));
    EXPECT_TRUE(fs::exists(left[1]));
    EXPECT_FALSE(fs::exists(left[2]));
    EXPECT_FALSE(fs::exists(left[3]));
}

// A backup folder that cannot be read at the first start of this build has
// its part of the once pass at a later start that can read it. The first
// start in a process of its own that gives up passing over rights.
TEST_F(BackupTest, ABackupFolderThatCannotBeReadHasItsTurnLater) {
    const fs::path left = backups() / ".temdix-2025-03-07-083015.db.0123456789abcdef.part";
    fs::create_directories(backups());
    std::ofstream(left) << "half";
    fs::permissions(backups(), fs::perms::none);
    Child first([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        if (syscall(SYS_capget, &header, caps) != 0) return std::string("skip");
        for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) caps[0].effective &= ~(1u << cap);
        if (syscall(SYS_capset, &header, caps) != 0) return std::string("skip");
        leftovers::remove();
        return std::string("started");
    });
    const std::string result = first.result();
    fs::permissions(backups(), fs::perms::owner_all);
    if (result == "skip") GTEST_SKIP() << "the process may not give up its capabilities here";
    ASSERT_EQ(result, "started");
    ASSERT_TRUE(fs::exists(left));
    leftovers::remove();
    EXPECT_FALSE(fs::exists(left));
}

// A second program has made a temporary (a PDF in the documents folder, the
// logo, a backup) or a cloud run's work folder and not yet locked it.
// Neither the start, nor its first run's pass by names, nor the sweep of a
// PDF's folder or of the backup folder takes it: the ledger says that its
// write lives. Once that program is killed, the next start takes each one.
TEST_F(BackupTest, WhatAnotherProgramHasJustMadeIsLeftToIt) {
    const test::LedgerOfTheDataFolder ledger;
    const fs::path data = dir.path() / "data", documents = dir.path() / "dokumenty";
    const fs::path pdf = documents / ".faktura-2025-0001.pdf.0123456789abcdef.part";
    const fs::path logo = data / ".logo.png.0123456789abcdef.part";
    const fs::path work = data / ".cloud-backup.0123456789abcdef.work";
    const fs::path backup = backups() / ".temdix-2025-03-07-083015.db.0123456789abcdef.part";
    fs::create_directories(backups());
    fs::create_directories(data);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        // Each as a PendingFile or WorkFolder leaves it between its making
        // and its lock.
        const files::Note a(files::WRITE_NOTE, pdf.string()), b(files::WRITE_NOTE, logo.string()),
            c(files::WORK_NOTE, work.string()), d(files::WRITE_NOTE, backup.string());
        std::ofstream(pdf) << "%PDF-1.7";
        std::ofstream(logo) << "png";
        std::ofstream(backup) << "SQLite";
        fs::create_directory(work);
        (void)!::write(ready[1], "!", 1);
        ::pause();
        _exit(0);
    }
    char made = 0;
    ASSERT_EQ(::read(ready[0], &made, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);

    leftovers::remove();
    files::remove_abandoned(documents);
    api.backup_now();
    for (const fs::path& p : {pdf, logo, work, backup}) EXPECT_TRUE(fs::exists(p)) << p;

    ::kill(other, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    leftovers::remove();
    for (const fs::path& p : {pdf, logo, work, backup}) EXPECT_FALSE(fs::exists(p)) << p;
}

// A full data disk stops no write onto another disk: the backup is made, a
// backup killed there is still found at the next start (its note took an
// entry of the ledger's reserve), and once the reserve is taken a write still
// goes ahead, unnoted, as the log says. On tmpfs, and on btrfs, which copies
// even an overwrite in place to new room unless the file says otherwise
// (compressed or not), where the store on the full disk is read through its
// index in memory as well. In a process of its own, whose small data disk no
// other process sees.
TEST_F(BackupTest, AFullDataDiskStopsNoWriteOnAnotherDisk) {
    const fs::path image = dir.path() / "btrfs.img";
    const struct {
        const char* disk;
        std::function<bool(const fs::path& data)> mount;
        // An index an earlier run left, unmarked, with pages in it.
        bool index_left = false;
    } disks[] = {
        {"tmpfs", [](const fs::path& data) { return mount("tmpfs", data.c_str(), "tmpfs", 0, "size=2m") == 0; }},
        {"btrfs", [&](const fs::path& data) { return mount_btrfs(image, data); }},
        {"btrfs, compressed", [&](const fs::path& data) { return mount_btrfs(image, data, "compress=zstd"); }},
        {"btrfs, an index left", [&](const fs::path& data) { return mount_btrfs(image, data); }, true},
    };
    for (const auto& d : disks) {
        fs::remove_all(backups());
        Child child([&] {
            const fs::path data = paths::data_dir();
            if (!own_mounts() || !d.mount(data)) return std::string("skip");
            files::keep_ledger(paths::ledger_dir());
            if (d.index_left) files::write_whole(paths::database_path().string() + "-shm", std::string(32768, 'x'));
            Database store(paths::database_path());
            Api own(store);
            leftovers::remove();  // the start
            fill_disk(data);
            std::string out;

            FixedClock at("2025-03-07T08:30:15");
            out += own.backup_now().dump() + "\n";

            const pid_t killed = fork();
            if (killed == 0) {
                files::PendingFile copy(backups() / "temdix-2025-03-07-090000.db");
                copy.write("half");
                ::kill(::getpid(), SIGKILL);
            }
            waitpid(killed, nullptr, 0);
            out += std::to_string(names().size()) + " files, ";
            leftovers::remove();
            out += std::to_string(names().size()) + " after the next start\n";

            const LogCapture log;
            std::vector<std::unique_ptr<files::PendingFile>> writes;
            while (log.warnings().empty() && writes.size() < 100)
                writes.push_back(
                    std::make_unique<files::PendingFile>(backups() / ("kopie-" + std::to_string(writes.size()))));
            const bool made = fs::exists(writes.back()->path());
            out += !log.warnings().empty() && made ? "one more went ahead unnoted" : "no write went unnoted";
            return out;
        });
        const std::string result = child.result();
        if (result == "skip") {
            std::cout << "not tried here (no mount of its own, or no btrfs on a loop device): " << d.disk << "\n";
            continue;
        }
        EXPECT_EQ(result, R"({"ok":true,"name":"temdix-2025-03-07-083015.db"})"
                          "\n2 files, 1 after the next start\none more went ahead unnoted")
            << d.disk;
    }
}

TEST_F(BackupTest, OpeningTheFolderCanBeSwitchedOff) {
    setenv("TEMDIX_NO_OPEN", "1", 1);
    EXPECT_EQ(api.call("open_backup_folder", Json::array()), true);
    EXPECT_FALSE(fs::exists(dir.path() / "dokumenty"));
}

}  // namespace
}  // namespace temdix::test
