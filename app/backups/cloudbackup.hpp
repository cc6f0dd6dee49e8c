#pragma once
// Encrypted backups on the service's server. Every object stored there (the
// day's database, each car photo file) is one container: "CB1", a fresh
// 12-byte nonce, then the zlib-compressed file sealed with AES-256-GCM under
// the shop's backup key, the magic authenticated with it. The server sees
// names and sizes, never content.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/backups/cloudruns.hpp"
#include "app/core/json.hpp"
#include "app/net/online.hpp"
#include "app/store/db.hpp"

namespace temdix::cloudbackup {

inline constexpr std::string_view MAGIC = "CB1";
// What a photo's container may inflate to; a store's cap is config's
// cloud_store_max.
inline constexpr std::uint64_t MAX_PHOTO = std::uint64_t{64} << 20;

// A container that fails its check: not ours, altered, cut short, under
// another key, or inflating past its cap. Nothing of its content is used.
class ContainerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Containers are made and opened piece by piece: memory stays the same
// whatever the size of the file.
std::string _enc(std::string_view data, std::string_view key);
// Throws ContainerError; "Tohle není záloha Temdixu." when the magic is missing.
std::string _dec(std::string_view blob, std::string_view key, std::uint64_t max_size);
// The same between files. The target is written under a temporary name and
// synced, and takes its name only when whole; an opened payload only once
// the container's tag has checked.
void seal_file(const std::filesystem::path& payload, const std::filesystem::path& container,
               std::string_view key);
void open_file(const std::filesystem::path& container, const std::filesystem::path& payload,
               std::string_view key, std::uint64_t max_size);
// The longest container of a payload of at most max_size bytes.
std::uint64_t container_bound(std::uint64_t max_size);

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

// Both work in a WorkFolder of the data folder, which holds a plain copy of
// the store while they run: the user's alone, removed on the way out, and by
// the next start's sweep when the program was killed. runs.stop ends either.

// {ok, photos, at} or {ok: false, error}: the server's error code, or
// "store-too-large" for a store past config's cloud_store_max, which is
// refused before anything is sent. Throws Stopped when runs.stop ended it.
Json backup(Database& db, Runs& runs);
// The server's list {dbs, files} as it arrives.
Json listing();
// {ok, photos}, {ok: false, error}; throws StoreUnchanged for a failure that
// left the live store as it was (a stop among them), anything else once the
// restored day is in.
Json restore(Database& db, std::string_view day, Runs& runs);

// A restore failure that left the live store as it was.
class StoreUnchanged : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace temdix::cloudbackup
