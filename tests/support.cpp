/*
 * Test fixtures and helpers for temdix: scoped objects that change process-wide state in their
 * constructor and put it back in their destructor (temporary folder, fixed clock, environment
 * variable, log file, ledger), and helpers that fork or spawn other programs (Xvfb, the bridge in
 * batch or live mode, any program, a forked function) and wait for them. The mount helpers are
 * Linux-specific, built on namespaces and btrfs loop images. LiveBridge keeps the bridge running
 * and exchanges one JSON line per call over two pipes. Signer holds an Ed25519 key for signing
 * test messages.
 */
#include "support.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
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

#include "app/core/codec.hpp"
#include "app/core/config.hpp"
#include "app/core/files.hpp"
#include "app/core/json_text.hpp"
#include "app/core/log.hpp"
#include "app/store/paths.hpp"

namespace temdix::test {
namespace {

// Like temdix-bridge, the test binary takes the service overrides of its
// environment before any test runs.
[[maybe_unused]] const bool environment_read = (config::read_environment(), true);

}  // namespace

// The process id and a random_device number go into the name, so parallel test processes and
// several TempDirs in one process each get a separate folder; create_directories throws if the
// folder cannot be made.
TempDir::TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("temdix-test-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

// The error_code overload keeps the destructor from throwing; a folder that cannot be removed is
// left behind.
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// The text is parsed before anything is fixed, so an unparsable time throws and leaves the clock
// as it was.
FixedClock::FixedClock(std::string_view iso_datetime) {
    auto t = clock::parse_iso_datetime(iso_datetime);
    if (!t) throw std::invalid_argument("bad test time");
    clock::fix(*t);
}

FixedClock::~FixedClock() { clock::fix(std::nullopt); }

// With -displayfd 3, Xvfb chooses a free display and writes its number to descriptor 3, which the
// file actions connect to the pipe's write end. If pipe or posix_spawnp fails, pid_ and name_ keep
// their initial values.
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
    // Xvfb starts with an empty environment.
    char* no_env[] = {nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), no_env) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must be closed here, or read would never see end of file
    // if Xvfb exits without writing a number.
    close(fds[1]);
    std::string number;
    char c;
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    // Reading stops at the newline, so "99\n" gives the name ":99"; if nothing arrived, name_ is
    // left unset.
    if (!number.empty()) name_ = ":" + number;
}

// waitpid after SIGTERM reaps the server, so no zombie outlives the fixture.
Xvfb::~Xvfb() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

LogCapture::LogCapture() { log::configure(dir_.path() / "temdix.log"); }

namespace {

// Keeps the text after the first occurrence of mark on each line, so "… WARNING disk full" with
// mark " WARNING " yields "disk full"; lines without the mark are skipped, and a missing log
// yields an empty list.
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

// Points every platform's data-folder variable at one folder; the change is process-wide and
// nothing here restores it.
void use_scratch_folders(const std::filesystem::path& dir) {
    for (const char* v : {"APPDATA", "LOCALAPPDATA", "HOME", "XDG_DATA_HOME"}) setenv(v, dir.c_str(), 1);
}

// Members are initialised in declaration order, so this needs dir declared before db.
StoreTest::StoreTest() : db(std::make_unique<Database>(dir.path() / "temdix.db")) {}

// The child sets its environment and redirects stdin and stdout to the two files before exec; a
// failed redirect or exec ends it with 127. The pid is returned without waiting, and is -1 if fork
// failed.
pid_t start_bridge(const std::filesystem::path& home, const std::filesystem::path& input,
                   const std::filesystem::path& output, const std::vector<std::string>& options,
                   bool preview) {
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("TEMDIX_HOME", home.c_str(), 1);
        // TEMDIX_NAHLED is removed when preview is off, so a value inherited from the test's
        // environment cannot switch it on.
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

// Writes lines to a file, runs the bridge on it to the end and returns its output lines; the
// bridge's exit status is not examined.
std::vector<std::string> run_bridge(const std::filesystem::path& home,
                                    const std::vector<std::string>& lines,
                                    const std::vector<std::string>& options, bool preview) {
    const auto in_path = home / "bridge-in.txt";
    const auto out_path = home / "bridge-out.txt";
    {
        // The stream's scope closes the file before the bridge starts, so every line is flushed to
        // disk first.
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

// Polls every 5 ms; once the deadline passes, done is asked one last time, so a condition that
// turns true at the very end still counts. With within of 100 ms, done runs about twenty times
// plus that final check.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// execvp searches PATH; only stdout is collected, stderr is inherited. A nonzero exit, including
// 127 from a failed exec, adds a test failure but the text is still returned.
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
    // Without closing this write end the read loop would never reach end of file.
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

// The earlier value, if any, is saved so the destructor can restore it; a null value unsets the
// variable.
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

// The latch of two makes both calls start together, to provoke a race; a throw becomes {"failed":
// message}, so an exception in the thread cannot end the program. After join, both ra and rb are
// set.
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

// The child runs body and sends its string through the pipe; an exception is sent as "threw: "
// plus its message.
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
        // write may take part of the string; the loop continues from where it stopped and gives up
        // on error.
        for (std::size_t at = 0; at < answer.size();) {
            const ssize_t n = write(out[1], answer.data() + at, answer.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        // Nothing of the test's own (its fixtures, its report) may run twice.
        _exit(0);
    }
    // On fork failure both ends are closed before the throw: the write end here, the read end
    // below.
    close(out[1]);
    if (pid_ < 0) {
        close(out[0]);
        throw std::runtime_error("fork failed");
    }
    from_ = out[0];
}

// Reads to end of file, then reaps; a child that was killed or exited nonzero gets a status note
// appended. The result is cached, so a second call or the destructor does not read a closed
// descriptor.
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

// Reaps the child even when no test asked for the result.
Child::~Child() { result(); }

// Prefers a plain mount namespace; when that is refused, a user namespace maps root inside to the
// caller's ids. The ids are read first because after unshare they read as the overflow id until
// mapped, and setgroups must be denied before an unprivileged process may write gid_map.
bool own_mounts() {
    if (unshare(CLONE_NEWNS) != 0) {
        const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    // Making / recursively private keeps mounts made after this from propagating back to the
    // parent namespace.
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
        // Order matters: stdout is opened on /dev/null first and then duplicated onto stderr, so
        // both are dropped.
        posix_spawn_file_actions_addopen(&dropped, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&dropped, 1, 2);
        pid_t pid = -1;
        const bool started = posix_spawnp(&pid, args[0], &dropped, nullptr, args.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&dropped);
        int status = 0;
        // False when the spawn fails, the wait fails, or the program exits other than with 0.
        return started && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    std::ofstream(image).close();
    // 128u << 20 is 134217728 bytes, a 128 MiB image, grown without writing data.
    std::filesystem::resize_file(image, 128u << 20);
    return quietly({"mkfs.btrfs", "-q", "-f", image.string()}) &&
           quietly({"mount", "-o", options.empty() ? "loop" : "loop," + options, image.string(), at.string()});
}

// Writes 64 KiB chunks until a write fails, typically when the file system is full; the filler
// file stays. If open fails, fd is -1 and the first write fails at once.
void fill_disk(const std::filesystem::path& dir) {
    const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string chunk(65536, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
}

// Keeps a ledger in the data folder for the fixture's lifetime; the destructor passes an empty
// path.
LedgerOfTheDataFolder::LedgerOfTheDataFolder() { files::keep_ledger(paths::ledger_dir()); }

LedgerOfTheDataFolder::~LedgerOfTheDataFolder() { files::keep_ledger({}); }

}  // namespace temdix::test

namespace temdix::test {

LiveBridge::LiveBridge(const std::filesystem::path& home,
                       const std::vector<std::pair<std::string, std::string>>& env) {
    // The environment is made before the fork: the child of a process with
    // threads may only exec.
    std::vector<std::string> vars;
    // Folder variables and any TEMDIX_ setting of the test's environment are dropped, then the
    // folders are pointed at home and the given pairs appended, so the bridge sees only the test's
    // choices.
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        if (v.starts_with("TEMDIX_") || v.starts_with("APPDATA=") || v.starts_with("LOCALAPPDATA=") ||
            v.starts_with("HOME=") || v.starts_with("XDG_DATA_HOME=") || v.starts_with("XDG_CONFIG_HOME="))
            continue;
        vars.push_back(v);
    }
    for (const char* name : {"APPDATA", "LOCALAPPDATA", "HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"})
        vars.push_back(std::string(name) + "=" + home.string());
    for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = TEMDIX_BRIDGE;
    char* argv[] = {program.data(), nullptr};

    int in[2], out[2];
    // dup2 copies lose O_CLOEXEC, so the child keeps stdin and stdout while the four original ends
    // close at exec; the bridge thus holds no write end of its own stdin.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
}

LiveBridge::~LiveBridge() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// Sends one line {"method", "args"} and returns the first complete reply line; bytes past its
// newline stay in pending_ for the next call. The 60 * SLOWER seconds bound all polls of one call
// together.
Json LiveBridge::call(const std::string& method, const Json& args) {
    const std::string line = Json{{"method", method}, {"args", args}}.dump() + "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("the bridge took no call");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60 * SLOWER);
    for (;;) {
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            const std::string reply = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return parse_json_text(reply);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{out_, POLLIN, 0};
        // poll gives 0 on timeout and a negative value on error; both throw.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            throw std::runtime_error("no answer from the bridge to " + method);
        char buffer[4096];
        const ssize_t n = read(out_, buffer, sizeof buffer);
        // A read of 0 means the bridge closed its stdout.
        if (n <= 0) throw std::runtime_error("the bridge ended before it answered " + method);
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

// Closing stdin is the bridge's signal to end; waitpid is polled every 5 ms until it exits or
// limit passes. status is set only for a normal exit, never for a signal.
LiveBridge::End LiveBridge::end_input(std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    close(in_);
    in_ = -1;
    End end{std::nullopt, {}};
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        end.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (done == pid_) {
            // Clearing pid_ stops the destructor from killing or waiting on a reaped process.
            pid_ = -1;
            if (WIFEXITED(status)) end.status = WEXITSTATUS(status);
            return end;
        }
        if (end.took >= limit) return end;  // the destructor kills it
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

Signer::Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
}

Signer::~Signer() { EVP_PKEY_free(key_); }

// An Ed25519 public key is 32 raw bytes, returned as base64.
std::string Signer::public_b64() const {
    std::string pub(32, '\0');
    std::size_t len = 32;
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(pub.data()), &len);
    return codec::base64(pub);
}

// Ed25519 signs the whole message in one pass with no digest given; the result is the 64 raw
// signature bytes.
std::string Signer::sign(const std::string& message) const {
    std::string sig(64, '\0');
    std::size_t len = 64;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(md);
    return sig;
}

}  // namespace temdix::test
