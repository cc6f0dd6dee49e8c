#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "app/backups/leftovers.hpp"
#include "app/photos/modelphoto.hpp"
#include "app/shell/api.hpp"
#include "app/store/db.hpp"
#include "app/store/paths.hpp"
#include "support.hpp"

namespace temdix {
namespace {

// Sets or clears environment variables for one test and puts them back.
class Env {
public:
    void set(const char* name, const char* value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~Env() {
        for (const auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Paths, PreviewNeedsExactlyOne) {
    Env env;
    for (const char* v : {"true", "yes", " 1", "0", ""}) {
        env.set("TEMDIX_NAHLED", v);
        EXPECT_FALSE(paths::is_preview()) << v;
    }
    env.set("TEMDIX_NAHLED", "1");
    EXPECT_TRUE(paths::is_preview());
}

TEST(Paths, LocationsByMode) {
    test::TempDir dir;
    const auto root = dir.path();
    Env env;
    env.set("APPDATA", (root / "roaming").c_str());
    env.set("LOCALAPPDATA", (root / "local").c_str());
    env.set("HOME", (root / "home").c_str());
    env.set("XDG_DATA_HOME", (root / "xdg").c_str());
    env.set("XDG_CONFIG_HOME", (root / "config").c_str());

    // A home folder replaces everything, in preview mode too.
    env.set("TEMDIX_HOME", (root / "h").c_str());
    env.set("TEMDIX_NAHLED", "1");
    EXPECT_EQ(paths::data_dir(), root / "h" / "data");
    EXPECT_EQ(paths::output_dir(), root / "h" / "dokumenty");
    EXPECT_EQ(paths::backup_dir(), root / "h" / "dokumenty" / u8"Zálohy");
    EXPECT_TRUE(std::filesystem::is_directory(root / "h" / "dokumenty" / u8"Zálohy"));

    // Preview without a home folder: its own folder under LOCALAPPDATA.
    env.set("TEMDIX_HOME", "");
    EXPECT_EQ(paths::data_dir(), root / "local" / "Temdix-nahled" / "data");

    // Normal mode: the roaming folder and the Documents folder.
    env.set("TEMDIX_NAHLED", nullptr);
    EXPECT_EQ(paths::data_dir(), root / "roaming" / "Temdix");
    const auto db = paths::database_path();
    EXPECT_EQ(db, root / "roaming" / "Temdix" / "temdix.db");
    EXPECT_FALSE(std::filesystem::exists(db));

    // Without APPDATA the desktop's data folder stands in.
    env.set("APPDATA", nullptr);
    EXPECT_EQ(paths::data_dir(), root / "xdg" / "Temdix");

    // The data folder comes back when removed while running.
    std::filesystem::remove_all(root / "xdg" / "Temdix");
    paths::database_path();
    EXPECT_TRUE(std::filesystem::is_directory(root / "xdg" / "Temdix"));

    // Every data folder made here is its owner's alone.
    for (const auto& made : {root / "h" / "data", root / "local" / "Temdix-nahled" / "data",
                             root / "roaming" / "Temdix", root / "xdg" / "Temdix"})
        EXPECT_EQ(std::filesystem::status(made).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all)
            << made;
}

// A window whose picture is a small grey square.
class GreyWindow : public test::NullWindow {
public:
    platform::Frame capture_frame() override { return {4, 4, 16, std::string(64, '\x80')}; }
};

// An installation an older build left readable to others, its backup folder
// a folder of its own or a link to the root of a disk the shop shares (its
// folder of family photos beside the program's): after the first start
// every folder and file in the data folder, with those this build then
// writes there itself, and the backups and mirrored photos the program
// wrote are the owner's alone, and so is the backup
// folder where it is the program's own; the shop's own files there, the
// disk's root, what a link points to and the documents keep their rights. A
// later start looks no more: what became readable since stays so.
TEST(Paths, WhatTheProgramWroteBecomesPrivateOnceAndNothingElse) {
    namespace fs = std::filesystem;
    const fs::perms shared = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read;
    const fs::perms open_folder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;
    const fs::perms owner_file = fs::perms::owner_read | fs::perms::owner_write;
    const auto loose_file = [](const fs::path& p, fs::perms mode) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
        fs::permissions(p, mode);
    };
    const auto own_mode = [](const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; };
    for (const bool on_a_shared_disk : {false, true}) {
        SCOPED_TRACE(on_a_shared_disk ? "a link to a shared disk" : "a folder of its own");
        test::TempDir dir;
        Env env;
        env.set("TEMDIX_HOME", dir.path().c_str());
        env.set("TEMDIX_NAHLED", nullptr);
        if (on_a_shared_disk) {
            fs::create_directories(dir.path() / "usb");
            fs::create_directories(dir.path() / "dokumenty");
            fs::create_directory_symlink(dir.path() / "usb", dir.path() / "dokumenty" / u8"Zálohy");
        }
        const fs::path data = paths::data_dir(), backups = paths::backup_dir();
        const fs::path outside = dir.path() / "elsewhere.txt", pdf = paths::output_dir() / "faktura.pdf";
        const fs::path mirror = backups / u8"Fotky aut";
        loose_file(data / "temdix.db", shared);
        loose_file(data / "photos" / "7" / "aaaaaaaaaaaaaaaa.jpg", shared);
        loose_file(data / "updates" / "setup.bin", fs::perms::owner_all | fs::perms::group_exec |
                                                       fs::perms::others_exec);
        loose_file(backups / "temdix-2024-01-01-000000.db", shared);
        loose_file(mirror / "7" / "aaaaaaaaaaaaaaaa.jpg", shared);
        loose_file(mirror / "7" / "aaaaaaaaaaaaaaaa_t.jpg", shared);
        loose_file(outside, shared);
        loose_file(pdf, shared);
        fs::create_symlink(outside, data / "link.txt");
        // The shop's own, beside the program's.
        const std::vector<fs::path> foreign_files{backups / "Rodina" / "dovolena.jpg", backups / "temdix-kopie.db",
                                                  backups / "poznamky.txt", mirror / "7" / "poznamky.txt",
                                                  mirror / "Rodina" / "aaaaaaaaaaaaaaaa.jpg"};
        for (const fs::path& p : foreign_files) loose_file(p, shared);
        for (const fs::path& folder : {data, data / "photos", data / "photos" / "7", backups, mirror, mirror / "7",
                                       backups / "Rodina", mirror / "Rodina"})
            fs::permissions(folder, open_folder);

        leftovers::remove();
        // And what this build itself then writes there: the model photos'
        // folder, the look's preview, the test print and a feedback message's
        // picture.
        {
            env.set("TEMDIX_NO_OPEN", "1");
            fs::create_directories(dir.path() / "store");
            Database store(dir.path() / "store" / "temdix.db");
            Api api(store);
            modelphoto::cached("Škoda", "Octavia", 2010);
            api.style_preview("invoice", nullptr);
            api.print_sample("invoice", nullptr);
            GreyWindow window;
            api._attach_window(&window);
            ASSERT_EQ(api.capture_screen()["ok"], true);
            ASSERT_TRUE(api.send_feedback("bug", "Nejde tisk.", "", "", true));
            api._end_calls(std::chrono::seconds(5));
        }
        for (const char* made : {"modelphotos", "vzhled-nahled-invoice.pdf", "zkusebni-doklad-invoice.pdf",
                                 "feedback/1.jpg"})
            EXPECT_TRUE(fs::exists(data / made)) << made;

        EXPECT_EQ(own_mode(data), fs::perms::owner_all);
        for (const auto& entry : fs::recursive_directory_iterator(data)) {
            if (entry.is_symlink()) continue;
            const fs::perms owner = entry.path().filename() == "setup.bin" || entry.is_directory()
                                        ? fs::perms::owner_all
                                        : owner_file;
            EXPECT_EQ(own_mode(entry.path()), owner) << entry.path();
        }
        EXPECT_EQ(fs::status(backups).permissions() & fs::perms::all,
                  on_a_shared_disk ? open_folder : fs::perms::owner_all);
        for (const fs::path& folder : {mirror, mirror / "7"}) EXPECT_EQ(own_mode(folder), fs::perms::owner_all) << folder;
        for (const fs::path& file : {backups / "temdix-2024-01-01-000000.db", mirror / "7" / "aaaaaaaaaaaaaaaa.jpg",
                                     mirror / "7" / "aaaaaaaaaaaaaaaa_t.jpg"})
            EXPECT_EQ(own_mode(file), owner_file) << file;
        for (const fs::path& p : foreign_files) EXPECT_EQ(own_mode(p), shared) << p;
        for (const fs::path& folder : {backups / "Rodina", mirror / "Rodina"})
            EXPECT_EQ(own_mode(folder), open_folder) << folder;
        EXPECT_EQ(own_mode(outside), shared);
        EXPECT_EQ(own_mode(pdf), shared);

        fs::permissions(data / "photos" / "7" / "aaaaaaaaaaaaaaaa.jpg", shared);
        fs::permissions(backups / "temdix-2024-01-01-000000.db", shared);
        leftovers::remove();
        EXPECT_EQ(own_mode(data / "photos" / "7" / "aaaaaaaaaaaaaaaa.jpg"), shared);
        EXPECT_EQ(own_mode(backups / "temdix-2024-01-01-000000.db"), shared);
    }
}

TEST(Paths, FolderThatCannotBeCreatedFails) {
    test::TempDir dir;
    Env env;
    { std::ofstream(dir.path() / "file") << "x"; }
    env.set("TEMDIX_HOME", (dir.path() / "file").c_str());
    EXPECT_THROW(paths::data_dir(), std::filesystem::filesystem_error);
}

// The build before made its model photos', feedback and web view's folders
// and its sample PDFs readable to others after its own first start had made
// the data folder private: the next start makes those names private, once,
// and walks no folder for it.
TEST(Paths, WhatTheBuildBeforeMadeReadableAfterItsFirstStartBecomesPrivate) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    Env env;
    env.set("TEMDIX_HOME", dir.path().c_str());
    env.set("TEMDIX_NAHLED", nullptr);
    const fs::path data = paths::data_dir();
    for (const char* marker : {".tidied-data", ".tidied-backups", ".tidied-work"}) std::ofstream(data / marker).close();
    const fs::perms open_folder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;
    const fs::perms shared = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read;
    const std::vector<fs::path> folders{data / "modelphotos", data / "feedback", data / "webview"};
    const std::vector<fs::path> pdfs{data / "zkusebni-doklad-invoice.pdf", data / "vzhled-nahled-quote.pdf"};
    const fs::path photos = data / "photos" / "7";
    for (const fs::path& folder : folders) fs::create_directories(folder);
    fs::create_directories(photos);
    for (const fs::path& folder : folders) fs::permissions(folder, open_folder);
    fs::permissions(photos, open_folder);
    for (const fs::path& pdf : pdfs) {
        std::ofstream(pdf) << "%PDF";
        fs::permissions(pdf, shared);
    }
    const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };

    leftovers::remove();

    for (const fs::path& folder : folders) EXPECT_EQ(mode(folder), fs::perms::owner_all) << folder;
    for (const fs::path& pdf : pdfs) EXPECT_EQ(mode(pdf), fs::perms::owner_read | fs::perms::owner_write) << pdf;
    EXPECT_EQ(mode(photos), open_folder);
    fs::permissions(folders.front(), open_folder);
    leftovers::remove();
    EXPECT_EQ(mode(folders.front()), open_folder);
}

}  // namespace
}  // namespace temdix
