#pragma once
// Encrypted backups on the service's server. Every object stored there (the
// day's database, each car photo file) is one container: "CB1", a fresh
// 12-byte nonce, then the zlib-compressed file sealed with AES-256-GCM under
// the shop's backup key, the magic authenticated with it. The server sees
// names and sizes, never content.

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.hpp"
#include "app/net/online.hpp"
#include "app/store/db.hpp"

namespace temdix::cloudbackup {

inline constexpr std::string_view MAGIC = "CB1";
// What a container may inflate to: a store, or one photo file.
inline constexpr std::size_t MAX_DATABASE = std::size_t{1} << 30;
inline constexpr std::size_t MAX_PHOTO = std::size_t{64} << 20;

// A container that fails its check: not ours, altered, cut short, under
// another key, or inflating past its cap. Nothing of its content is used.
class ContainerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string _enc(std::string_view data, std::string_view key);
// Throws ContainerError; "Tohle není záloha Temdixu." when the magic is missing.
std::string _dec(std::string_view blob, std::string_view key, std::size_t max_size = MAX_DATABASE);

// The identity headers, built afresh.
std::vector<http::Header> _headers();
// Online services on and a secret issued.
bool ready();
// The 32-byte backup key: cached in the installation state, else asked of
// the server once and cached as sent.
std::string _key();
// The key in base-32, in groups of four joined by "-", for the drawer.
std::string recovery_code();
// Base-32 grouping of any key (the part of recovery_code that needs no server).
std::string _group_code(std::string_view key);

// {ok, photos, at} or {ok: false, error}.
Json backup(Database& db);
// The server's list {dbs, files} as it arrives.
Json listing();
// {ok, photos}, {ok: false, error}; throws StoreUnchanged for a failure that
// left the live store as it was, anything else once the restored day is in.
Json restore(Database& db, std::string_view day);

// A restore failure that left the live store as it was.
class StoreUnchanged : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace temdix::cloudbackup
