#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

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

TEST(Paths, FolderThatCannotBeCreatedFails) {
    test::TempDir dir;
    Env env;
    { std::ofstream(dir.path() / "file") << "x"; }
    env.set("TEMDIX_HOME", (dir.path() / "file").c_str());
    EXPECT_THROW(paths::data_dir(), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace temdix
