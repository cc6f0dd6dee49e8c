/*
 * Checks the service's server for a newer build, verifies the offered manifest against the
 * configured Ed25519 public keys, downloads the installer while hashing it, and starts a separate
 * launcher that installs it. A single State guarded by lock_ carries a run from check, which
 * remembers the verified manifest and the running version, through start_download, which hands a
 * copy to the caller's runner, and download, which records the file's path and digest, to install,
 * which checks the file again before starting the launcher. progress and info read the same state,
 * and _reset clears it. When a launch observer is set, it receives the launch instead of a process
 * being spawned.
 */
#include "app/backups/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "app/core/codec.hpp"
#include "app/core/config.hpp"
#include "app/core/crypto.hpp"
#include "app/core/log.hpp"
#include "app/net/http.hpp"
#include "app/net/online.hpp"
#include "app/store/paths.hpp"
#include "platform/spawn.hpp"

#ifndef TEMDIX_RELEASE
// Without the define a build counts as development: compiled() is false and updates come only with
// TEMDIX_UPDATE_TEST set to "1".
#define TEMDIX_RELEASE 0
#endif

namespace temdix::updater {
namespace {
namespace fs = std::filesystem;

// The state of this run; never written to disk.
struct State {
    // "downloading" and "ready" make start_download answer true without fetching again; install
    // needs "ready".
    std::string phase;  // "", "downloading", "ready", "error"
    std::int64_t pct = 0;
    std::string error;
    std::string path;
    std::string digest;  // of the download that set path
    std::string version;  // of the download that set path
    // install runs an installer only when its version is newer than this.
    std::string current;  // the running version the last check was made for
    Json info;           // the last verified manifest, its notes the reply's
    // Claimed by the first install that passes its checks; cleared when the file is refused or the
    // spawn throws, so a later call may try again.
    bool installed = false;
};

// lock_ guards state_; observer_lock guards launch_observer and is held across the observer call
// or the spawn.
std::mutex lock_;
State state_;
std::mutex observer_lock;
std::function<void(const Launch&)> launch_observer;

// JSON truthiness: null is false, a boolean is itself, a number counts when nonzero, and a string,
// array or object counts when non-empty; so "update": 0 means no update, and the null from a
// failed _verify counts as a bad signature.
bool counts(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return true;
}

// Refuses empty names, "." and "..", any slash or backslash and NUL, so the manifest's name can
// only place the file directly in the updates folder.
bool plain_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string::npos && name.find('\0') == std::string::npos;
}

// The stored installer opened as the launcher will open it: a regular file
// itself, never what a link points to; -1 otherwise.
int open_installer(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a link; O_NONBLOCK keeps a
    // FIFO at the path from blocking the open, and S_ISREG then refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info{};
    if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Reads to end of file in CHUNK-sized pieces, retrying reads cut off by a signal; any other read
// error answers false, as does a hex digest that differs from expected.
bool digest_of(int fd, const std::string& expected) {
    crypto::Sha256 h;
    std::string buffer(CHUNK, '\0');
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        h.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    return codec::hex(h.finish()) == expected;
}

// The parts of a dotted decimal version without their leading zeros, or
// nothing for any other text.
std::optional<std::vector<std::string_view>> version_parts(std::string_view text) {
    // For example "01.2.0" gives {"1","2"} and "0.0" gives {"0"}, while "1..2" and "1.a" give
    // nothing.
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
        parts.push_back(part);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    while (parts.size() > 1 && parts.back() == "0") parts.pop_back();
    return parts;
}

void fail_download() {
    std::lock_guard g(lock_);
    state_.phase = "error";
    state_.error = DOWNLOAD_FAILED;
}

// Runs on the runner's thread; any std::exception, a missing manifest field among them, ends in
// the error phase.
void download(Json manifest) {
    fs::path target;
    try {
        const Json& file = manifest.at("file");
        if (!file.is_string() || !plain_file_name(file.get<std::string>()))
            throw std::runtime_error("no plain file name");
        const fs::path dir = paths::data_dir() / "updates";
        fs::create_directories(dir);
        ::chmod(dir.c_str(), 0700);
        target = dir / file.get<std::string>();

        const std::string url = manifest.at("url").get<std::string>();
        const std::string expected = manifest.at("sha256").get<std::string>();
        const std::int64_t size = manifest.at("size").get<std::int64_t>();
        const std::string version = manifest.at("version").get<std::string>();

        http::Request r;
        r.url = url;
        r.redirects = http::Redirects::Any;
        r.timeouts.connect = r.timeouts.idle = std::chrono::seconds(60);
        r.timeouts.total = std::chrono::milliseconds(0);
        r.max_body = config::MAX_UPDATE_INSTALLER;
        crypto::Sha256 h;
        std::uint64_t received = 0;
        // A size of zero or less becomes 1 so the percentage never divides by zero; 50 MB received
        // of a 200 MB size shows 25.
        const std::uint64_t divisor = static_cast<std::uint64_t>(std::max<std::int64_t>(1, size));
        http::download(r, target, {}, [&](std::string_view bytes) {
            h.update(bytes);
            received += bytes.size();
            std::lock_guard g(lock_);
            state_.pct = static_cast<std::int64_t>(received * 100 / divisor);
        });
        const std::string digest = codec::hex(h.finish());
        // A mismatch removes the file before failing, so path and digest are only ever set for a
        // file whose hash matched.
        if (digest != expected) {
            std::error_code ec;
            fs::remove(target, ec);
            throw std::runtime_error("digest mismatch");
        }
        std::lock_guard g(lock_);
        state_.phase = "ready";
        state_.path = target.string();
        state_.digest = digest;
        state_.version = version;
        state_.pct = 100;
    } catch (const std::exception&) {
        fail_download();
    }
}

// The program to start again after the installer: this executable in a
// release build, the working folder in a development run.
fs::path program_file() {
    std::error_code ec;
    if (compiled()) return fs::canonical("/proc/self/exe", ec);
    return fs::canonical(fs::current_path(), ec);
}

fs::path launcher() {
    std::error_code ec;
    const fs::path self = fs::canonical("/proc/self/exe", ec);
    // Taken next to the canonical path of the running executable.
    return self.parent_path() / "temdix-install";
}

}  // namespace

bool compiled() { return TEMDIX_RELEASE != 0; }

bool enabled() {
    // Release builds with online services on; any build when TEMDIX_UPDATE_TEST is exactly "1".
    if (compiled() && online::online_services_enabled()) return true;
    const char* test = std::getenv("TEMDIX_UPDATE_TEST");
    return test && std::string_view(test) == "1";
}

std::string _b64u(std::string_view text) {
    std::string padded(text);
    // Pads to a multiple of four: 10 characters get two "=" and 12 get none, the outer % 4 turning
    // 4 into 0.
    padded.append((4 - padded.size() % 4) % 4, '=');
    auto bytes = codec::unbase64url(padded);
    if (!bytes) throw std::runtime_error("Údaje o aktualizaci nejsou platný zápis base64url.");
    return *bytes;
}

bool _local_server(std::string_view url) {
    // Scheme http and the host exactly one of the two loopback names, any port.
    if (!url.starts_with("http://")) return false;
    std::string_view rest = url.substr(7);
    const std::size_t end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    const std::size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    }
    return host == "localhost" || host == "127.0.0.1";
}

// Tries each configured key in turn, skipping empty ones, undecodable ones and "dev" unless the
// server is local; the first key that verifies the signature over a manifest that parses as JSON
// gives the result, else null. Manifest or signature text that is not base64url throws.
Json _verify(std::string_view manifest_b64, std::string_view sig_b64) {
    const std::string manifest = _b64u(manifest_b64);
    const std::string sig = _b64u(sig_b64);
    const bool local = _local_server(online::server_url());
    for (const auto& [name, key_text] : config::update_public_keys()) {
        if (key_text.empty() || (name == "dev" && !local)) continue;
        std::string key;
        try {
            key = codec::base64_lenient(key_text);
        } catch (const codec::DecodeError&) {
            continue;
        }
        if (!crypto::ed25519_verify(key, manifest, sig)) continue;
        Json parsed = parse_json_text_or_discarded(manifest);
        if (parsed.is_discarded()) continue;
        return parsed;
    }
    return nullptr;
}

// Missing parts count as "0". With leading zeros gone, the longer digit string is larger and equal
// lengths compare as text: "1.10" against "1.9" is newer, and "1.2.0" against "1.2" is not.
// Unparsable text on either side answers false.
bool _newer(std::string_view offered, std::string_view running) {
    const auto a = version_parts(offered), b = version_parts(running);
    if (!a || !b) return false;
    for (std::size_t i = 0; i < std::max(a->size(), b->size()); ++i) {
        const std::string_view x = i < a->size() ? (*a)[i] : "0", y = i < b->size() ? (*b)[i] : "0";
        if (x.size() != y.size()) return x.size() > y.size();
        if (x != y) return x > y;
    }
    return false;
}

// A transport failure answers "offline" rather than throwing, while a reply or manifest that is
// not an object throws, as do missing manifest or sig fields. Only a verified, newer manifest is
// remembered, which start_download needs; its notes come from the reply, outside the signed
// manifest.
Json check(std::string_view current) {
    if (!enabled()) return {{"update", false}};
    http::Request r;
    r.url = online::server_url() + "/v1/update?v=" + http::form_encode(current) +
            "&fp=" + http::form_encode(online::installation_fingerprint());
    r.timeouts.connect = r.timeouts.idle = std::chrono::seconds(15);
    r.timeouts.total = std::chrono::milliseconds(0);
    r.redirects = http::Redirects::Any;
    Json reply;
    try {
        reply = http::parse_json(http::send(r).body);
    } catch (const http::Failure&) {
        return {{"update", false}, {"error", "offline"}};
    }
    if (!reply.is_object()) throw std::runtime_error("Odpověď serveru na aktualizaci není objekt.");
    if (!counts(reply.value("update", Json()))) return {{"update", false}};
    const Json manifest = _verify(reply.at("manifest").get<std::string>(), reply.at("sig").get<std::string>());
    if (!counts(manifest)) return {{"update", false}, {"error", "bad-signature"}};
    if (!manifest.is_object()) throw std::runtime_error("Údaje o aktualizaci nejsou objekt.");
    const Json version = manifest.value("version", Json());
    if (!version.is_string() || !_newer(version.get<std::string>(), current)) {
        log::warning("Server nabídl aktualizaci na verzi " + version.dump() + ", která není novější než " +
                     std::string(current) + "; nenabízí se.");
        return {{"update", false}};
    }
    const Json notes = reply.contains("notes") ? reply["notes"] : Json::array();
    {
        Json remembered = manifest;
        remembered["notes"] = notes;
        std::lock_guard g(lock_);
        state_.info = std::move(remembered);
        state_.current = current;
    }
    return {{"update", true}, {"version", manifest.at("version")}, {"notes", notes},
            {"size", manifest.at("size")}};
}

// False when no check has remembered a manifest. The phase turns to "downloading" under the lock
// before the runner is asked, so two quick calls start one download; a runner that refuses leaves
// the error phase.
bool start_download(const Runner& run) {
    Json manifest;
    {
        std::lock_guard g(lock_);
        if (state_.info.is_null()) return false;
        if (state_.phase == "downloading" || state_.phase == "ready") return true;
        state_.phase = "downloading";
        state_.pct = 0;
        state_.error.clear();
        manifest = state_.info;
    }
    if (run([manifest = std::move(manifest)]() mutable { download(std::move(manifest)); })) return true;
    fail_download();
    return false;
}

Json progress() {
    std::lock_guard g(lock_);
    std::string version;
    if (state_.info.is_object() && state_.info.contains("version") && state_.info["version"].is_string())
        version = state_.info["version"].get<std::string>();
    return {{"phase", state_.phase}, {"pct", state_.pct}, {"error", state_.error}, {"version", version}};
}

Json info() {
    std::lock_guard g(lock_);
    return state_.info;
}

Install install(bool relaunch) {
    std::string path, digest;
    {
        // One installer per run: the first call claims it.
        std::lock_guard g(lock_);
        // The version is compared again with the one the check was made for.
        if (state_.phase != "ready" || !_newer(state_.version, state_.current)) return Install::NotReady;
        if (state_.installed) return Install::Started;
        state_.installed = true;
        path = state_.path;
        digest = state_.digest;
    }
    const auto release = [] {
        std::lock_guard g(lock_);
        state_.installed = false;
    };
    // The file may have changed since it was fetched, hours ago, or been put
    // in place as a link, which the launcher would refuse after the program ended.
    const int fd = open_installer(path);
    // The file must still be a regular file with the digest it had when downloaded, and be made
    // executable; otherwise it is removed and the claim released.
    const bool whole = fd >= 0 && digest_of(fd, digest) && ::fchmod(fd, 0700) == 0;
    if (fd >= 0) ::close(fd);
    if (!whole) {
        std::error_code ec;
        fs::remove(path, ec);
        std::lock_guard g(lock_);
        state_.installed = false;
        state_.phase = "error";
        state_.error = DOWNLOAD_FAILED;
        return Install::Refused;
    }
    // The launcher receives this process's id, the digest and the installer's path, then
    // optionally the program to restart.
    Launch launch{launcher(), {std::to_string(::getpid()), digest, path}};
    if (relaunch) {
        const fs::path program = program_file();
        std::string name = program.filename().string();
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // The program is passed only when its file name is "temdix" in any ASCII case.
        if (name == "temdix") launch.args.push_back(program.string());
    }
    {
        std::lock_guard g(observer_lock);
        if (launch_observer) {
            launch_observer(launch);
        } else {
            std::vector<std::string> argv{launch.launcher.string()};
            argv.insert(argv.end(), launch.args.begin(), launch.args.end());
            try {
                // A failed spawn releases the claim before the error goes up, so install can be
                // called again.
                platform::spawn_detached(argv);
            } catch (...) {
                release();
                throw;
            }
        }
    }
    return Install::Started;
}

void set_launch_observer(std::function<void(const Launch&)> observer) {
    std::lock_guard g(observer_lock);
    launch_observer = std::move(observer);
}

// Returns the state to a fresh run; the launch observer stays as set.
void _reset() {
    std::lock_guard g(lock_);
    state_ = State{};
}

}  // namespace temdix::updater
