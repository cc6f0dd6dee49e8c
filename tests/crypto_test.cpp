/*
 * Tests the crypto wrappers in three groups. Digests, HMAC and key derivations are compared,
 * through codec::hex, against fixed hex results. AES-GCM is sealed and opened both in one call and
 * in pieces, with each kind of tampering expected to be refused. Ed25519 verification is checked
 * with a key pair and signature made directly through OpenSSL, so the wrapper is judged against an
 * independent signer.
 */
#include "app/core/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "app/core/codec.hpp"

namespace temdix::crypto {
namespace {

TEST(Crypto, DigestsAndDerivationsMatchPublishedVectors) {
    EXPECT_EQ(codec::hex(sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Feeding "a" then "bc" must give the same digest as hashing "abc" in one call.
    Sha256 h;
    h.update("a");
    h.update("bc");
    EXPECT_EQ(h.finish(), sha256("abc"));
    // A second finish with no updates in between yields the empty-input digest, so finish must
    // reset the state.
    EXPECT_EQ(h.finish(), sha256(""));  // starts afresh after a result
    // RFC 4231 case 2, RFC 5869 case 1, RFC 7914's PBKDF2-HMAC-SHA256 vector.
    EXPECT_EQ(codec::hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    using namespace std::string_literals;
    // The s suffix makes a std::string, which keeps the leading zero byte of the salt that a char
    // pointer would stop at.
    EXPECT_EQ(codec::hex(hkdf_sha256(std::string(22, '\x0b'),
                                     "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c"s,
                                     "\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9", 42)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    EXPECT_EQ(codec::hex(pbkdf2_sha256("passwd", "salt", 1, 16)), "554dd37fe6a9693b2cee02541a3cf978");
}

TEST(Crypto, SealedTextOpensOnlyUnchanged) {
    const std::string key(32, 'k'), nonce(12, 'n');
    const std::string sealed = aes_gcm_seal(key, nonce, "Čistá data", "hlava");
    // The sealed output is the ciphertext, as long as the plaintext, followed by GCM_TAG tag
    // bytes.
    ASSERT_EQ(sealed.size(), std::string("Čistá data").size() + GCM_TAG);
    EXPECT_EQ(aes_gcm_open(key, nonce, sealed, "hlava"), "Čistá data");
    struct Case {
        const char* what;
        std::string key, sealed, aad;
    };
    std::string flipped = sealed;
    flipped[0] ^= 1;
    std::string bad_tag = sealed;
    bad_tag.back() ^= 1;
    // Each case changes one input, and opening must then return a false value rather than throw.
    const Case refused[] = {
        {"another key", std::string(32, 'x'), sealed, "hlava"},
        {"changed text", key, flipped, "hlava"},
        {"changed tag", key, bad_tag, "hlava"},
        {"other associated data", key, sealed, "jiná"},
        {"shorter than a tag", key, sealed.substr(0, 15), "hlava"},
    };
    for (const auto& c : refused) EXPECT_FALSE(aes_gcm_open(c.key, nonce, c.sealed, c.aad)) << c.what;
    // A 16-byte key makes sealing throw Error, unlike a failed open, which returns a false value.
    EXPECT_THROW(aes_gcm_seal(std::string(16, 'k'), nonce, "x"), Error);
    EXPECT_NE(random_bytes(16), random_bytes(16));
}

TEST(Crypto, SealingInPiecesIsSealingWhole) {
    const std::string key(32, 'k'), nonce(12, 'n'), text = random_bytes(100000);
    // The pieces are 0-0 (empty), 0-1, 1-15, 15-16, 16-17, 17-4096, 4096-99999 and 99999-100000.
    // They straddle 16-byte block edges, so the sealer must carry partial blocks across calls.
    const std::size_t cuts[] = {0, 1, 15, 16, 17, 4096, 99999};
    AesGcm seal = AesGcm::sealing(key, nonce, "hlava");
    std::string sealed(text.size(), '\0');
    // The loop runs one time more than there are cuts, and its last piece ends at text.size().
    for (std::size_t i = 0, at = 0; i <= std::size(cuts); ++i) {
        const std::size_t to = i < std::size(cuts) ? cuts[i] : text.size();
        // Output is written at the same offset as the input piece, into a buffer sized beforehand
        // to the whole text.
        seal.update(std::string_view(text).substr(at, to - at), sealed.data() + at);
        at = to;
    }
    // Appending the tag after every update must give exactly the one-shot layout of ciphertext
    // followed by tag.
    sealed += seal.tag();
    EXPECT_EQ(sealed, aes_gcm_seal(key, nonce, text, "hlava"));

    const std::string_view body(sealed.data(), text.size());
    // Each pass opens the body in two pieces; the second pass flips one tag bit, which verify must
    // report as false.
    for (const bool changed : {false, true}) {
        AesGcm open = AesGcm::opening(key, nonce, "hlava");
        std::string plain(text.size(), '\0');
        open.update(body.substr(0, 5000), plain.data());
        open.update(body.substr(5000), plain.data() + 5000);
        std::string tag = sealed.substr(text.size());
        if (changed) tag[3] ^= 1;
        EXPECT_EQ(open.verify(tag), !changed);
        // The plaintext is compared only when the tag verifies; the output left after a failed
        // verify is not checked.
        if (!changed) {
            EXPECT_EQ(plain, text);
        }
    }
}

TEST(Crypto, Ed25519AcceptsOnlyTheSignedBytesUnderTheRightKey) {
    // A fresh key pair is generated on each run, so no fixed key is involved.
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    ASSERT_TRUE(ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &pkey) == 1);
    EVP_PKEY_CTX_free(ctx);
    std::string pub(32, '\0');
    std::size_t len = 32;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(pub.data()), &len), 1);
    const std::string message = R"({"version": "0.2"})";
    std::string sig(64, '\0');
    std::size_t sig_len = 64;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey), 1);
    ASSERT_EQ(EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()),
              1);
    EVP_MD_CTX_free(md);
    // The public key and signature were copied into strings, so the OpenSSL objects can be freed
    // before verifying.
    EVP_PKEY_free(pkey);

    EXPECT_TRUE(ed25519_verify(pub, message, sig));
    // The refusals cover one extra message byte, a wrong 32-byte key, a 63-byte signature and a
    // 31-byte key; each must give false rather than throw.
    EXPECT_FALSE(ed25519_verify(pub, message + " ", sig));
    EXPECT_FALSE(ed25519_verify(std::string(32, '\x01'), message, sig));
    EXPECT_FALSE(ed25519_verify(pub, message, sig.substr(0, 63)));
    EXPECT_FALSE(ed25519_verify(pub.substr(0, 31), message, sig));
}

}  // namespace
}  // namespace temdix::crypto
