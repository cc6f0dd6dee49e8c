#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/core/files.hpp"
#include "support.hpp"

namespace temdix::test {
namespace {
namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

fs::perms mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

// Files may grow no larger than limit bytes while this lives: a write past
// it fails with EFBIG, as on a full disk, instead of ending the process.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit low{limit, saved_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &low);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }

  private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
};

// The process's umask is mask while this lives. The umask is the whole
// process's: only a case with no other thread may set it.
class Umask {
  public:
    explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
    ~Umask() { ::umask(saved_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

  private:
    mode_t saved_;
};

// Each case starts from a folder holding what was there before (nothing,
// an old file, a folder in the way) and ends with the name holding the new
// bytes whole or what it held, and never a temporary beside it.
TEST(WriteWhole, NameHoldsTheNewBytesOrTheOldOnesAndNoTemporaryStays) {
    const std::string big(1 << 20, 'n');
    const auto owner = fs::perms::owner_read | fs::perms::owner_write;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> before;
        std::function<void(const fs::path&)> write;
        bool written;
        fs::perms rights;
    } cases[] = {
        {"a new file", [](const fs::path&) {},
         [&](const fs::path& f) { files::write_whole(f, big); }, true, owner},
        {"replacing a shared file", [](const fs::path& f) {
             std::ofstream(f) << "old";
             fs::permissions(f, fs::perms::all);
         },
         [&](const fs::path& f) { files::write_whole(f, big); }, true, owner},
        // A document gets what the user's umask leaves of 0666, as any file
        // they save does.
        {"a file for everyone under umask 022", [](const fs::path&) {},
         [&](const fs::path& f) {
             const Umask mask(022);
             files::write_whole(f, big, files::Readers::Everyone);
         },
         true, owner | fs::perms::group_read | fs::perms::others_read},
        {"a file for everyone under umask 077", [](const fs::path&) {},
         [&](const fs::path& f) {
             const Umask mask(077);
             files::write_whole(f, big, files::Readers::Everyone);
         },
         true, owner},
        {"a file for everyone under umask 002", [](const fs::path&) {},
         [&](const fs::path& f) {
             const Umask mask(002);
             files::write_whole(f, big, files::Readers::Everyone);
         },
         true, owner | fs::perms::group_read | fs::perms::group_write | fs::perms::others_read},
        {"the disk full midway", [](const fs::path& f) { std::ofstream(f) << "old"; },
         [&](const fs::path& f) {
             const FileSizeLimit limit(64 * 1024);
             files::write_whole(f, big);
         },
         false, {}},
        {"a writer that stops before its commit", [](const fs::path& f) { std::ofstream(f) << "old"; },
         [&](const fs::path& f) {
             files::PendingFile file(f);
             file.write(big.substr(0, 1000));
             throw std::runtime_error("stopped");
         },
         false, {}},
        {"a folder in the way", [](const fs::path& f) {
             fs::create_directory(f);
             std::ofstream(f / "inside") << "old";
         },
         [&](const fs::path& f) { files::write_whole(f, big); }, false, {}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path target = dir.path() / "logo.png";
        c.before(target);
        const std::string old = fs::is_regular_file(target) ? read(target) : "";
        bool threw = false;
        try {
            c.write(target);
        } catch (const std::exception&) {
            threw = true;
        }
        EXPECT_EQ(threw, !c.written) << c.what;
        EXPECT_EQ(names(dir.path()), std::set<std::string>{"logo.png"}) << c.what;
        if (c.written) {
            EXPECT_EQ(read(target), big) << c.what;
            EXPECT_EQ(mode(target), c.rights) << c.what;
        } else {
            if (fs::is_regular_file(target)) EXPECT_EQ(read(target), old) << c.what;
            else EXPECT_EQ(read(target / "inside"), "old") << c.what;
        }
    }
}

// The key file's way: the first writer names the file, a later one leaves it.
TEST(WriteWhole, CommitNewNeverReplaces) {
    TempDir dir;
    const fs::path key = dir.path() / "protect.key";
    files::PendingFile first(key), second(key);
    first.write("first");
    second.write("second");
    EXPECT_TRUE(first.commit_new());
    EXPECT_FALSE(second.commit_new());
    EXPECT_EQ(read(key), "first");
    EXPECT_EQ(names(dir.path()), std::set<std::string>{"protect.key"});
}

// Writers of one name at once (page calls on their threads, or a second
// program) each write under a temporary of their own: a reader meets one
// whole content at any moment, and the last rename wins whole.
TEST(WriteWhole, WritersAtOnceEachLeaveAWholeFile) {
    TempDir dir;
    const fs::path target = dir.path() / "installation.json";
    constexpr int WRITERS = 4, ROUNDS = 20;
    std::vector<std::string> contents;
    for (int w = 0; w < WRITERS; ++w) contents.push_back(std::string(256 * 1024, static_cast<char>('a' + w)));
    files::write_whole(target, contents[0]);

    std::atomic<bool> done = false;
    std::atomic<int> torn = 0;
    std::thread reader([&] {
        while (!done) {
            const std::string seen = read(target);
            if (std::find(contents.begin(), contents.end(), seen) == contents.end()) ++torn;
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> failed = 0;
    for (int w = 0; w < WRITERS; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < ROUNDS; ++i) {
                try {
                    files::write_whole(target, contents[w]);
                } catch (const std::exception&) {
                    ++failed;
                }
            }
        });
    for (auto& t : writers) t.join();
    done = true;
    reader.join();

    EXPECT_EQ(failed, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_NE(std::find(contents.begin(), contents.end(), read(target)), contents.end());
    EXPECT_EQ(names(dir.path()), std::set<std::string>{"installation.json"});
}

// The sweep takes what a killed writer left under the names the program
// makes, in the folder and below it, and nothing else: not a name of the user's
// that looks alike, not a write or a work folder still alive, not what a link
// leads to.
TEST(RemoveAbandoned, TakesOnlyTheProgramsOwnLeftovers) {
    TempDir dir, elsewhere;
    const fs::path top = dir.path(), below = top / "3";
    fs::create_directories(below);
    std::ofstream(elsewhere.path() / ".logo.png.0123456789abcdef.part") << "x";
    fs::create_directory_symlink(elsewhere.path(), top / "link");
    struct Case {
        fs::path name;
        bool dir;   // a folder holding a file, else a file
        bool goes;
    };
    const Case cases[] = {
        {top / ".logo.png.0123456789abcdef.part", false, true},
        {top / ".temdix.db.0123456789abcdef.part-wal", false, true},  // a journal left alone
        {below / ".0123456789abcdef.jpg.fedcba9876543210.part", false, true},
        {top / ".cloud-backup.0123456789abcdef.work", true, true},
        {top / ".logo.png.part", false, false},
        {top / ".logo.png.0123456789ABCDEF.part", false, false},
        {top / ".logo.png.0123456789abcde.part", false, false},
        {top / "logo.png.0123456789abcdef.part", false, false},
        {top / ".0123456789abcdef.part", false, false},
        {top / ".cloud-backup.0123456789abcdef.work.old", true, false},
        {top / ".notes.0123456789abcdef.work", false, false},  // a file, not a folder
    };
    for (const Case& c : cases) {
        if (c.dir) {
            fs::create_directories(c.name);
            std::ofstream(c.name / "temdix.db") << "copy";
        } else {
            std::ofstream(c.name) << "x";
        }
    }
    const files::PendingFile writing(below / "0123456789abcdef.jpg");
    const files::WorkFolder working(top, "cloud-restore");
    EXPECT_EQ(mode(working.path()), fs::perms::owner_all);

    for (const fs::path& folder : {top, below}) files::remove_abandoned(folder);

    for (const Case& c : cases) EXPECT_EQ(fs::exists(c.name), !c.goes) << c.name;
    EXPECT_TRUE(fs::exists(writing.path()));
    EXPECT_TRUE(fs::is_directory(working.path()));
    EXPECT_EQ(names(elsewhere.path()), std::set<std::string>{".logo.png.0123456789abcdef.part"});
}

// Another program removes car folders while a walk goes through the photo
// tree: each removed folder is passed over, every other one still visited.
TEST(Walk, AFolderRemovedMidWalkIsPassedOverAndTheRestVisited) {
    TempDir dir;
    constexpr int CARS = 100;
    for (int car = 1; car <= CARS; ++car) {
        fs::create_directory(dir.path() / std::to_string(car));
        std::ofstream(dir.path() / std::to_string(car) / "0123456789abcdef.jpg") << "x";
    }
    LogCapture log;
    std::set<std::string> seen;
    files::walk(dir.path(), [&](const fs::path& entry, fs::file_type own) {
        if (own != fs::file_type::regular) return true;
        const std::string car = entry.parent_path().filename().string();
        if (seen.empty())
            for (int other = 2; other <= CARS; other += 2)
                if (std::to_string(other) != car) fs::remove_all(dir.path() / std::to_string(other));
        seen.insert(car);
        return false;
    });
    std::set<std::string> expected{*seen.begin()};
    for (int car = 1; car <= CARS; car += 2) expected.insert(std::to_string(car));
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(log.warnings(), std::vector<std::string>{});
}

// The ledger named as folder for one test; none again afterwards.
struct LedgerIn {
    explicit LedgerIn(const fs::path& folder) { files::keep_ledger(folder); }
    ~LedgerIn() { files::keep_ledger({}); }
};

// A program killed mid-write leaves its temporaries deep in folders that no
// start lists; the ledger names them, and the sweep of the ledger alone takes
// them with their journals. What no entry names stays (an older build's
// leftover is the once pass's), and so does everything an entry names that
// is no temporary of ours or is still written by a living program.
TEST(Ledger, TheSweepTakesWhatKilledWritesNotedAndNothingElse) {
    TempDir dir;
    const fs::path ledger = dir.path() / "ledger", deep = dir.path() / "photos" / "7";
    fs::create_directories(deep);
    const LedgerIn kept(ledger);

    Child killed([&] {
        std::vector<std::unique_ptr<files::PendingFile>> writes;
        for (const char* name : {"0123456789abcdef.jpg", "0123456789abcdef_t.jpg"}) {
            writes.push_back(std::make_unique<files::PendingFile>(deep / name));
            writes.back()->write("half");
        }
        std::ofstream(writes.back()->path().string() + "-journal") << "hot";
        ::kill(::getpid(), SIGKILL);
        return std::string();
    });
    ASSERT_NE(killed.result().find("status"), std::string::npos);

    const fs::path unnoted = deep / ".fedcba9876543210.jpg.0123456789abcdef.part";
    const fs::path user_file = dir.path() / "poznamky.txt";
    const fs::path look_alike = dir.path() / ".logo.png.0123456789abcdef.part";
    for (const fs::path& p : {unnoted, user_file, look_alike}) std::ofstream(p) << "x";
    const files::PendingFile living(deep / "aaaaaaaaaaaaaaaa.jpg");
    // Entries no program made: their text names anything.
    const auto forged = [&](const std::string& name, const std::string& text) {
        std::ofstream(ledger / name) << text;
    };
    forged("00000000000000a1.write", user_file.string() + "\n");
    forged("00000000000000a2.write", look_alike.filename().string() + "\n");  // not absolute
    forged("00000000000000a3.write", living.path().string() + "\n");
    forged("00000000000000a4.write", look_alike.string());  // no whole line
    ASSERT_EQ(names(deep).size(), 2u + 1 + 1 + 1);

    files::remove_abandoned_writes();

    EXPECT_EQ(names(deep), (std::set<std::string>{unnoted.filename().string(), living.path().filename().string()}));
    for (const fs::path& p : {user_file, look_alike}) EXPECT_TRUE(fs::exists(p)) << p;
    // Only the living write's own entry is left.
    ASSERT_EQ(names(ledger).size(), 1u);
    EXPECT_EQ(read(ledger / *names(ledger).begin()), fs::absolute(living.path()).string() + "\n");
}

// A killed backup's temporary and a killed cloud run's work folder on a disk
// that is away at the next start keep their entries, so that a start with
// the disk back removes them; an entry goes once what it names is gone from
// a folder that is there. The disk is away as an unmounted one is: the
// backup folder on it gone, or, where the backup folder is the disk's mount
// point, standing empty on the disk below. Each in a process of its own,
// whose mounts no other process sees.
TEST(Ledger, AnEntryWaitsWhileWhatItNamesCannotBeReached) {
    TempDir dir;
    const fs::path ledger = dir.path() / "ledger", disk = dir.path() / "usb", unplugged = dir.path() / "away";
    const fs::path stage = dir.path() / "stage", mount_point = dir.path() / "Zálohy";
    const struct {
        const char* way;
        fs::path backups;
        std::function<bool()> plug_in, unplug, plug_in_again;
    } ways[] = {
        {"its folder gone", disk / "Zálohy",
         [&] { return fs::create_directories(disk / "Zálohy"); },
         [&] { return fs::rename(disk, unplugged), true; },
         [&] { return fs::rename(unplugged, disk), true; }},
        {"its mount folder empty", mount_point,
         [&] {
             fs::create_directories(stage);
             fs::create_directories(mount_point);
             return own_mounts() && mount("tmpfs", stage.c_str(), "tmpfs", 0, "size=1m") == 0 &&
                    mount(stage.c_str(), mount_point.c_str(), nullptr, MS_BIND, nullptr) == 0;
         },
         [&] { return umount(mount_point.c_str()) == 0; },
         [&] { return mount(stage.c_str(), mount_point.c_str(), nullptr, MS_BIND, nullptr) == 0; }},
    };
    for (const auto& w : ways) {
        Child run([&] {
            if (!w.plug_in()) return std::string("skip");
            const LedgerIn kept(ledger);
            Child killed([&] {
                files::PendingFile copy(w.backups / "temdix-2025-03-07-083015.db");
                copy.write("a whole copy of the store, cut short");
                const files::WorkFolder work(w.backups, "cloud-backup");
                ::kill(::getpid(), SIGKILL);
                return std::string();
            });
            if (killed.result().find("status") == std::string::npos) return std::string("not killed");
            std::string out = std::to_string(names(w.backups).size()) + " names, " +
                              std::to_string(names(ledger).size()) + " entries; away: ";
            if (!w.unplug()) return out + "not unplugged";
            files::remove_abandoned_writes();
            out += std::to_string(names(ledger).size()) + " entries; back: ";
            if (!w.plug_in_again()) return out + "not plugged in again";
            files::remove_abandoned_writes();
            return out + std::to_string(names(w.backups).size()) + " names, " +
                   std::to_string(names(ledger).size()) + " entries";
        });
        const std::string result = run.result();
        if (result == "skip") {
            std::cout << "not tried here (no mount of its own): " << w.way << "\n";
            continue;
        }
        EXPECT_EQ(result, "2 names, 2 entries; away: 2 entries; back: 0 names, 0 entries") << w.way;
        fs::remove_all(ledger);
    }
}

// The ledger's reserve is made whole and no larger: starts at once each make
// it whole, and a later start takes what is over by the same names whoever
// runs it. An entry cut short by a kill goes; one that holds a killed
// program's note stays for its kind's sweep.
TEST(Ledger, TheReserveIsMadeWholeAndNoLarger) {
    TempDir dir;
    const fs::path ledger = dir.path() / "ledger";
    const LedgerIn kept(ledger);
    const auto spares = [&] {
        std::set<std::string> out;
        for (const std::string& name : names(ledger))
            if (name.ends_with(".spare")) out.insert(name);
        return out;
    };
    files::refill_reserve();
    const std::set<std::string> made = spares();
    ASSERT_FALSE(made.empty());
    const std::string empty = read(ledger / *made.begin());
    // Copies keep the mark that lets a copy-on-write disk overwrite them in place.
    const auto copy = [&](const std::string& name, const std::string& bytes) {
        fs::copy_file(ledger / *made.begin(), ledger / name);
        std::fstream(ledger / name, std::ios::in | std::ios::out | std::ios::binary) << bytes;
    };
    for (std::size_t i = 0; i < 3 * made.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%016zx.spare", i);
        copy(name, "");
    }
    copy("fffffffffffffff0.spare", "photo\n3/0123456789abcdef\n");
    std::ofstream(ledger / "fffffffffffffff1.spare") << empty.substr(0, 100);

    files::refill_reserve();
    std::set<std::string> left = spares();
    EXPECT_EQ(left.size(), made.size() + 1);
    EXPECT_TRUE(left.contains("fffffffffffffff0.spare"));
    EXPECT_FALSE(left.contains("fffffffffffffff1.spare"));
    EXPECT_EQ(left, spares()) << "a second start keeps the same";

    files::take_abandoned("photo", [](std::string_view) { return true; });
    files::refill_reserve();
    EXPECT_EQ(spares().size(), made.size());
}

// An entry has its line before it has its name: a start's sweep at any
// moment finds every entry whole, and never takes one a living program is
// still making for a killed one's.
TEST(Ledger, AnEntryIsWholeOnceItHasItsName) {
    TempDir dir;
    const fs::path ledger = dir.path() / "ledger";
    const LedgerIn kept(ledger);
    files::Note first(files::WRITE_NOTE, "/a");
    std::atomic<bool> done = false;
    std::atomic<int> seen = 0, empty = 0;
    std::thread sweep([&] {
        while (!done)
            for (const std::string& name : names(ledger))
                if (name.ends_with(".write")) {
                    std::ifstream in(ledger / name);
                    if (!in) continue;
                    ++seen;
                    if (in.peek() == std::ifstream::traits_type::eof()) ++empty;
                }
    });
    for (int i = 0; i < 5000 && empty == 0; ++i) files::Note note(files::WRITE_NOTE, "/tmp/.x.0123456789abcdef.part");
    done = true;
    sweep.join();
    EXPECT_GT(seen, 0);
    EXPECT_EQ(empty, 0);
}

}  // namespace
}  // namespace temdix::test
