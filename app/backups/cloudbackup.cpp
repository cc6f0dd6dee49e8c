#include "app/backups/cloudbackup.hpp"

#include <zlib.h>

#include <stdlib.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <unordered_set>

#include "app/core/codec.hpp"
#include "app/core/clock.hpp"
#include "app/core/crypto.hpp"
#include "app/core/files.hpp"
#include "app/net/http.hpp"
#include "app/photos/photos.hpp"
#include "app/store/paths.hpp"

namespace temdix::cloudbackup {
namespace {

constexpr std::size_t HEADER = MAGIC.size() + crypto::GCM_NONCE;

std::string deflate_level6(std::string_view data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                             reinterpret_cast<const Bytef*>(data.data()),
                             static_cast<uLong>(data.size()), 6);
    if (rc != Z_OK) throw std::runtime_error("zlib: compression failed");
    out.resize(size);
    return out;
}

std::string inflate_capped(std::string_view data, std::size_t max_size) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) throw std::runtime_error("zlib: cannot start");
    std::string out;
    char buffer[1 << 16];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    std::size_t left = data.size();
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        if (z.avail_in == 0) {
            const std::size_t step = std::min<std::size_t>(left, UINT_MAX);
            z.avail_in = static_cast<uInt>(step);
            left -= step;
        }
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&z);
            throw ContainerError("zlib: damaged stream");
        }
        const std::size_t produced = sizeof buffer - z.avail_out;
        if (out.size() + produced > max_size) {
            inflateEnd(&z);
            throw ContainerError("zlib: payload over its size limit");
        }
        out.append(buffer, produced);
        if (rc == Z_OK && produced == 0 && z.avail_in == 0 && left == 0) {
            inflateEnd(&z);
            throw ContainerError("zlib: stream ends early");
        }
    }
    inflateEnd(&z);
    return out;
}

}  // namespace

std::string _enc(std::string_view data, std::string_view key) {
    const std::string nonce = crypto::random_bytes(crypto::GCM_NONCE);
    std::string out(MAGIC);
    out += nonce;
    out += crypto::aes_gcm_seal(key, nonce, deflate_level6(data), MAGIC);
    return out;
}

std::string _dec(std::string_view blob, std::string_view key, std::size_t max_size) {
    if (blob.substr(0, MAGIC.size()) != MAGIC) throw ContainerError("Tohle není záloha Temdixu.");
    if (blob.size() < HEADER + crypto::GCM_TAG) throw ContainerError("authentication failed");
    const auto plain = crypto::aes_gcm_open(key, blob.substr(MAGIC.size(), crypto::GCM_NONCE),
                                            blob.substr(HEADER), MAGIC);
    if (!plain) throw ContainerError("authentication failed");
    return inflate_capped(*plain, max_size);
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

namespace fs = std::filesystem;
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

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + p.string());
    return bytes;
}

// A folder of its own under the system's temporary folder, readable by the
// user alone, removed with its content on every way out.
class WorkDir {
public:
    WorkDir() {
        std::string pattern = (fs::temp_directory_path() / "temdix-cloud-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a work folder");
        path_ = pattern;
    }
    ~WorkDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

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

Json backup(Database& db) {
    const std::string key = _key();
    const auto headers = _headers();
    std::string sealed;
    {
        const WorkDir work;
        db.backup_to(work.path() / "temdix.db");
        sealed = _enc(read_file(work.path() / "temdix.db"), key);
    }
    http::Request put = server_request(http::Method::Put, "/v1/backup/db/" + clock::iso_date(clock::today()),
                                       seconds(300));
    put.headers = headers;
    put.body = std::move(sealed);
    const Json reply = json_reply(std::move(put));
    if (!reply.is_object() || reply.value("ok", Json(false)) != Json(true)) {
        Json refusal{{"ok", false}};
        const std::string error = reply.is_object() ? text_of(reply, "error") : std::string();
        refusal["error"] = error.empty() ? "server" : error;
        return refusal;
    }
    http::Request list = server_request(http::Method::Get, "/v1/backup/list", seconds(60));
    list.headers = headers;
    std::unordered_set<std::string> held;
    for (const Json& name : members(json_reply(list), "files"))
        if (name.is_string()) held.insert(name.get<std::string>());

    std::int64_t sent = 0;
    const fs::path photos = paths::data_dir() / "photos";
    std::error_code ec;
    if (fs::is_directory(photos, ec)) {
        for (const auto& entry : fs::recursive_directory_iterator(photos)) {
            if (!entry.is_regular_file() || entry.path().extension() != ".jpg") continue;
            const std::string name =
                entry.path().parent_path().filename().string() + "/" + entry.path().filename().string();
            if (held.count(name)) continue;
            http::Request up = server_request(http::Method::Put, "/v1/backup/files/" + name, seconds(120));
            up.headers = headers;
            up.body = _enc(read_file(entry.path()), key);
            if (http::send(up).status < 400) ++sent;
        }
    }
    return Json{{"ok", true}, {"photos", sent}, {"at", db::now_iso().substr(0, 16)}};
}

Json listing() {
    http::Request r = server_request(http::Method::Get, "/v1/backup/list", seconds(60));
    r.headers = _headers();
    return json_reply(r);
}

Json restore(Database& db, std::string_view day) {
    const auto headers = _headers();
    {
        const WorkDir work;
        std::string payload;
        try {
            const std::string key = _key();
            http::Request get = server_request(http::Method::Get, "/v1/backup/db/" + std::string(day),
                                               seconds(300));
            get.headers = headers;
            get.max_body = MAX_DATABASE + 64 * http::MiB;
            const http::Response answer = http::send(get);
            if (answer.status != 200)
                return Json{{"ok", false}, {"error", "Záloha z tohoto dne není k dispozici."}};
            payload = _dec(answer.body, key, MAX_DATABASE);
            photos::publish(work.path() / "restore.db", payload);
        } catch (const std::exception& e) {
            throw StoreUnchanged(e.what());
        }
        try {
            // Built afresh in our own schema and checked in the work folder, so
            // nothing is left to run on the live store once the copy is in.
            if (!db.restore(work.path() / "restore.db", work.path() / "fresh.db"))
                return Json{{"ok", false}, {"error", "Záloha je poškozená, zkuste jiný den."}};
        } catch (const std::exception& e) {
            // The copy is one transaction of the live store: it stayed whole.
            throw StoreUnchanged(e.what());
        }
    }
    const std::string key = _key();
    std::int64_t fetched = 0;
    const fs::path album = photos::root();
    for (const Json& entry : members(listing(), "files")) {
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
        get.max_body = MAX_PHOTO + 64 * 1024;
        const http::Response answer = http::send(get);
        if (answer.status != 200) continue;
        const std::string bytes = _dec(answer.body, key, MAX_PHOTO);
        files::private_directory(album);
        files::private_directory(target.parent_path());
        photos::publish(target, bytes);
        ++fetched;
    }
    return Json{{"ok", true}, {"photos", fetched}};
}

}  // namespace temdix::cloudbackup
