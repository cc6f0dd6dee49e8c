#pragma once
// The phone companion: the companion key and its envelope, pairing, the sealed
// snapshot the phones read, the changes they send back, and the sync cycle.
//
// Everything the phones and the relay ever see is sealed under the companion
// key; the relay learns neither the key nor the pairing code.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.hpp"
#include "app/core/rounds.hpp"
#include "app/net/http.hpp"
#include "app/store/db.hpp"

namespace temdix::photos {
class NewPhoto;
}

namespace temdix::mobile {

// Pairing-code symbols: capitals without I and O, then 2 to 9; 32 of them, so
// each random byte's low five bits pick one without bias.
inline constexpr std::string_view CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr int PBKDF2_ITER = 210000;
inline constexpr int INTERVAL = 15;  // seconds between background cycles

// Base64url without "="; unb64u accepts missing fill and throws
// codec::DecodeError for text that is not base64url.
std::string b64u(std::string_view bytes);
std::string unb64u(std::string_view text);

// The page the phone opens at pairing ("#k=" and the code follow).
std::string app_url();

// The installation's identity for one relay request, as secret headers.
std::vector<http::Header> _headers();

// The dark modules of text's QR symbol as an SVG picture.
std::string _qr_svg(std::string_view text);

// Minutes since an ISO 8601 time stamp with a zone ("Z" or +hh:mm); 999 for
// anything else, so an unreadable stamp never holds a change back.
double _age_min(const Json& stamp);

// Every relay request goes through this; tests put a fake transport in.
using Transport = std::function<http::Response(const http::Request&)>;
void set_transport(Transport transport);  // empty: the real client again

class Mobile {
public:
    explicit Mobile(Database& db);
    // Stops as stop does, waiting as long as a cycle takes.
    ~Mobile();
    Mobile(const Mobile&) = delete;
    Mobile& operator=(const Mobile&) = delete;

    // ---- Key and envelope ----
    // The 32 key bytes, made and stored first when none opens.
    std::string key();
    bool paired();
    // nonce 12 ‖ AES-256-GCM ciphertext ‖ tag 16.
    std::string enc(std::string_view data);
    // Throws for an envelope that does not open under the key.
    std::string dec(std::string_view blob);

    // ---- Pairing ----
    Json pair();
    void unpair_code();
    Json devices();
    bool revoke(const std::string& dev_id);
    bool reset();

    // ---- Snapshot ----
    Json snapshot();
    // The snapshot as the phones receive it (what snapshot_text(snapshot()) gives).
    std::string snapshot_text();
    bool push();

    // ---- Phone changes ----
    int pull();
    bool apply(const Json& change, const std::optional<std::string>& photo);

    // ---- Sync ----
    Json sync();
    // Cycles until stop(); the first one at once.
    void loop();
    // No cycle starts from now on, and the pairing's first sync ends its
    // server talk at once (its changes stay with the relay for a later
    // cycle); returns at once.
    void begin_stop();
    // begin_stop, then up to limit for the pairing's first sync and a cycle
    // under way to end; answers whether they did.
    bool stop(std::chrono::milliseconds limit = std::chrono::minutes(1));

    std::string last_error;
    // A Czech sentence while the change list comes but cannot be read; empty
    // once a cycle reads it again.
    std::string sync_error();
    std::function<void(int)> changed;

private:
    Database& _db;
    std::mutex _stop_lock;
    std::condition_variable _wake;
    bool _stopping = false;
    std::mutex _status_lock;
    std::string _sync_error;

    // One relay request; a refusal is a Response, a transport failure throws.
    http::Response _send(http::Method method, std::string_view path, int seconds,
                         const std::optional<Json>& json = std::nullopt,
                         std::optional<std::string> bytes = std::nullopt,
                         std::size_t max_body = 8 * http::MiB);
    // The last snapshot built, and the store and day it was built from.
    struct Built {
        Database::Version version;
        std::chrono::year_month_day day;
        std::string hash;
    };
    std::optional<Built> _built;  // used under the cycle's lock

    // A phone change's fate. Before: a change of that id was handled already.
    enum class Outcome { Written, Skipped, Before };
    // The change written once: with id, the look for it, its writes and its
    // record are one writer transaction.
    Outcome _apply(const Json& change, const std::optional<std::string>& photo,
                   const std::string* id);
    // The same with a phone photo's files, made before the transaction and
    // placed inside it (none for any other change).
    Outcome _commit(const std::string& t, const Json& change, photos::NewPhoto* files,
                    const std::string* id);
    bool _write(const std::string& t, const Json& change, photos::NewPhoto* files);
    bool _recorded(const std::string& id);
    void _forget_old_changes();

    // The pairing's first syncs; declared last, so they end first.
    rounds::Rounds _first_syncs;
};

// Snapshot text helpers, shared with the tests and the benchmark.
std::string snapshot_text(const Json& snapshot);
std::string content_hash(std::string_view snapshot_text);
std::string gzip(std::string_view data, int level = 6);

}  // namespace temdix::mobile
