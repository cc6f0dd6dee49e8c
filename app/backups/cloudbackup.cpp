#include "app/backups/cloudbackup.hpp"

#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "app/core/codec.hpp"
#include "app/core/clock.hpp"
#include "app/core/crypto.hpp"
#include "app/core/config.hpp"
#include "app/core/files.hpp"
#include "app/core/log.hpp"
#include "app/net/http.hpp"
#include "app/photos/photos.hpp"
#include "app/store/paths.hpp"

namespace temdix::cloudbackup {

// One backup or restore, counted in its Runs from its start to its end: made
// before its work folder, so that the folder is gone when stop() hears of the
// end.
class Run {
public:
    explicit Run(Runs& runs) : runs_(runs) {
        std::lock_guard hold(runs_.lock_);
        ++runs_.running_;
    }
    ~Run() {
        std::lock_guard hold(runs_.lock_);
        if (--runs_.running_ == 0) runs_.ended_.notify_all();
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    bool going() const { return !runs_.stopping_; }
    // Between two steps: a stopped run goes no further.
    void check() const {
        if (!going()) throw Stopped("ended by the program's close");
    }
    // The request ends as soon as the run is stopped, not only at its time limit.
    void watch(http::Request& r) const {
        r.keep_going = [this] { return going(); };
    }

private:
    Runs& runs_;
};

bool Runs::stop(std::chrono::milliseconds limit) {
    std::unique_lock hold(lock_);
    stopping_ = true;
    return ended_.wait_for(hold, limit, [this] { return running_ == 0; });
}

namespace {

namespace fs = std::filesystem;

constexpr std::size_t HEADER = MAGIC.size() + crypto::GCM_NONCE;
constexpr std::size_t TAG = crypto::GCM_TAG;
// What each step holds: a store of any size passes in pieces of this.
constexpr std::size_t CHUNK = std::size_t{1} << 20;

// Writes up to room bytes to `to` and answers how many; 0 at the end.
using Source = std::function<std::size_t(char* to, std::size_t room)>;
using Sink = std::function<void(std::string_view bytes)>;

// As many bytes as room holds, fewer only at the end.
std::size_t fill(const Source& in, char* to, std::size_t room) {
    std::size_t got = 0;
    while (got < room) {
        const std::size_t n = in(to + got, room - got);
        if (n == 0) break;
        got += n;
    }
    return got;
}

Bytef* zbytes(char* p) { return reinterpret_cast<Bytef*>(p); }

class Deflater {
public:
    Deflater() {
        // Level 6 in the zlib format: the stream begins 78 9C.
        if (deflateInit(&z, 6) != Z_OK) throw std::runtime_error("zlib: cannot start");
    }
    ~Deflater() { deflateEnd(&z); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    z_stream z{};
};

class Inflater {
public:
    Inflater() {
        if (inflateInit(&z) != Z_OK) throw std::runtime_error("zlib: cannot start");
    }
    ~Inflater() { inflateEnd(&z); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    z_stream z{};
};

// Compresses and encrypts in's bytes into a container, handed to out as it grows.
void write_container(const Source& in, const Sink& out, std::string_view key) {
    const std::string nonce = crypto::random_bytes(crypto::GCM_NONCE);
    out(MAGIC);
    out(nonce);
    crypto::AesGcm gcm = crypto::AesGcm::sealing(key, nonce, MAGIC);
    Deflater d;
    std::vector<char> plain(CHUNK), packed(CHUNK), sealed(CHUNK);
    int flush = Z_NO_FLUSH;
    for (int rc = Z_OK; rc != Z_STREAM_END;) {
        if (d.z.avail_in == 0 && flush == Z_NO_FLUSH) {
            const std::size_t n = fill(in, plain.data(), CHUNK);
            d.z.next_in = zbytes(plain.data());
            d.z.avail_in = static_cast<uInt>(n);
            if (n < CHUNK) flush = Z_FINISH;
        }
        d.z.next_out = zbytes(packed.data());
        d.z.avail_out = static_cast<uInt>(CHUNK);
        rc = deflate(&d.z, flush);
        if (rc == Z_STREAM_ERROR) throw std::runtime_error("zlib: compression failed");
        const std::string_view made(packed.data(), CHUNK - d.z.avail_out);
        gcm.update(made, sealed.data());
        out({sealed.data(), made.size()});
    }
    out(gcm.tag());
}

// Checks, decrypts and inflates a container from in, its payload handed to out.
// Everything that passes to out before the end is unchecked: out writes where
// nothing reads until read_container has returned. A stream that cannot be
// inflated, or inflates past max_size, stops the output but not the reading,
// so that whatever fails the tag is told as an altered container.
void read_container(const Source& in, const Sink& out, std::string_view key, std::uint64_t max_size) {
    char head[HEADER];
    const std::size_t got = fill(in, head, HEADER);
    if (got < MAGIC.size() || std::string_view(head, MAGIC.size()) != MAGIC)
        throw ContainerError("Tohle není záloha Temdixu.");
    if (got < HEADER) throw ContainerError("authentication failed");
    crypto::AesGcm gcm =
        crypto::AesGcm::opening(key, std::string_view(head + MAGIC.size(), crypto::GCM_NONCE), MAGIC);
    Inflater f;
    // The last TAG bytes read so far may be the tag: they wait at the front
    // of sealed until more arrives.
    std::vector<char> sealed(TAG + CHUNK), plain(CHUNK), inflated(CHUNK);
    std::size_t held = 0;
    std::uint64_t written = 0;
    const char* damage = nullptr;
    bool ended = false;
    for (;;) {
        const std::size_t n = fill(in, sealed.data() + held, CHUNK);
        if (n == 0) break;
        const std::size_t have = held + n;
        const std::size_t body = have > TAG ? have - TAG : 0;
        gcm.update({sealed.data(), body}, plain.data());
        std::memmove(sealed.data(), sealed.data() + body, have - body);
        held = have - body;
        if (damage || ended) continue;
        f.z.next_in = zbytes(plain.data());
        f.z.avail_in = static_cast<uInt>(body);
        do {
            f.z.next_out = zbytes(inflated.data());
            f.z.avail_out = static_cast<uInt>(CHUNK);
            const int rc = inflate(&f.z, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                ended = true;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                damage = "zlib: damaged stream";
                break;
            }
            const std::size_t made = CHUNK - f.z.avail_out;
            if (made > max_size - written) {
                damage = "zlib: payload over its size limit";
                break;
            }
            written += made;
            out({inflated.data(), made});
        } while (!ended && (f.z.avail_in > 0 || f.z.avail_out == 0));
    }
    if (held != TAG || !gcm.verify({sealed.data(), TAG})) throw ContainerError("authentication failed");
    if (damage) throw ContainerError(damage);
    if (!ended) throw ContainerError("zlib: stream ends early");
}

Source from_text(std::string_view text) {
    return [text](char* to, std::size_t room) mutable {
        const std::size_t n = std::min(room, text.size());
        std::memcpy(to, text.data(), n);
        text.remove_prefix(n);
        return n;
    };
}

Sink into_text(std::string& text) {
    return [&text](std::string_view bytes) { text.append(bytes); };
}

// One open file, read in pieces.
class File {
public:
    explicit File(fs::path path) : path_(std::move(path)), fd_(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) fail("cannot open");
    }
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // A stopped run ends the reading before the next piece.
    Source reader(const Run* run) {
        return [this, run](char* to, std::size_t room) {
            if (run) run->check();
            for (;;) {
                const ssize_t n = ::read(fd_, to, room);
                if (n >= 0) return static_cast<std::size_t>(n);
                if (errno != EINTR) fail("cannot read");
            }
        };
    }

private:
    [[noreturn]] void fail(const char* what) const {
        throw fs::filesystem_error(what, path_, std::error_code(errno, std::generic_category()));
    }
    fs::path path_;
    int fd_;
};

// from's content through step into a file that appears at target whole, or not at all.
template <class Step>
void file_to_file(const fs::path& from, const fs::path& target, const Run* run, Step step) {
    File in(from);
    files::PendingFile pending(target);
    step(in.reader(run), [&pending](std::string_view bytes) { pending.write(bytes); });
    pending.commit();
}

void write_container_file(const Run* run, const fs::path& payload, const fs::path& container,
                          std::string_view key) {
    file_to_file(payload, container, run,
                 [&](const Source& in, const Sink& out) { write_container(in, out, key); });
}

void read_container_file(const Run* run, const fs::path& container, const fs::path& payload,
                         std::string_view key, std::uint64_t max_size) {
    file_to_file(container, payload, run,
                 [&](const Source& in, const Sink& out) { read_container(in, out, key, max_size); });
}

}  // namespace

std::string _enc(std::string_view data, std::string_view key) {
    std::string out;
    write_container(from_text(data), into_text(out), key);
    return out;
}

std::string _dec(std::string_view blob, std::string_view key, std::uint64_t max_size) {
    std::string out;
    read_container(from_text(blob), into_text(out), key, max_size);
    return out;
}

void seal_file(const fs::path& payload, const fs::path& container, std::string_view key) {
    write_container_file(nullptr, payload, container, key);
}

void open_file(const fs::path& container, const fs::path& payload, std::string_view key,
               std::uint64_t max_size) {
    read_container_file(nullptr, container, payload, key, max_size);
}

std::uint64_t container_bound(std::uint64_t max_size) {
    return HEADER + compressBound(static_cast<uLong>(max_size)) + TAG;
}

std::string _group_code(std::string_view key) {
    const std::string b32 = codec::base32(key);
    std::string out;
    for (std::size_t i = 0; i < b32.size(); i += 4) {
        if (i) out += '-';
        out += b32.substr(i, 4);
    }
    return out;
}

}  // namespace temdix::cloudbackup

// ---- The server side ----
namespace temdix::cloudbackup {
namespace {

using std::chrono::seconds;

http::Request server_request(http::Method method, const std::string& path, seconds limit) {
    http::Request r;
    r.method = method;
    r.url = online::server_url() + path;
    r.timeouts.connect = r.timeouts.idle = limit;
    r.timeouts.total = std::chrono::milliseconds(0);
    r.redirects = http::Redirects::SameOrigin;
    return r;
}

// JSON replies are read whatever the status; none needs more than this.
constexpr std::size_t MAX_REPLY = 16 * http::MiB;

Json json_reply(http::Request r) {
    r.max_body = MAX_REPLY;
    return http::parse_json(http::send(r).body);
}

std::string text_of(const Json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A key text as the server sends it, padded or not.
std::string decode_key(std::string text) {
    while (!text.empty() && text.back() == '=') text.pop_back();
    auto key = codec::unbase64url(text);
    if (!key || key->size() != 32) throw std::runtime_error("Klíč k zálohám se nepodařilo získat.");
    return *key;
}

// The object into file: false when the server does not deliver it (any
// status but 200).
bool fetch(const http::Request& get, const fs::path& file) {
    try {
        return http::download(get, file).status == 200;
    } catch (const http::Failure& e) {
        if (e.kind() == "status") return false;
        throw;
    }
}

bool plain_name(std::string_view part) {
    return !part.empty() && part != "." && part != ".." &&
           part.find_first_of("/\\:") == std::string_view::npos;
}

Json members(const Json& list, const char* key) {
    if (!list.is_object()) return Json::array();
    const auto it = list.find(key);
    return it != list.end() && it->is_array() ? *it : Json::array();
}

}  // namespace

std::vector<http::Header> _headers() { return online::identity_headers(); }

bool ready() { return online::online_services_enabled() && !online::installation_secret().empty(); }

std::string _key() {
    const std::string cached = text_of(online::installation_state::load(), "bkey");
    if (!cached.empty()) return decode_key(cached);
    http::Request r = server_request(http::Method::Post, "/v1/backup/key", seconds(20));
    r.headers = _headers();
    const Json reply = json_reply(r);
    if (!reply.is_object() || reply.value("ok", Json(false)) != Json(true))
        throw std::runtime_error("Klíč k zálohám se nepodařilo získat.");
    const std::string sent = reply.at("key").get<std::string>();
    // Only a key that is really 32 bytes is kept: a short one would be used for good.
    const std::string key = decode_key(sent);
    online::installation_state::update([&](Json& state) {
        if (text_of(state, "bkey").empty()) state["bkey"] = sent;
    });
    return key;
}

std::string recovery_code() { return _group_code(_key()); }

namespace {

// The part of a backup after the database went up: the photos the server lacks.
std::int64_t send_photos(const Run& run, std::string_view key, const std::vector<http::Header>& headers) {
    http::Request list = server_request(http::Method::Get, "/v1/backup/list", seconds(60));
    list.headers = headers;
    run.watch(list);
    std::unordered_set<std::string> held;
    for (const Json& name : members(json_reply(list), "files"))
        if (name.is_string()) held.insert(name.get<std::string>());

    std::int64_t sent = 0;
    const fs::path photos = paths::data_dir() / "photos";
    std::error_code ec;
    if (!fs::is_directory(photos, ec)) return sent;
    const files::WorkFolder work(paths::data_dir(), "cloud-backup");
    const fs::path sealed = work.path() / "photo.cb1";
    // A car folder deleted meanwhile is passed over, and so is a photo.
    files::walk(photos, [&](const fs::path& entry, fs::file_type own) {
        if (own != fs::file_type::regular) return own == fs::file_type::directory;
        if (entry.extension() != ".jpg") return false;
        const std::string name = entry.parent_path().filename().string() + "/" + entry.filename().string();
        if (held.count(name)) return false;
        std::error_code size_ec;
        const std::uintmax_t size = fs::file_size(entry, size_ec);
        if (size_ec) return false;
        if (size > MAX_PHOTO) {
            log::warning("Fotka " + entry.string() + " je na zálohu v cloudu příliš velká.");
            return false;
        }
        write_container_file(&run, entry, sealed, key);
        http::Request up = server_request(http::Method::Put, "/v1/backup/files/" + name, seconds(120));
        up.headers = headers;
        up.body_file = sealed;
        run.watch(up);
        if (http::send(up).status < 400) ++sent;
        return false;
    });
    return sent;
}

Json backup_for(Database& db, const Run& run) {
    run.check();
    const std::string key = _key();
    const auto headers = _headers();
    {
        // Beside the store, like everything that holds the shop's data.
        const files::WorkFolder work(paths::data_dir(), "cloud-backup");
        const fs::path snapshot = work.path() / "temdix.db", sealed = work.path() / "temdix.db.cb1";
        db.backup_to(snapshot, [&run] { return run.going(); });
        // The restore takes no more than this: a larger store is never sent.
        if (fs::file_size(snapshot) > config::endpoints().cloud_store_max)
            return Json{{"ok", false}, {"error", "store-too-large"}};
        write_container_file(&run, snapshot, sealed, key);
        fs::remove(snapshot);
        http::Request put = server_request(http::Method::Put,
                                           "/v1/backup/db/" + clock::iso_date(clock::today()), seconds(300));
        put.headers = headers;
        put.body_file = sealed;
        run.watch(put);
        const Json reply = json_reply(std::move(put));
        if (!reply.is_object() || reply.value("ok", Json(false)) != Json(true)) {
            Json refusal{{"ok", false}};
            const std::string error = reply.is_object() ? text_of(reply, "error") : std::string();
            refusal["error"] = error.empty() ? "server" : error;
            return refusal;
        }
    }
    const std::int64_t sent = send_photos(run, key, headers);
    return Json{{"ok", true}, {"photos", sent}, {"at", db::now_iso().substr(0, 16)}};
}

Json list_for(const Run* run) {
    http::Request r = server_request(http::Method::Get, "/v1/backup/list", seconds(60));
    r.headers = _headers();
    if (run) run->watch(r);
    return json_reply(r);
}

// The restore's part after the store is in: the photos the computer lacks.
std::int64_t fetch_photos(const Run& run, const std::vector<http::Header>& headers) {
    const std::string key = _key();
    std::int64_t fetched = 0;
    const fs::path album = photos::root();
    const files::WorkFolder work(paths::data_dir(), "cloud-restore");
    const fs::path sealed = work.path() / "photo.cb1";
    for (const Json& entry : members(list_for(&run), "files")) {
        if (!entry.is_string()) continue;
        const std::string name = entry.get<std::string>();
        const std::size_t slash = name.find('/');
        if (slash == std::string::npos) continue;
        const std::string folder = name.substr(0, slash), file = name.substr(slash + 1);
        if (!plain_name(folder) || !plain_name(file)) continue;
        const fs::path target = album / folder / file;
        std::error_code ec;
        if (fs::exists(target, ec)) continue;
        http::Request get = server_request(http::Method::Get, "/v1/backup/files/" + name, seconds(120));
        get.headers = headers;
        get.max_body = container_bound(MAX_PHOTO);
        run.watch(get);
        if (!fetch(get, sealed)) continue;
        files::private_directory(album);
        files::private_directory(target.parent_path());
        read_container_file(&run, sealed, target, key, MAX_PHOTO);
        ++fetched;
    }
    return fetched;
}

}  // namespace

Json backup(Database& db, Runs& runs) {
    const Run run(runs);
    try {
        return backup_for(db, run);
    } catch (...) {
        // A failure the stop caused (a transfer cut, a file half read) is told as the stop.
        run.check();
        throw;
    }
}

Json listing() { return list_for(nullptr); }

Json restore(Database& db, std::string_view day, Runs& runs) {
    const Run run(runs);
    const auto headers = _headers();
    {
        std::optional<files::WorkFolder> work;
        fs::path payload;
        try {
            run.check();
            work.emplace(paths::data_dir(), "cloud-restore");
            const fs::path sealed = work->path() / "restore.cb1";
            payload = work->path() / "restore.db";
            const std::string key = _key();
            const std::uint64_t most = config::endpoints().cloud_store_max;
            http::Request get = server_request(http::Method::Get, "/v1/backup/db/" + std::string(day),
                                               seconds(300));
            get.headers = headers;
            get.max_body = container_bound(most);
            run.watch(get);
            if (!fetch(get, sealed))
                return Json{{"ok", false}, {"error", "Záloha z tohoto dne není k dispozici."}};
            read_container_file(&run, sealed, payload, key, most);
            fs::remove(sealed);
            run.check();
        } catch (const std::exception& e) {
            throw StoreUnchanged(e.what());
        }
        try {
            // Built afresh in our own schema and checked in the work folder, so
            // nothing is left to run on the live store once the copy is in.
            if (!db.restore(payload, work->path() / "fresh.db"))
                return Json{{"ok", false}, {"error", "Záloha je poškozená, zkuste jiný den."}};
        } catch (const std::exception& e) {
            // The copy is one transaction of the live store: it stayed whole.
            throw StoreUnchanged(e.what());
        }
    }
    return Json{{"ok", true}, {"photos", fetch_photos(run, headers)}};
}

}  // namespace temdix::cloudbackup
