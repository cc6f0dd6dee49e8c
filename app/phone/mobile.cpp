#include "app/phone/mobile.hpp"

#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "app/core/clock.hpp"
#include "app/core/codec.hpp"
#include "app/core/config.hpp"
#include "app/core/crypto.hpp"
#include "app/core/errors.hpp"
#include "app/core/json_text.hpp"
#include "app/core/log.hpp"
#include "app/core/values.hpp"
#include "app/net/online.hpp"
#include "app/pdf/qr.hpp"
#include "app/photos/photos.hpp"
#include "app/shell/api.hpp"
#include "app/store/db.hpp"
#include "app/store/paths.hpp"
#include "platform/protect.hpp"

namespace temdix::mobile {
namespace {

using namespace std::chrono_literals;

// Serialises whole sync cycles, across every Mobile of the process.
std::timed_mutex _lock;

std::mutex transport_lock;
Transport& transport_slot() {
    static Transport t;
    return t;
}

constexpr std::string_view PAIR_FAILED =
    "Nepodařilo se spojit se serverem Temdixu. Zkontrolujte internet.";
constexpr std::string_view CHANGE_FAILED = "Změna z telefonu se nepovedla";
constexpr std::string_view SYNC_FAILED = "Telefon: synchronizace selhala";
constexpr std::string_view LIST_UNREAD =
    "Změny z telefonů se nepodařilo načíst: server poslal seznam změn příliš velký nebo "
    "poškozený. Temdix to zkouší znovu při každé synchronizaci.";

constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t ENVELOPE_EXTRA = crypto::GCM_NONCE + crypto::GCM_TAG;
constexpr std::size_t MAX_PHOTO = 40 * http::MiB + ENVELOPE_EXTRA;
// How long a handled change's id is kept: far beyond any list the relay hands
// out again, whose entries wait for an acknowledgement a cycle or a few away.
constexpr auto CHANGES_REMEMBERED = std::chrono::days(60);
constexpr double PHOTO_WAIT_MIN = 60;

std::string without_trailing_slash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string seal(std::string_view key, std::string_view data) {
    const std::string nonce = crypto::random_bytes(crypto::GCM_NONCE);
    return nonce + crypto::aes_gcm_seal(key, nonce, data);
}

std::optional<std::string> open(std::string_view key, std::string_view blob) {
    if (blob.size() < ENVELOPE_EXTRA) return std::nullopt;
    return crypto::aes_gcm_open(key, blob.substr(0, crypto::GCM_NONCE),
                                blob.substr(crypto::GCM_NONCE));
}

// All but RFC 3986's unreserved characters as %XX; "." and ".." wholly, so the
// server's id can never form a dot segment of the path.
std::string path_segment(std::string_view id) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    const bool dots = id == "." || id == "..";
    std::string out;
    for (unsigned char c : id) {
        const bool keep = !dots && (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~');
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

// A change entry's id, when it is one the relay can be told about.
std::optional<std::string> entry_id(const Json& entry) {
    if (!entry.is_object() || !entry.contains("id")) return std::nullopt;
    const Json& id = entry["id"];
    if (id.is_string()) return id.get<std::string>();
    if (id.is_number_integer()) return id.dump();
    return std::nullopt;
}

// Whether this run has not logged the entry yet. Bounded: a relay handing out
// ever new ones only gets one of them logged again now and then.
bool first_sight_of_unusable(const Json& entry) {
    static std::mutex lock;
    static std::unordered_set<std::string> seen;
    constexpr std::size_t KEPT = 4096;
    const std::string digest =
        crypto::sha256(entry.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
    std::lock_guard g(lock);
    if (seen.size() >= KEPT) seen.clear();
    return seen.insert(digest).second;
}

const Json& field(const Json& obj, std::string_view key) {
    static const Json none;
    if (!obj.is_object()) return none;
    const auto it = obj.find(key);
    return it == obj.end() ? none : *it;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
    const auto days = std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(m) /
                                            std::chrono::day(d));
    return days.time_since_epoch().count();
}

// Seconds since the epoch of "YYYY-MM-DDTHH:MM:SS[.f](Z|±HH:MM)", or none.
std::optional<double> parse_zoned(std::string_view s) {
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        if (at + n > s.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != ' ') ||
        s[13] != ':' || s[16] != ':')
        return std::nullopt;
    const auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2),
               mi = digits(14, 2), se = digits(17, 2);
    if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*y), std::chrono::month(*mo),
                                           std::chrono::day(*d)};
    if (!date.ok() || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;
    std::size_t at = 19;
    double fraction = 0;
    if (at < s.size() && s[at] == '.') {
        double scale = 0.1;
        ++at;
        const std::size_t start = at;
        while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) {
            fraction += (s[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start) return std::nullopt;
    }
    int offset = 0;
    const std::string_view zone = s.substr(at);
    if (zone == "Z" || zone == "z") {
        offset = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        const auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
        if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        offset = (*oh * 60 + *om) * 60 * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    const double local = static_cast<double>(days_from_civil(*y, *mo, *d)) * 86400 +
                         *h * 3600 + *mi * 60 + *se + fraction;
    return local - offset;
}

// The clock's local now as seconds since the epoch.
double now_utc_seconds() {
    const clock::LocalTime t = clock::now();
    std::tm tm{};
    tm.tm_year = static_cast<int>(t.date.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(t.date.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(t.date.day()));
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm)) + t.millisecond / 1000.0;
}

// How a change list fails that came but cannot be read: over its cap, or not
// JSON. Every other request of the pull catches these itself.
bool unreadable_list(const http::Failure& f) {
    return f.kind() == "too-large" || f.kind() == "json" || f.kind() == "utf8";
}

// The companion key the setting holds, when it opens here.
std::optional<std::string> stored_key(const std::string& stored) {
    std::string text;
    try {
        text = platform::unprotect_text(paths::protect_key_file(), stored);
    } catch (const std::exception&) {
        return std::nullopt;  // damaged beyond reading: the same as sealed elsewhere
    }
    auto bytes = codec::unbase64url(text);
    if (text.empty() || !bytes || bytes->size() != KEY_BYTES) return std::nullopt;
    return bytes;
}

// Whether a change failed for a reason outside itself, one that a later cycle
// may not meet: the store busy, read-only, full, failing or closed under it,
// the disk refusing a photo's files, memory running out.
bool outside_failure(const std::exception& e) {
    if (const auto* store = dynamic_cast<const DbError*>(&e)) {
        switch (store->code() & 0xff) {
            case SQLITE_BUSY:
            case SQLITE_LOCKED:
            case SQLITE_READONLY:
            case SQLITE_FULL:
            case SQLITE_IOERR:
            case SQLITE_CANTOPEN:
            case SQLITE_NOMEM:
            case SQLITE_PROTOCOL:
            case SQLITE_MISUSE:  // the store closed while the program ends
                return true;
            default:
                return false;
        }
    }
    return dynamic_cast<const std::system_error*>(&e) || dynamic_cast<const std::bad_alloc*>(&e);
}

// A number the list held beyond a double's range, which no field can carry.
bool holds_infinity(const Json& v) {
    if (v.is_number_float()) return !std::isfinite(v.get<double>());
    if (v.is_structured())
        for (const Json& e : v)
            if (holds_infinity(e)) return true;
    return false;
}

Json with_empty_text(const Json& v) {
    if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) return "";
    return v;
}

}  // namespace

// ---- Text forms ----

std::string b64u(std::string_view bytes) {
    return codec::base64url(bytes);
}

std::string unb64u(std::string_view text) {
    auto bytes = codec::unbase64url(text);
    if (!bytes) throw codec::DecodeError("not base64url text");
    return std::move(*bytes);
}

std::string app_url() {
    const std::string base = without_trailing_slash(online::server_url());
    if (base == config::PRODUCTION_SERVER_URL) return std::string(config::COMPANION_PAGE_URL);
    return base + "/m/";
}

std::vector<http::Header> _headers() {
    return online::identity_headers();
}

std::string _qr_svg(std::string_view text) {
    const qr::Matrix m = qr::encode(text);
    constexpr int UNIT = 6, QUIET = 2;
    const std::string dim = std::to_string((m.size + 2 * QUIET) * UNIT);
    std::string d;
    for (int y = 0; y < m.size; ++y)
        for (int x = 0; x < m.size; ++x)
            if (m.at(x, y))
                d += "M" + std::to_string((x + QUIET) * UNIT) + " " +
                     std::to_string((y + QUIET) * UNIT) + "h6v6h-6z";
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + dim + "\" height=\"" + dim +
           "\" viewBox=\"0 0 " + dim + " " + dim + "\"><path fill=\"#14213D\" d=\"" + d +
           "\"/></svg>";
}

double _age_min(const Json& stamp) {
    if (!stamp.is_string()) return 999;
    const auto then = parse_zoned(stamp.get<std::string>());
    if (!then) return 999;
    return (now_utc_seconds() - *then) / 60.0;
}

void set_transport(Transport transport) {
    std::lock_guard g(transport_lock);
    transport_slot() = std::move(transport);
}

std::string snapshot_text(const Json& snapshot) {
    return snapshot.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string content_hash(std::string_view text) {
    const auto at = text.find(",\"shop\"");
    return codec::hex(crypto::sha256(at == std::string_view::npos ? text : text.substr(at)));
}

std::string gzip(std::string_view data, int level) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("gzip: init failed");
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    const auto written = z.total_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate failed");
    out.resize(written);
    return out;
}

// ---- Mobile ----

Mobile::Mobile(Database& db) : _db(db) {}

Mobile::~Mobile() { stop(std::chrono::hours(24)); }

std::string Mobile::key() {
    if (auto opened = stored_key(_db.get_setting("mobile_key"))) return std::move(*opened);
    // Another program on the store may be making the first key this moment:
    // the look and the write in one writer transaction, so both seal under one.
    return _db.transaction([&] {
        const std::string stored = _db.get_setting("mobile_key");
        if (auto made = stored_key(stored)) return std::move(*made);
        const std::string fresh = crypto::random_bytes(KEY_BYTES);
        _db.set_setting("mobile_key", platform::protect_text(paths::protect_key_file(), b64u(fresh)));
        if (!stored.empty()) {
            // The phones hold the key that no longer opens: they cannot read what
            // is sealed from now on, so the page must show them as not paired.
            _db.set_setting("mobile_on", "");
            _db.set_setting("mobile_hash", "");
        }
        return fresh;
    });
}

bool Mobile::paired() {
    return _db.get_setting("mobile_on") == "1";
}

std::string Mobile::enc(std::string_view data) {
    return seal(key(), data);
}

std::string Mobile::dec(std::string_view blob) {
    auto content = open(key(), blob);
    if (!content) throw crypto::Error("the envelope does not open");
    return std::move(*content);
}

http::Response Mobile::_send(http::Method method, std::string_view path, int seconds,
                             const std::optional<Json>& json, std::optional<std::string> bytes,
                             std::size_t max_body) {
    http::Request r;
    r.method = method;
    r.url = without_trailing_slash(online::server_url()) + std::string(path);
    r.headers = _headers();
    r.max_body = max_body;
    r.redirects = http::Redirects::Any;
    const std::chrono::seconds limit(seconds);
    r.timeouts = {limit, limit, limit + config::RELAY_TOTAL_EXTRA};
    if (json) http::set_json(r, *json);
    if (bytes) r.body = std::move(*bytes);
    Transport t;
    {
        std::lock_guard g(transport_lock);
        t = transport_slot();
    }
    return t ? t(r) : http::send(r);
}

// ---- Pairing ----

Json Mobile::pair() {
    const std::string random = crypto::random_bytes(10);
    std::string code;
    for (unsigned char b : random) code += CODE_ALPHABET[b & 31];
    const std::string salt = crypto::random_bytes(16);
    const std::string code_key = crypto::pbkdf2_sha256(code, salt, PBKDF2_ITER, 32);
    const std::string wrapped = seal(code_key, key());

    Json body = Json::object();
    body["code_hash"] = codec::hex(crypto::sha256(code));
    body["wrapped"] = b64u(wrapped);
    body["salt"] = b64u(salt);
    const http::Response reply = _send(http::Method::Post, "/v1/m/pair", 15, body);
    if (reply.status >= 400) return {{"ok", false}, {"error", PAIR_FAILED}};

    _db.set_setting("mobile_on", "1");
    _db.set_setting("mobile_hash", "");
    // What it does not get done (the close ends it at once) the window's
    // next cycle does, or in the bridge the next sync the page asks for.
    _first_syncs.start("mobile_first_sync", [this] {
        try {
            sync();
        } catch (...) {
        }
    });

    const std::string url = app_url() + "#k=" + code;
    const Json answer = http::parse_json(reply.body);
    const Json expires = answer.is_object() && answer.contains("expires_at")
                             ? answer["expires_at"]
                             : Json(nullptr);
    return {{"ok", true},
            {"code", code.substr(0, 4) + "-" + code.substr(4, 4) + "-" + code.substr(8)},
            {"url", url},
            {"qr", _qr_svg(url)},
            {"expires", expires}};
}

void Mobile::unpair_code() {
    try {
        _send(http::Method::Delete, "/v1/m/pair", 10);
    } catch (const http::Failure&) {
        // a code nobody withdrew simply runs out on the server
    }
}

Json Mobile::devices() {
    try {
        const http::Response reply = _send(http::Method::Get, "/v1/m/devices", 10);
        return http::parse_json(reply.body);
    } catch (const http::Failure&) {
        return {{"ok", false}, {"devices", Json::array()}};
    }
}

bool Mobile::revoke(const std::string& dev_id) {
    try {
        return _send(http::Method::Post, "/v1/m/revoke", 10, Json{{"id", dev_id}}).status < 400;
    } catch (const http::Failure&) {
        return false;
    }
}

bool Mobile::reset() {
    try {
        if (_send(http::Method::Post, "/v1/m/reset", 15, Json::object()).status >= 400)
            return false;
    } catch (const http::Failure&) {
        return false;
    }
    _db.transaction([&] {
        _db.set_setting("mobile_key", "");
        _db.set_setting("mobile_on", "");
        _db.set_setting("mobile_hash", "");
        _db.run("DELETE FROM phone_changes");
    });
    return true;
}

// ---- Snapshot ----

// Written straight into text: on a large shop the tree of the same rows costs
// more than reading them.
std::string Mobile::snapshot_text() {
    const auto today = std::chrono::sys_days(clock::today());
    const std::string first = clock::iso_date(today - std::chrono::days(21));
    const std::string last = clock::iso_date(today + std::chrono::days(120));
    std::string shop = _db.get_setting("shop_name");
    if (shop.empty()) shop = _db.get_setting("supplier_name");

    JsonWriter w;
    w.begin_object();
    w.key("v").number(1);
    w.key("at").string(db::now_iso());
    w.key("shop").string(shop);
    w.key("hours").begin_array();
    w.string(_db.get_setting("work_start", "7:00")).string(_db.get_setting("work_end", "17:00"));
    w.end_array();

    w.key("mech").begin_array();
    for (const Json& m : _db.mechanics())
        w.begin_object().key("id").value(m["id"]).key("n").value(m["name"]).key("c").value(m["color"]).end_object();
    w.end_array();

    w.key("appts").begin_array();
    for (const Json& a : _db.appointments_between(first, last)) {
        w.begin_object();
        w.key("id").value(a["id"]);
        w.key("day").value(a["day"]);
        w.key("s").value(a["start_min"]);
        w.key("e").value(a["end_min"]);
        w.key("m").value(a["mechanic_id"]);
        w.key("cid").value(a["customer_id"]);
        w.key("kid").value(a["car_id"]);
        w.key("who").value(with_empty_text(field(a, "who")));
        w.key("ph").value(with_empty_text(field(a, "who_phone")));
        w.key("car").value(with_empty_text(field(a, "car")));
        w.key("spz").value(with_empty_text(field(a, "spz")));
        w.key("w").value(a["work"]);
        w.key("st").value(a["status"]);
        w.end_object();
    }
    w.end_array();

    const auto rows = [&](const char* sql, std::initializer_list<const char*> keys) {
        w.begin_array();
        _db.each(sql, {}, [&](const Row& r) {
            w.begin_object();
            int i = 0;
            for (const char* k : keys) r.write(w.key(k), i++);
            w.end_object();
        });
        w.end_array();
    };
    w.key("cust");
    rows("SELECT id, name, phone, city, kind FROM customers "
         "WHERE archived_at IS NULL OR archived_at = ''",
         {"id", "n", "ph", "city", "k"});
    w.key("cars");
    rows("SELECT k.id, k.customer_id, k.make, k.model, k.year, k.spz, k.vin, k.color, k.km, "
         "k.stk_until, k.engine, k.fuel FROM cars k JOIN customers c ON c.id = k.customer_id "
         "WHERE (k.archived_at IS NULL OR k.archived_at = '') "
         "AND (c.archived_at IS NULL OR c.archived_at = '')",
         {"id", "c", "mk", "md", "y", "spz", "vin", "col", "km", "stk", "eng", "fuel"});

    // The rows come grouped by vehicle: one list per vehicle, keyed by its id.
    w.key("reps").begin_object();
    std::optional<std::string> car;
    _db.each("SELECT car_id, day, title, km FROM (SELECT car_id, day, title, km, ROW_NUMBER() "
             "OVER (PARTITION BY car_id ORDER BY day DESC, id DESC) AS rn FROM repairs) "
             "WHERE rn <= 5 ORDER BY car_id, rn",
             {}, [&](const Row& r) {
                 std::string id = r.value(0).dump();
                 if (id != car) {
                     if (car) w.end_array();
                     w.key(id).begin_array();
                     car = std::move(id);
                 }
                 w.begin_object();
                 r.write(w.key("d"), 1);
                 r.write(w.key("t"), 2);
                 r.write(w.key("km"), 3);
                 w.end_object();
             });
    if (car) w.end_array();
    w.end_object();
    w.end_object();
    return w.take();
}

Json Mobile::snapshot() {
    return Json::parse(snapshot_text());
}

bool Mobile::push() {
    // Nothing changed since the last snapshot went up (no write of this
    // program, none of another, the same day for the calendar's window): the
    // phones already hold it, and an idle cycle costs no rebuild.
    const Database::Version version = _db.version();
    const auto today = clock::today();
    const std::string accepted = _db.get_setting("mobile_hash");
    if (_built && _built->version == version && _built->day == today && _built->hash == accepted)
        return false;
    const std::string text = snapshot_text();
    const std::string hash = content_hash(text);
    // An upload that fails leaves the hash unaccepted, so the next cycle builds again.
    _built = Built{version, today, hash};
    if (hash == accepted) return false;
    const http::Response reply =
        _send(http::Method::Put, "/v1/m/snap", 60, std::nullopt, enc(gzip(text, 6)));
    if (reply.status >= 400) return false;
    _db.set_setting("mobile_hash", hash);
    return true;
}

// ---- Phone changes ----

bool Mobile::_recorded(const std::string& id) {
    return !_db.one("SELECT 1 AS hit FROM phone_changes WHERE id = ?", {id}).is_null();
}

void Mobile::_forget_old_changes() {
    const auto cutoff = std::chrono::sys_days(clock::today()) - CHANGES_REMEMBERED;
    try {
        _db.run("DELETE FROM phone_changes WHERE seen_at < ?", {clock::iso_date(cutoff)});
    } catch (const DbError&) {
        // a store busy now leaves them to the next cycle's sweep
    }
}

int Mobile::pull() {
    const http::Response reply = _send(http::Method::Get, "/v1/m/ops", 20);
    if (reply.status >= 400) return 0;
    // A number beyond range in one entry must not make the whole list unreadable.
    const Json list = http::parse_json(reply.body, HugeNumbers::AsInfinity);
    if (!list.is_object()) throw http::Failure("json", "change list: not an object");
    Json ops = list.contains("ops") ? list["ops"] : Json::array();
    if (ops.is_null()) ops = Json::array();
    if (!ops.is_array()) throw http::Failure("json", "change list: ops is not a list");

    Json handled = Json::array();
    int applied = 0;
    bool recorded = false;
    for (const Json& entry : ops) {
        const auto id = entry_id(entry);
        if (!id) {
            // The relay is never told of it, so it comes back every cycle.
            if (first_sight_of_unusable(entry))
                log::error(CHANGE_FAILED, std::runtime_error("change entry without a usable id"));
            continue;
        }
        const bool photo = field(entry, "photo") == true;
        const bool photo_ok = field(entry, "photo_ok") == true;
        if (photo && !photo_ok && _age_min(field(entry, "created_at")) < PHOTO_WAIT_MIN) continue;

        // Written before (its acknowledgement was lost, or another program on
        // the store took it): no photo is fetched for it again.
        if (_recorded(*id)) {
            handled.push_back(entry["id"]);
            continue;
        }
        bool photo_lost = false;
        try {
            if (holds_infinity(entry)) throw std::out_of_range("change entry: number out of range");
            const Json change = http::parse_json(dec(unb64u(value::text_of(field(entry, "body")))));
            std::optional<std::string> bytes;
            if (photo && photo_ok) {
                const std::string path = "/v1/m/photo/" + path_segment(*id);
                try {
                    const http::Response p =
                        _send(http::Method::Get, path, 60, std::nullopt, std::nullopt, MAX_PHOTO);
                    if (p.status < 400) bytes = dec(p.body);
                } catch (const http::Failure& f) {
                    if (f.kind() == "too-large") {
                        // past the cap the change goes on without its photo
                    } else {
                        // like a photo on its way: asked for again until the
                        // change is an hour old
                        photo_lost = _age_min(field(entry, "created_at")) < PHOTO_WAIT_MIN;
                        throw;
                    }
                }
            }
            const Outcome outcome = _apply(change, bytes, &*id);
            recorded |= outcome != Outcome::Before;
            if (outcome == Outcome::Written) ++applied;
        } catch (const std::exception& e) {
            log::error(CHANGE_FAILED, e);
            if (photo_lost) continue;
            // Not the change's fault: it stays on the relay for a later cycle,
            // and so do the ones after it, which would meet the same store
            // (each after its own wait) and must not overtake it.
            if (outside_failure(e)) break;
        }
        handled.push_back(entry["id"]);
    }
    if (recorded) _forget_old_changes();
    if (!handled.empty()) {
        try {
            _send(http::Method::Post, "/v1/m/done", 15, Json{{"ids", handled}});
        } catch (const http::Failure& f) {
            // Its reply is not looked at: one over the cap still means the
            // relay took the list.
            if (f.kind() != "too-large") throw;
        }
    }
    return applied;
}

bool Mobile::apply(const Json& change, const std::optional<std::string>& photo) {
    return _apply(change, photo, nullptr) == Outcome::Written;
}

Mobile::Outcome Mobile::_apply(const Json& change, const std::optional<std::string>& photo,
                               const std::string* id) {
    const std::string t = value::text_unless_null(field(change, "t"));
    // The image work takes its time: done before the writer transaction, so
    // that the page's calls do not wait for it. Its files take their names
    // inside the transaction and stay once it has committed; every other way
    // out removes them, and a kill in between leaves them to the next start.
    if (t == "photo" && photo) {
        const value::Id car = value::to_id(field(change, "car_id"));
        // No folder for a vehicle the store does not know.
        if (!_db.one("SELECT id FROM cars WHERE id = ?", {car}).is_null()) {
            photos::NewPhoto files = photos::prepare_data(car, codec::base64(*photo));
            return _commit(t, change, &files, id);
        }
    }
    return _commit(t, change, nullptr, id);
}

Mobile::Outcome Mobile::_commit(const std::string& t, const Json& change, photos::NewPhoto* files,
                                const std::string* id) {
    const Outcome outcome = _db.transaction([&] {
        // Looked up again as a writer: another program on the store may
        // have taken the change since the first look.
        if (id && _recorded(*id)) return Outcome::Before;
        const bool written = _write(t, change, files);
        if (id) _db.run("INSERT INTO phone_changes (id, seen_at) VALUES (?, ?)", {*id, db::now_iso()});
        return written ? Outcome::Written : Outcome::Skipped;
    });
    if (files && outcome == Outcome::Written) files->keep();
    return outcome;
}

bool Mobile::_write(const std::string& t, const Json& change, photos::NewPhoto* files) {
    Api api(_db);
    auto has_id = [&] { return value::truthy(field(change, "id")); };

    if (t == "appt_save") {
        static constexpr const char* FIELDS[] = {"day",    "start_min", "end_min", "mechanic_id",
                                                 "customer_id", "car_id", "name", "phone",
                                                 "car_text",    "work",   "status"};
        Json data = Json::object();
        for (const char* f : FIELDS) data[f] = field(change, f);
        if (has_id()) {
            const Json stored = _db.appointment(value::to_id(change["id"]));
            if (stored.is_null()) return false;
            for (const char* f : FIELDS)
                if (data[f].is_null()) data[f] = field(stored, f);
            const Json& status = data["status"];
            if (status != "planned" && status != "working" && status != "done")
                data["status"] = field(stored, "status");
        } else {
            const Json& status = data["status"];
            if (status != "planned" && status != "working" && status != "done")
                data["status"] = "planned";
        }
        const Json result = api.save_appointment(data, has_id() ? change["id"] : Json(nullptr));
        return field(result, "ok") == true;
    }
    if (t == "appt_status" || t == "appt_delete") {
        const value::Id aid = value::to_id(field(change, "id"));
        if (_db.appointment(aid).is_null()) return false;
        if (t == "appt_status")
            api.set_appointment_status(aid, field(change, "status"));
        else
            api.delete_appointment(aid);
        return true;
    }
    if (t == "photo" && files) {
        // The vehicle went while the image was made: its folder holds nothing
        // anyone owns, and a later vehicle under the same id must not inherit it.
        if (_db.one("SELECT id FROM cars WHERE id = ?", {files->car()}).is_null()) {
            photos::remove_car(files->car());
            return false;
        }
        _db.add_photo(files->car(), files->stem());
        files->place();
        return true;
    }
    if (t == "customer") {
        const Json& car = field(change, "car");
        Json data = {{"kind", "person"},
                     {"name", field(change, "name").is_null() ? Json("") : change["name"]},
                     {"phone", field(change, "phone").is_null() ? Json("") : change["phone"]},
                     {"cars", value::truthy(car) ? Json::array({car}) : Json::array()}};
        return field(api.save_customer(data, nullptr), "ok") == true;
    }
    if (t == "car_km") {
        // Read and written in the one transaction: a reading the page stores
        // between them is never lowered.
        const value::Id car = value::to_id(field(change, "car_id"));
        const Json& sent = field(change, "km");
        const std::int64_t km = value::truthy(sent) ? value::to_id(sent) : 0;
        const Json row = _db.one("SELECT km FROM cars WHERE id = ?", {car});
        if (row.is_null()) return false;
        const std::int64_t stored = row["km"].is_number() ? row["km"].get<std::int64_t>() : 0;
        if (km <= stored) return false;
        api.save_car(car, {{"km", km}});
        return true;
    }
    return false;
}

// ---- Sync ----

Json Mobile::sync() {
    if (!online::online_services_enabled() || !paired()) return {{"ok", false}};
    std::lock_guard cycle(_lock);
    {
        std::lock_guard g(_stop_lock);
        if (_stopping) return {{"ok", false}};
    }
    int applied = 0;
    bool pushed = false;
    bool list_unread = false;
    try {
        try {
            applied = pull();
        } catch (const http::Failure& f) {
            // A list the relay keeps sending too large or broken would end
            // every cycle here for good, the snapshot never going up.
            if (!unreadable_list(f)) throw;
            list_unread = true;
        }
        {
            std::lock_guard g(_status_lock);
            _sync_error = list_unread ? std::string(LIST_UNREAD) : std::string();
        }
        pushed = push();
    } catch (const http::Failure&) {
        last_error = "offline";
        return {{"ok", false}, {"error", "offline"}};
    }
    if (list_unread) {
        last_error = "offline";
        return {{"ok", false}, {"error", "offline"}};
    }
    last_error.clear();
    if (applied > 0 && changed) changed(applied);
    return {{"ok", true}, {"applied", applied}, {"pushed", pushed}};
}

std::string Mobile::sync_error() {
    std::lock_guard g(_status_lock);
    return _sync_error;
}

void Mobile::loop() {
    for (;;) {
        try {
            sync();
        } catch (const std::exception& e) {
            log::error(SYNC_FAILED, e);
        }
        std::unique_lock g(_stop_lock);
        if (_wake.wait_for(g, std::chrono::seconds(INTERVAL), [this] { return _stopping; })) return;
    }
}

void Mobile::begin_stop() {
    {
        std::lock_guard g(_stop_lock);
        _stopping = true;
    }
    _wake.notify_all();
    _first_syncs.begin_end();
}

bool Mobile::stop(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    begin_stop();
    if (!_first_syncs.end(limit).empty()) return false;
    // Waits out a cycle that is running; later ones see the flag and end.
    std::unique_lock cycle(_lock, until);
    return cycle.owns_lock();
}

}  // namespace temdix::mobile
