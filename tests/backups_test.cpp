#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/backups/dailybackup.hpp"
#include "app/backups/leftovers.hpp"
#include "app/core/files.hpp"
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
    // Each write's temporary and ledger entry, the work folder and its copy.
    ASSERT_EQ(everything().size(), before.size() + 2 * targets.size() + 2);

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
}

TEST_F(BackupTest, OpeningTheFolderCanBeSwitchedOff) {
    setenv("TEMDIX_NO_OPEN", "1", 1);
    EXPECT_EQ(api.call("open_backup_folder", Json::array()), true);
    EXPECT_FALSE(fs::exists(dir.path() / "dokumenty"));
}

}  // namespace
}  // namespace temdix::test
