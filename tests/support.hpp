#pragma once
// Shared test fixtures: a fresh folder per test and a store in it.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/clock.hpp"
#include "app/store/db.hpp"
#include "platform/window.hpp"

struct evp_pkey_st;

namespace temdix::test {

// A folder of its own, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Fixes the clock for one scope: "2026-12-04T14:30:05".
class FixedClock {
public:
    explicit FixedClock(std::string_view iso_datetime);
    ~FixedClock();
};

// The log goes to a file of its own while this lives.
class LogCapture {
public:
    LogCapture();
    // The messages of the WARNING records so far, in order.
    std::vector<std::string> warnings() const;
    // The same of the ERROR records.
    std::vector<std::string> errors() const;

private:
    TempDir dir_;
};

// Sets (or, with none, removes) an environment variable for one scope and
// puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Points the data, application-data and home folders of this process at dir,
// as a check of an online feature does instead of setting TEMDIX_HOME.
void use_scratch_folders(const std::filesystem::path& dir);

// A test with a new store in a temporary folder.
class StoreTest : public ::testing::Test {
protected:
    StoreTest();
    TempDir dir;
    std::unique_ptr<Database> db;
};

// A window that shows nothing and whose dialogs are always cancelled; tests
// override what they look at.
class NullWindow : public platform::Window {
public:
    Json evaluate(const std::string&) override { return nullptr; }
    std::vector<std::filesystem::path> open_files(const std::vector<platform::FileFilter>&,
                                                  bool) override {
        return {};
    }
    std::optional<std::filesystem::path> save_file(
        const std::string&, const std::vector<platform::FileFilter>&) override {
        return std::nullopt;
    }
    void close() override {}
};

// A virtual display of its own on a free display number, ended with the
// object; name() is empty when it did not start.
class Xvfb {
public:
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    const std::string& name() const { return name_; }

private:
    int pid_ = -1;
    std::string name_;
};

// Starts the bridge driver (its home folder home, in preview mode when
// asked) reading input and writing output, and answers its process id; the
// caller waits for it.
pid_t start_bridge(const std::filesystem::path& home, const std::filesystem::path& input,
                   const std::filesystem::path& output, const std::vector<std::string>& options = {},
                   bool preview = false);

// Runs the bridge driver on the given lines (HOME pointed into dir), in
// preview mode when asked, and answers its output lines.
std::vector<std::string> run_bridge(const std::filesystem::path& home,
                                    const std::vector<std::string>& lines,
                                    const std::vector<std::string>& options = {},
                                    bool preview = false);

// The bridge driver online, as a script would drive it: its input and output
// on pipes, TEMDIX_HOME unset and every data folder pointed into home, with
// env's variables set as well (the service's own server, say).
class LiveBridge {
public:
    LiveBridge(const std::filesystem::path& home,
               const std::vector<std::pair<std::string, std::string>>& env);
    // Kills it when the test left it running.
    ~LiveBridge();
    LiveBridge(const LiveBridge&) = delete;
    LiveBridge& operator=(const LiveBridge&) = delete;

    // One call and its answer line, read as JSON ({"result": …} or {"error": …}).
    Json call(const std::string& method, const Json& args = Json::array());
    struct End {
        std::optional<int> status;  // the exit status; none when killed or still running
        std::chrono::milliseconds took;
    };
    // Ends its input and waits up to limit for its end (killed after that).
    End end_input(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string pending_;
};

// An Ed25519 key pair made for the test, to sign update manifests.
class Signer {
public:
    Signer();
    ~Signer();
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;
    // Standard base-64 of the 32-byte public key.
    std::string public_b64() const;
    std::string sign(const std::string& message) const;

private:
    ::evp_pkey_st* key_ = nullptr;
};

// JSON text of `depth` arrays one inside the other: "[[[]]]" for 3.
inline std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// How many times longer the program's own work may take in a build under a
// sanitizer, which runs it several times slower: what a test waits for the
// program to do, it waits for this much longer there.
inline constexpr int SLOWER =
#if defined(__SANITIZE_THREAD__)
    8;
#elif defined(__SANITIZE_ADDRESS__)
    2;
#else
    1;
#endif

// Asks done() again every few milliseconds until it holds or `within` has
// passed, and answers whether it held. The default is long enough for a
// machine busy with other builds; a test that passes never waits it out.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds within = std::chrono::seconds(60));

// Runs a program (argv[0] looked up in PATH) and answers what it wrote to
// standard output; the test fails when it does not exit with 0.
std::string run_program(const std::vector<std::string>& argv);

// Two page calls at once, as the web view sends them: each runs on a thread
// of its own, and they start together. A failed call answers
// {"failed": its message}.
void at_once(const std::function<Json()>& a, const std::function<Json()>& b, Json& ra, Json& rb);

// A function run in a process of its own (forked), for what one process cannot
// show: two programs on one file, a mount the test alone sees. It runs at
// once; its answer (or what it threw) comes back as text.
class Child {
public:
    explicit Child(const std::function<std::string()>& body);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Waits for the end: the answer, "threw: " and the message, or how the
    // process ended otherwise.
    std::string result();

private:
    pid_t pid_ = -1;
    int from_ = -1;
    std::optional<std::string> result_;
};

// Makes this process's mounts its own (a mount namespace, in a user
// namespace where that is needed), so that it may mount a small disk that no
// other process sees; false where the system allows neither. For a Child:
// a process with threads cannot enter a user namespace.
bool own_mounts();
// Makes a small btrfs in the file image (128 MB) and mounts it at at with
// the mount options given, for a process that owns its mounts; false where
// mkfs.btrfs or a loop device is not to be had.
bool mount_btrfs(const std::filesystem::path& image, const std::filesystem::path& at,
                 const std::string& options = "");
// Writes into a file in dir until its disk has no room left.
void fill_disk(const std::filesystem::path& dir);

// The ledger of work under way named as the program's start names it, for
// the tests of what a kill leaves; none again afterwards.
class LedgerOfTheDataFolder {
public:
    LedgerOfTheDataFolder();
    ~LedgerOfTheDataFolder();
};

}  // namespace temdix::test
