// Starting programs: argument vector, no inherited descriptors, a session of
// their own, reaped when they end.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/spawn.hpp"
#include "support.hpp"

namespace temdix {
namespace {

namespace fs = std::filesystem;

using test::eventually;

TEST(SpawnDetached, ArgumentsArriveAsTheyAre) {
    test::TempDir dir;
    // A name a shell would split and expand; here it is one argument.
    const fs::path odd = dir.path() / "a b; $(echo x) *";
    platform::spawn_detached({"touch", odd.string()});
    EXPECT_TRUE(eventually([&] { return fs::exists(odd); }));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(SpawnDetached, OwnSessionNoDescriptorsOfOursAndNoZombie) {
    int leak[2];
    ASSERT_EQ(pipe(leak), 0);
    const pid_t pid = platform::spawn_detached({"/bin/sleep", "30"});
    close(leak[0]);
    close(leak[1]);
    const fs::path proc = "/proc/" + std::to_string(pid);
    ASSERT_TRUE(eventually([&] {
        std::ifstream cmd(proc / "cmdline");
        std::string text;
        std::getline(cmd, text);
        return text.starts_with("/bin/sleep");
    }));
    // The program may open files of its own for a moment while it starts, and
    // one it closes between the listing and the reading of its link is gone:
    // such a look counts as not yet.
    auto only_null = [&] {
        std::set<std::string> fds;
        std::error_code ec;
        for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) {
            if (fs::read_symlink(it->path(), ec) != "/dev/null") return false;
            fds.insert(it->path().filename().string());
        }
        return !ec && fds == std::set<std::string>{"0", "1", "2"};
    };
    EXPECT_TRUE(eventually(only_null));
    EXPECT_EQ(getsid(pid), pid);

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return !fs::exists(proc); })) << "not reaped";
}

TEST(SpawnDetached, AMissingProgramFailsWithTheReason) {
    try {
        platform::spawn_detached({"/no/such/program", "x"});
        ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Program /no/such/program se nepodařilo spustit: "))
            << e.what();
    }
}

}  // namespace
}  // namespace temdix
