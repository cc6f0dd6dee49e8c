/*
 * Checks the logger set up by log::configure. Records are appended after a file's earlier content,
 * and each line starts with a millisecond time stamp and a level. Line breaks inside a message
 * become spaces, and an exception adds a second line with its type and text. Lines from many
 * threads stay whole, the record of log::last stays last while threads keep logging, and the file
 * ends up readable and writable by its owner only.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "app/core/errors.hpp"
#include "app/core/log.hpp"
#include "support.hpp"

namespace temdix {
namespace {

// A file that cannot be opened gives an empty vector, because the first getline already fails.
std::vector<std::string> lines_of(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(Log, LineFormatExceptionsAndAppending) {
    test::TempDir dir;
    const auto file = dir.path() / "temdix.log";
    { std::ofstream(file) << "earlier line\n"; }
    log::configure(file);
    log::info("Start");
    // CR and LF each become one space, hence the double space expected below, so no message can
    // begin a line of its own.
    log::warning("Pozor\r\nna řádky");
    // Adds a line with no time stamp: the namespaced type, a colon, and the exception's text with
    // its newline flattened to a space.
    log::error("Automatická záloha selhala", ValueError("Disk je plný.\nDruhý řádek"));
    std::vector<std::thread> threads;
    // 8 threads of 50 records give 400 lines; with the earlier line, three records and the
    // exception line that makes 405.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 50; ++i) log::info("vlákno");
        });
    for (auto& th : threads) th.join();

    const auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 5u + 400u);
    EXPECT_EQ(lines[0], "earlier line");
    const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} )");
    EXPECT_TRUE(std::regex_search(lines[1], stamp)) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(" INFO Start")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with(" WARNING Pozor  na řádky")) << lines[2];
    EXPECT_TRUE(lines[3].ends_with(" ERROR Automatická záloha selhala")) << lines[3];
    EXPECT_EQ(lines[4], "temdix::ValueError: Disk je plný. Druhý řádek");
    for (std::size_t i = 5; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_search(lines[i], stamp) && lines[i].ends_with(" INFO vlákno"));

    // The end's record stays the file's last, whatever a thread says after it.
    log::last("Temdix skončil.");
    log::error("Volání „home“ selhalo");
    const auto ended = lines_of(file);
    ASSERT_EQ(ended.size(), lines.size() + 1);
    EXPECT_TRUE(ended.back().ends_with(" INFO Temdix skončil.")) << ended.back();
}

// Threads still logging while the end's record is written: what they said
// before it stands before it in the file, what they say after goes elsewhere.
TEST(Log, TheEndsRecordStaysLastWhileThreadsLog) {
    test::TempDir dir;
    for (int run = 0; run < 40; ++run) {
        SCOPED_TRACE(run);
        const auto file = dir.path() / ("run" + std::to_string(run) + ".log");
        log::configure(file);
        std::atomic<bool> stop = false;
        std::atomic<int> started = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                ++started;
                while (!stop) log::info("vlákno");
            });
        while (started < 4) std::this_thread::yield();
        // Each thread counted itself in before its loop, and stop is set only after log::last, so
        // writers keep running past the end's record.
        log::last("Temdix skončil.");
        stop = true;
        for (auto& th : threads) th.join();
        const auto lines = lines_of(file);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().ends_with(" INFO Temdix skončil.")) << lines.back();
    }
}

TEST(Log, FileIsItsOwnersAloneWhetherNewOrInherited) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    const auto inherited = dir.path() / "old.log";
    { std::ofstream(inherited) << "earlier line\n"; }
    // The inherited file starts readable by group and others; after one record, both files must be
    // owner read and write and nothing else.
    fs::permissions(inherited, fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read | fs::perms::others_read);
    for (const auto& file : {dir.path() / "temdix.log", inherited}) {
        log::configure(file);
        log::info("Start");
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << file;
    }
    EXPECT_EQ(lines_of(inherited).front(), "earlier line");
}

}  // namespace
}  // namespace temdix
