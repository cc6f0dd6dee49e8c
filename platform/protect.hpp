#pragma once
// Secrets kept for the current user on this computer. A per-user random key
// lives in a file of its own, away from the shop's data, and the key that
// actually seals is derived from it together with the machine and the user, so
// a copied key file, or a copied database, opens nothing anywhere else.
//
// A sealed blob is: version byte 1, a 12-byte random nonce, the AES-256-GCM
// ciphertext and its 16-byte tag.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace temdix::platform {

// The key file could not be read or made.
class ProtectError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Seals bytes under the key in key_file, making that file (and its folder) on
// first use. Fails with ProtectError when no key can be had.
std::string protect(const std::filesystem::path& key_file, std::string_view plain);

// The bytes sealed in blob, or none when they will not open here: no key file,
// another key, another machine or user, a damaged or too short blob.
std::optional<std::string> unprotect(const std::filesystem::path& key_file, std::string_view blob);

}  // namespace temdix::platform
