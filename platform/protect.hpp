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

// A secret as a printable token for the current user on this computer, and
// back: the sealed blob as standard Base64 with "=" padding, the form the
// settings store (the mailbox password, the phone key). "" stands for no
// secret both ways. unprotect_text answers "" for a token that will not open
// here; a token that is not Base64 (codec::DecodeError), or that opens to
// bytes that are not UTF-8, fails. protect_text fails with the ValueError
// "Heslo se nepodařilo zašifrovat." whatever stopped it, so the page hears
// that sentence and not the key file's trouble.
std::string protect_text(const std::filesystem::path& key_file, std::string_view text);
std::string unprotect_text(const std::filesystem::path& key_file, std::string_view token);

}  // namespace temdix::platform
