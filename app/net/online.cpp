/*
 * Decides whether the program talks to its own server, gives the installation a lasting identity
 * there, and sends it the shop profile, feedback and screenshots. The identity rests on
 * installation.json in the data folder. installation_state::update serialises writers through an
 * in-process mutex and a flock on installation.lock, rereads the file, applies the change and
 * rewrites it whole, while load takes only the mutex. installation_fingerprint and
 * installation_secret create their values inside update and check the stored entry again there, so
 * concurrent first calls settle on one value. Profile and feedback go through _post, and
 * screenshots through their own PUT; both start from server_request.
 */
#include "app/net/online.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "app/core/codec.hpp"
#include "app/core/config.hpp"
#include "app/core/crypto.hpp"
#include "app/core/files.hpp"
#include "app/store/paths.hpp"

namespace temdix::online {
namespace fs = std::filesystem;

bool online_services_enabled() {
    if (paths::is_preview()) return false;
    // Any non-empty TEMDIX_HOME turns the services off, whatever folder it names; an empty value
    // is ignored.
    if (const char* home = std::getenv("TEMDIX_HOME"); home && *home) return false;
    return !server_url().empty();
}

// Strips every trailing slash so that paths starting with "/" join with exactly one; a base ending
// in "//" loses both.
std::string server_url() {
    std::string url = config::endpoints().server.url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

namespace installation_state {
namespace {

// Orders this process's threads around the state file; ProcessLock does the same between
// processes.
std::mutex state_lock;

fs::path file() { return paths::data_dir() / "installation.json"; }

Json read_unlocked() {
    std::ifstream in(file(), std::ios::binary);
    // A missing or unreadable file reads as an empty object, so the first update starts from {}.
    if (!in) return Json::object();
    std::stringstream text;
    text << in.rdbuf();
    // A state that does not parse is as good as none: its values are issued
    // again (the secret, the backup key).
    Json j = parse_json_text_or_discarded(text.str());
    // Valid JSON that is not an object, such as an array, is dropped the same way.
    return j.is_object() ? j : Json::object();
}

// Held from the load to the save across every process of this user: two
// programs issuing the state's values at once would otherwise both write one,
// and one of them would present a secret the other replaced.
class ProcessLock {
public:
    // Opened with mode 0600 and O_CLOEXEC, so a child started while the lock is held does not
    // inherit the descriptor and keep the lock alive.
    ProcessLock() : fd_(::open((paths::data_dir() / "installation.lock").c_str(),
                               O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "installation state lock");
        // flock blocks until no other holder remains, and an interrupted wait is retried. On any
        // other error the descriptor is closed here, because the destructor does not run after a
        // throwing constructor.
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd_);
            throw std::system_error(err, std::generic_category(), "installation state lock");
        }
    }
    ~ProcessLock() { ::close(fd_); }  // closing lets go of the lock
    ProcessLock(const ProcessLock&) = delete;
    ProcessLock& operator=(const ProcessLock&) = delete;

private:
    int fd_;
};

// The whole object is rewritten; entries a change did not touch survive because update read them
// first.
void write_unlocked(const Json& state) { files::write_whole(file(), stored_json(state)); }

}  // namespace

// Takes only the in-process mutex, not the file lock, so it can read while another process is
// between its load and its save.
Json load() {
    std::lock_guard guard(state_lock);
    return read_unlocked();
}

// The mutex is taken before the file lock, and both are held while change runs. Because state_lock
// is a plain std::mutex, change must not call load or update itself.
void update(const std::function<void(Json&)>& change) {
    std::lock_guard guard(state_lock);
    const ProcessLock across;
    Json state = read_unlocked();
    change(state);
    write_unlocked(state);
}

}  // namespace installation_state

namespace {

// Returns the first non-empty first line of the two usual machine-id files. It is empty when
// neither file gives one, which makes installation_fingerprint fall back to its stored random id.
std::string machine_id() {
    for (const char* name : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(name);
        std::string id;
        if (in && std::getline(in, id) && !id.empty()) return id;
    }
    return "";
}

// Empty for a missing key and for a value that is not a string, so a damaged entry counts as unset
// and is issued again.
std::string text_entry(const Json& state, const char* key) {
    const auto it = state.find(key);
    return it != state.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string installation_fingerprint() {
    std::string id = machine_id();
    if (id.empty()) {
        // No machine id to derive from: a random one, kept.
        installation_state::update([&](Json& state) {
            // Read again under the lock: if another caller stored an id meanwhile, it is reused
            // rather than replaced. This runs whether or not online services are on.
            id = text_entry(state, "fp");
            if (id.empty()) state["fp"] = id = codec::hex(crypto::random_bytes(16));
        });
    }
    // Mixing in the data folder gives two data folders on one machine different fingerprints. The
    // first 32 hex digits, which are 16 bytes of the digest, are kept.
    const std::string digest = crypto::sha256(id + "\n" + paths::data_dir().string());
    return codec::hex(digest).substr(0, 32);
}

std::string installation_secret() {
    std::string secret = text_entry(installation_state::load(), "secret");
    // A stored secret is returned even while services are off. A missing one is created only while
    // they are on; otherwise "" comes back.
    if (!secret.empty() || !online_services_enabled()) return secret;
    installation_state::update([&](Json& state) {
        // The first read took no file lock, so the entry is checked again inside update before a
        // new 32-byte secret is written.
        secret = text_entry(state, "secret");
        if (secret.empty()) state["secret"] = secret = codec::base64url(crypto::random_bytes(32));
    });
    return secret;
}

// Both values are recomputed on each call, so each of them may write to the state file on first
// use.
std::vector<http::Header> identity_headers() {
    return {{"x-temdix-fp", installation_fingerprint(), true},
            {"x-temdix-secret", installation_secret(), true}};
}

namespace {

std::mutex observer_lock;
ProfileObserver profile_observer;

// The configured timeouts are copied in and then overridden by each caller; redirects are followed
// only within the server's origin.
http::Request server_request(http::Method method, std::string_view path) {
    const config::Service service = config::endpoints().server;
    http::Request r;
    r.method = method;
    r.url = server_url() + std::string(path);
    r.timeouts = service.timeouts;
    r.redirects = http::Redirects::SameOrigin;
    return r;
}

}  // namespace

void observe_profile_updates(ProfileObserver observer) {
    std::lock_guard guard(observer_lock);
    profile_observer = std::move(observer);
}

// Sends no identity headers, so the fingerprint travels in the body instead. Connect and idle
// waits are cut to 12 seconds each.
Json _post(std::string_view path, const Json& data) {
    http::Request r = server_request(http::Method::Post, path);
    r.timeouts.connect = r.timeouts.idle = std::chrono::seconds(12);
    r.timeouts.total = std::chrono::milliseconds(0);
    http::set_json(r, data);
    const http::Response answer = http::send(r);
    try {
        // A reply with an error status but a JSON body is returned unchanged; only a body that
        // does not parse becomes the error object.
        return http::parse_json(answer.body);
    } catch (const http::Failure&) {
        return Json{{"ok", false}, {"error", "server"}};
    }
}

void update_profile(const Json& shop, const Json& stats) {
    {
        std::lock_guard guard(observer_lock);
        // The observer runs under observer_lock and before the online check, so it also sees calls
        // that never reach the server.
        if (profile_observer) profile_observer(shop, stats);
    }
    if (!online_services_enabled()) return;
    Json body = Json::object();
    body["fp"] = installation_fingerprint();
    body["shop"] = shop;
    // A null, empty or non-object stats is sent as {}; the default argument is null.
    body["stats"] = stats.is_object() && !stats.empty() ? stats : Json::object();
    try {
        // The reply is ignored, and only a request failure is caught.
        _post("/v1/profile", body);
    } catch (const http::Failure&) {
    }
}

std::vector<std::pair<std::int64_t, Json>> send_feedback(const Json& items,
                                                         std::string_view app_version) {
    std::vector<std::pair<std::int64_t, Json>> accepted;
    if (!online_services_enabled() || !items.is_array() || items.empty()) return accepted;
    Json body = Json::object();
    body["fp"] = installation_fingerprint();
    body["app_version"] = app_version;
    body["items"] = items;
    Json reply;
    try {
        reply = _post("/v1/feedback", body);
    } catch (const http::Failure&) {
        return accepted;
    }
    // Unlike a request failure, a JSON reply that is not an object throws to the caller.
    if (!reply.is_object()) throw std::runtime_error("feedback reply is not an object");
    if (reply.value("ok", Json(false)) != Json(true)) return accepted;
    // Example: {"ok":true,"accepted":[3,5],"sids":{"3":71}} yields (3, 71) and (5, null). A
    // missing or malformed sids or accepted list counts as empty.
    const Json sids = reply.contains("sids") && reply["sids"].is_object() ? reply["sids"] : Json::object();
    const Json list = reply.contains("accepted") && reply["accepted"].is_array() ? reply["accepted"]
                                                                                 : Json::array();
    for (const Json& id : list) {
        if (!id.is_number_integer()) throw std::runtime_error("accepted id is not a whole number");
        const std::int64_t local = id.get<std::int64_t>();
        // sids is keyed by the local id as decimal text, so 3 is looked up as "3".
        const auto it = sids.find(std::to_string(local));
        accepted.emplace_back(local, it == sids.end() ? Json() : *it);
    }
    return accepted;
}

bool send_feedback_shot(const Json& sid, std::string_view data) {
    std::int64_t id = 0;
    if (sid.is_number_integer()) id = sid.get<std::int64_t>();
    else if (sid.is_string()) {
        const std::string t = sid.get<std::string>();
        std::size_t used = 0;
        try {
            id = std::stoll(t, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        // Example: "42" gives 42. "42x" stops after 2 of its 3 characters, and "" makes stoll
        // throw, so both are refused.
        if (used == 0 || used != t.size()) throw std::runtime_error("server id is not a number");
    } else {
        throw std::runtime_error("server id is not a number");
    }
    http::Request r = server_request(http::Method::Put, "/v1/feedback/shot/" + std::to_string(id));
    // Connect and idle waits of 60 seconds each, five times _post's 12, for the image body.
    r.timeouts.connect = r.timeouts.idle = std::chrono::seconds(60);
    r.timeouts.total = std::chrono::milliseconds(0);
    r.headers = identity_headers();
    r.headers.push_back({"content-type", "image/jpeg"});
    r.body = std::string(data);
    try {
        // Any status below 400 counts as taken; a request failure returns false instead of
        // throwing.
        return http::send(r).status < 400;
    } catch (const http::Failure&) {
        return false;
    }
}

}  // namespace temdix::online
