#include "support.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <cstdlib>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <latch>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "app/core/config.hpp"
#include "app/core/files.hpp"
#include "app/core/log.hpp"
#include "app/store/paths.hpp"

namespace temdix::test {
namespace {

// Like temdix-bridge, the test binary takes the service overrides of its
// environment before any test runs.
[[maybe_unused]] const bool environment_read = (config::read_environment(), true);

}  // namespace

TempDir::TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("temdix-test-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

FixedClock::FixedClock(std::string_view iso_datetime) {
    auto t = clock::parse_iso_datetime(iso_datetime);
    if (!t) throw std::invalid_argument("bad test time");
    clock::fix(*t);
}

FixedClock::~FixedClock() { clock::fix(std::nullopt); }

Xvfb::Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"Xvfb",    "-displayfd", "3",         "-screen",
                                  "0",       "1600x1000x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* no_env[] = {nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), no_env) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    char c;
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

LogCapture::LogCapture() { log::configure(dir_.path() / "temdix.log"); }

namespace {

std::vector<std::string> records(const std::filesystem::path& log, std::string_view mark) {
    std::ifstream in(log);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
        if (const auto at = l.find(mark); at != std::string::npos) out.push_back(l.substr(at + mark.size()));
    return out;
}

}  // namespace

std::vector<std::string> LogCapture::warnings() const {
    return records(dir_.path() / "temdix.log", " WARNING ");
}

std::vector<std::string> LogCapture::errors() const {
    return records(dir_.path() / "temdix.log", " ERROR ");
}

void use_scratch_folders(const std::filesystem::path& dir) {
    for (const char* v : {"APPDATA", "LOCALAPPDATA", "HOME", "XDG_DATA_HOME"}) setenv(v, dir.c_str(), 1);
}

StoreTest::StoreTest() : db(std::make_unique<Database>(dir.path() / "temdix.db")) {}

pid_t start_bridge(const std::filesystem::path& home, const std::filesystem::path& input,
                   const std::filesystem::path& output, const std::vector<std::string>& options,
                   bool preview) {
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("TEMDIX_HOME", home.c_str(), 1);
        if (preview)
            setenv("TEMDIX_NAHLED", "1", 1);
        else
            unsetenv("TEMDIX_NAHLED");
        if (!freopen(input.c_str(), "r", stdin) || !freopen(output.c_str(), "w", stdout))
            _exit(127);
        std::vector<std::string> args{TEMDIX_BRIDGE};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

std::vector<std::string> run_bridge(const std::filesystem::path& home,
                                    const std::vector<std::string>& lines,
                                    const std::vector<std::string>& options, bool preview) {
    const auto in_path = home / "bridge-in.txt";
    const auto out_path = home / "bridge-out.txt";
    {
        std::ofstream in(in_path);
        for (const auto& l : lines) in << l << "\n";
    }
    const pid_t pid = start_bridge(home, in_path, out_path, options, preview);
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream out(out_path);
    std::vector<std::string> result;
    for (std::string l; std::getline(out, l);) result.push_back(l);
    return result;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string run_program(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[0] << " failed";
    return text;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        setenv(name_, old_->c_str(), 1);
    else
        unsetenv(name_);
}

void at_once(const std::function<Json()>& a, const std::function<Json()>& b, Json& ra, Json& rb) {
    const auto guarded = [](const std::function<Json()>& call) {
        try {
            return call();
        } catch (const std::exception& e) {
            return Json{{"failed", e.what()}};
        }
    };
    std::latch start(2);
    std::thread other([&] {
        start.arrive_and_wait();
        rb = guarded(b);
    });
    start.arrive_and_wait();
    ra = guarded(a);
    other.join();
}

Child::Child(const std::function<std::string()>& body) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
        close(out[0]);
        std::string answer;
        try {
            answer = body();
        } catch (const std::exception& e) {
            answer = std::string("threw: ") + e.what();
        }
        for (std::size_t at = 0; at < answer.size();) {
            const ssize_t n = write(out[1], answer.data() + at, answer.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        // Nothing of the test's own (its fixtures, its report) may run twice.
        _exit(0);
    }
    close(out[1]);
    if (pid_ < 0) {
        close(out[0]);
        throw std::runtime_error("fork failed");
    }
    from_ = out[0];
}

std::string Child::result() {
    if (result_) return *result_;
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(from_, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(from_);
    int status = 0;
    waitpid(pid_, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        text += "[process ended with status " + std::to_string(status) + "]";
    result_ = text;
    return text;
}

Child::~Child() { result(); }

bool own_mounts() {
    if (unshare(CLONE_NEWNS) != 0) {
        const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    return mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool mount_btrfs(const std::filesystem::path& image, const std::filesystem::path& at, const std::string& options) {
    // Run without a shell, their output dropped.
    const auto quietly = [](std::vector<std::string> argv) {
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t dropped;
        posix_spawn_file_actions_init(&dropped);
        posix_spawn_file_actions_addopen(&dropped, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&dropped, 1, 2);
        pid_t pid = -1;
        const bool started = posix_spawnp(&pid, args[0], &dropped, nullptr, args.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&dropped);
        int status = 0;
        return started && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    std::ofstream(image).close();
    std::filesystem::resize_file(image, 128u << 20);
    return quietly({"mkfs.btrfs", "-q", "-f", image.string()}) &&
           quietly({"mount", "-o", options.empty() ? "loop" : "loop," + options, image.string(), at.string()});
}

void fill_disk(const std::filesystem::path& dir) {
    const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string chunk(65536, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
}

LedgerOfTheDataFolder::LedgerOfTheDataFolder() { files::keep_ledger(paths::ledger_dir()); }

LedgerOfTheDataFolder::~LedgerOfTheDataFolder() { files::keep_ledger({}); }

}  // namespace temdix::test
