#pragma once
// The program's cryptography, all on OpenSSL 3: random bytes, hashing, key
// derivation, authenticated encryption and signature checks. Keys and
// plaintexts are byte strings; every library failure throws crypto::Error.

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace temdix::crypto {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bytes from the system's cryptographic generator.
std::string random_bytes(std::size_t n);

// Raw 32-byte digest.
std::string sha256(std::string_view data);

// A digest over data that arrives in pieces (downloads, large files).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    void update(std::string_view data);
    // Raw 32-byte digest; the object then starts afresh.
    std::string finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::string hmac_sha256(std::string_view key, std::string_view data);
std::string hkdf_sha256(std::string_view key, std::string_view salt, std::string_view info,
                        std::size_t n);
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations,
                          std::size_t n);

inline constexpr std::size_t GCM_NONCE = 12;
inline constexpr std::size_t GCM_TAG = 16;

// AES-256-GCM over data that passes in pieces of any size, each coming out as
// long as it went in. Sealing ends with the tag; opening ends with the tag's
// verdict, and nothing that came out may be used before it is true.
class AesGcm {
public:
    static AesGcm sealing(std::string_view key32, std::string_view nonce12, std::string_view aad = {});
    static AesGcm opening(std::string_view key32, std::string_view nonce12, std::string_view aad = {});
    ~AesGcm();
    AesGcm(AesGcm&&) noexcept;
    AesGcm& operator=(AesGcm&&) noexcept;

    // Writes in.size() bytes to out.
    void update(std::string_view in, char* out);
    // Sealing: the 16-byte tag of everything that passed.
    std::string tag();
    // Opening: whether tag is the one of everything that passed.
    bool verify(std::string_view tag);

private:
    struct State;
    explicit AesGcm(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// AES-256-GCM: ciphertext followed by its 16-byte tag.
std::string aes_gcm_seal(std::string_view key32, std::string_view nonce12, std::string_view plaintext,
                         std::string_view aad = {});
// None when the tag does not verify or the input is shorter than a tag; no
// plaintext is handed out before the tag has been checked.
std::optional<std::string> aes_gcm_open(std::string_view key32, std::string_view nonce12,
                                        std::string_view ciphertext_and_tag,
                                        std::string_view aad = {});

// A raw 32-byte Ed25519 public key's verdict on a 64-byte signature; a key or
// signature of the wrong size is simply not a match.
bool ed25519_verify(std::string_view public_key32, std::string_view message,
                    std::string_view signature64);

}  // namespace temdix::crypto
