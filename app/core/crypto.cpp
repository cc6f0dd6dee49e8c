/*
 * Wraps OpenSSL for random bytes, SHA-256, HMAC, HKDF, PBKDF2, AES-256-GCM and Ed25519 signature
 * checks. A library call that fails becomes crypto::Error through check, while a failed tag or
 * signature check is answered as false or std::nullopt instead. OpenSSL objects are held by small
 * owning structs or freed before check can throw, so a failure does not leave them allocated.
 * AesGcm keeps one cipher context whose direction is set at creation: sealing runs update then
 * tag, opening runs update then verify, and the one-shot functions follow that order.
 */
#include "app/core/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>

namespace temdix::crypto {
namespace {

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

void check(bool ok, const char* what) {
    if (!ok) throw Error(std::string("crypto: ") + what + " failed");
}

// The OpenSSL calls below take int lengths; a longer input throws rather than being cut short.
int int_size(std::string_view s) {
    check(s.size() <= static_cast<std::size_t>(INT_MAX), "size");
    return static_cast<int>(s.size());
}

struct CipherCtx {
    EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
    CipherCtx() { check(p != nullptr, "cipher context"); }
    ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
    CipherCtx(const CipherCtx&) = delete;
    CipherCtx& operator=(const CipherCtx&) = delete;
};

void check_gcm_key(std::string_view key, std::string_view nonce) {
    if (key.size() != 32) throw Error("crypto: AES-256 needs a 32-byte key");
    if (nonce.size() != GCM_NONCE) throw Error("crypto: GCM needs a 12-byte nonce");
}

}  // namespace

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    // An empty request makes no library call and returns an empty string.
    if (n > 0) check(RAND_bytes(bytes(out), static_cast<int>(n)) == 1, "random bytes");
    return out;
}

struct Sha256::State {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    // Also covers EVP_MD_CTX_new having returned null, since the && stops before initialising.
    check(state_->ctx && EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) == 1, "SHA-256");
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) {
    check(EVP_DigestUpdate(state_->ctx, data.data(), data.size()) == 1, "SHA-256");
}

std::string Sha256::finish() {
    std::string out(32, '\0');
    unsigned int len = 0;
    check(EVP_DigestFinal_ex(state_->ctx, bytes(out), &len) == 1 && len == 32, "SHA-256");
    // Re-initialising lets the same object hash a new message at once, starting from nothing
    // rather than continuing the last one.
    check(EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) == 1, "SHA-256");
    return out;
}

std::string sha256(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.finish();
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    std::string out(32, '\0');
    std::size_t len = out.size();
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    check(mac != nullptr, "HMAC");
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // A writable array because the parameter constructor takes char*; the size 0 lets OpenSSL take
    // the string's own length.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    // Each step runs only when the one before succeeded, a null context stopping the chain; both
    // objects are freed before check, so a failure leaves nothing behind.
    const bool ok = ctx && EVP_MAC_init(ctx, bytes(key), key.size(), params) == 1 &&
                    EVP_MAC_update(ctx, bytes(data), data.size()) == 1 &&
                    EVP_MAC_final(ctx, bytes(out), &len, out.size()) == 1;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    check(ok && len == 32, "HMAC");
    return out;
}

std::string hkdf_sha256(std::string_view key, std::string_view salt, std::string_view info,
                        std::size_t n) {
    std::string out(n, '\0');
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    check(kdf != nullptr, "HKDF");
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key.data()), key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
        OSSL_PARAM_construct_end()};
    // The derived length is the output's size, n, which the caller chooses.
    const bool ok = ctx && EVP_KDF_derive(ctx, bytes(out), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    check(ok, "HKDF");
    return out;
}

std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations,
                          std::size_t n) {
    std::string out(n, '\0');
    // Password and salt lengths pass int_size; iterations go to OpenSSL as given.
    check(PKCS5_PBKDF2_HMAC(password.data(), int_size(password), bytes(salt), int_size(salt),
                            iterations, EVP_sha256(), static_cast<int>(n), bytes(out)) == 1,
          "PBKDF2");
    return out;
}

struct AesGcm::State {
    CipherCtx c;
    // Chooses the encrypt or decrypt calls in update and which of tag and verify may be called.
    bool sealing = true;
};

AesGcm::AesGcm(std::unique_ptr<State> state) : state_(std::move(state)) {}
AesGcm::~AesGcm() = default;
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;

AesGcm AesGcm::sealing(std::string_view key, std::string_view nonce, std::string_view aad) {
    check_gcm_key(key, nonce);
    auto s = std::make_unique<State>();
    int len = 0;
    check(EVP_EncryptInit_ex(s->c.p, EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) == 1, "AES-GCM");
    // The AAD goes in as an update with no output, before any data; an empty AAD makes no call.
    if (!aad.empty()) check(EVP_EncryptUpdate(s->c.p, nullptr, &len, bytes(aad), int_size(aad)) == 1, "AES-GCM");
    return AesGcm(std::move(s));
}

AesGcm AesGcm::opening(std::string_view key, std::string_view nonce, std::string_view aad) {
    check_gcm_key(key, nonce);
    auto s = std::make_unique<State>();
    s->sealing = false;
    int len = 0;
    check(EVP_DecryptInit_ex(s->c.p, EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) == 1, "AES-GCM");
    if (!aad.empty()) check(EVP_DecryptUpdate(s->c.p, nullptr, &len, bytes(aad), int_size(aad)) == 1, "AES-GCM");
    return AesGcm(std::move(s));
}

void AesGcm::update(std::string_view in, char* out) {
    // GCM is a stream cipher: every byte in gives one byte out at once. Large
    // inputs go through in pieces that fit an int.
    constexpr std::size_t STEP = 1 << 30;
    for (std::size_t at = 0; at < in.size(); at += STEP) {
        const std::string_view part = in.substr(at, STEP);
        int len = 0;
        auto* to = reinterpret_cast<unsigned char*>(out + at);
        const int ok = state_->sealing
                           ? EVP_EncryptUpdate(state_->c.p, to, &len, bytes(part), int_size(part))
                           : EVP_DecryptUpdate(state_->c.p, to, &len, bytes(part), int_size(part));
        check(ok == 1 && static_cast<std::size_t>(len) == part.size(), "AES-GCM");
    }
}

std::string AesGcm::tag() {
    check(state_->sealing, "AES-GCM tag");
    unsigned char rest[16];
    int len = 0;
    // GCM's final step gives no further bytes, so len must be 0; the tag can be read only after
    // it.
    check(EVP_EncryptFinal_ex(state_->c.p, rest, &len) == 1 && len == 0, "AES-GCM");
    std::string out(GCM_TAG, '\0');
    check(EVP_CIPHER_CTX_ctrl(state_->c.p, EVP_CTRL_GCM_GET_TAG, GCM_TAG, bytes(out)) == 1, "AES-GCM");
    return out;
}

bool AesGcm::verify(std::string_view tag) {
    check(!state_->sealing, "AES-GCM verdict");
    // A tag of the wrong length is a failed check, answered as false, not an error.
    if (tag.size() != GCM_TAG) return false;
    // The control call takes a non-const pointer, so the tag is copied first.
    std::string copy(tag);
    check(EVP_CIPHER_CTX_ctrl(state_->c.p, EVP_CTRL_GCM_SET_TAG, GCM_TAG, copy.data()) == 1, "AES-GCM");
    unsigned char rest[16];
    int len = 0;
    // True only when the tag matches; the bytes update already wrote must be used only after this
    // answers true.
    return EVP_DecryptFinal_ex(state_->c.p, rest, &len) == 1;
}

std::string aes_gcm_seal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                         std::string_view aad) {
    AesGcm gcm = AesGcm::sealing(key, nonce, aad);
    std::string out(plaintext.size(), '\0');
    gcm.update(plaintext, out.data());
    // Ciphertext followed by the 16-byte tag: 100 bytes of plaintext give 116.
    return out + gcm.tag();
}

std::optional<std::string> aes_gcm_open(std::string_view key, std::string_view nonce,
                                        std::string_view sealed, std::string_view aad) {
    AesGcm gcm = AesGcm::opening(key, nonce, aad);
    // A wrong key or nonce length has already thrown in opening; a sealed text shorter than the
    // tag gives none.
    if (sealed.size() < GCM_TAG) return std::nullopt;
    const std::string_view body = sealed.substr(0, sealed.size() - GCM_TAG);
    std::string out(body.size(), '\0');
    gcm.update(body, out.data());
    // On a failed tag the decrypted bytes are dropped and none is returned.
    if (!gcm.verify(sealed.substr(body.size()))) return std::nullopt;
    return out;
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
    // Wrong key or signature lengths, and a key OpenSSL refuses, answer false rather than
    // throwing.
    if (public_key.size() != 32 || signature.size() != 64) return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(public_key), 32);
    if (!key) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 verifies the whole message in one call, so no digest is named and there is no update
    // step.
    const bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, bytes(signature), signature.size(), bytes(message),
                                     message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace temdix::crypto
