#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/core/codec.hpp"
#include "app/documents/mailer.hpp"
#include "app/store/paths.hpp"
#include "platform/protect.hpp"
#include "support.hpp"

namespace temdix {
namespace {

namespace fs = std::filesystem;

// The key file goes under the alternative home, like a second shop's.
class ProtectTest : public ::testing::Test {
protected:
    ProtectTest() { setenv("TEMDIX_HOME", dir.path().c_str(), 1); }
    ~ProtectTest() override { unsetenv("TEMDIX_HOME"); }
    test::TempDir dir;
};

std::string seal(std::string_view text) {
    return platform::protect_text(paths::protect_key_file(), text);
}

std::string unseal(std::string_view token) {
    return platform::unprotect_text(paths::protect_key_file(), token);
}

TEST_F(ProtectTest, CzechTextComesBackAndEachTokenIsNew) {
    const std::string secret = "Řeřicha žluťoučká 123 +/=";
    const std::string a = seal(secret);
    const std::string b = seal(secret);
    EXPECT_NE(a, b);
    EXPECT_EQ(unseal(a), secret);
    EXPECT_EQ(unseal(b), secret);
    EXPECT_EQ(a.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(seal(""), "");
    EXPECT_EQ(unseal(""), "");
}

// The token is the sealed blob in standard Base64 with padding, the form the
// settings already hold; the mailbox password is sealed the same way.
TEST_F(ProtectTest, TokensAreTheStoredFormForEverySecret) {
    const std::string token = seal("heslo");
    EXPECT_EQ(token, codec::base64(codec::base64_lenient(token)));
    EXPECT_EQ(platform::unprotect(paths::protect_key_file(), codec::base64_lenient(token)),
              "heslo");
    EXPECT_EQ(mailer::unprotect(token), "heslo");
    EXPECT_EQ(unseal(mailer::protect("řeřicha")), "řeřicha");
}

TEST_F(ProtectTest, KeyFileIsPrivateAndOutsideTheData) {
    seal("x");
    const fs::path key = paths::protect_key_file();
    EXPECT_EQ(key, dir.path() / "keys" / "protect.key");
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(::stat(key.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(dir.path() / "data" / "protect.key"));
}

TEST_F(ProtectTest, DamagedTokens) {
    // Four bytes make a token without padding, so any cut leaves a broken group.
    const std::string token = seal("abcd");
    ASSERT_NE(token.back(), '=');
    // Line breaks and blanks inside are skipped.
    std::string wrapped = token;
    wrapped.insert(10, "\r\n ");
    EXPECT_EQ(unseal(wrapped), "abcd");
    // One character short is no Base64 at all.
    EXPECT_THROW(unseal(token.substr(0, token.size() - 1)), codec::DecodeError);
    // A flipped byte, or a blob too short to hold a tag, opens to nothing.
    std::string blob = codec::base64_lenient(token);
    blob[blob.size() / 2] ^= 1;
    EXPECT_EQ(unseal(codec::base64(blob)), "");
    EXPECT_EQ(unseal(codec::base64("\x01short")), "");
}

TEST_F(ProtectTest, AnotherKeyOpensNothing) {
    const std::string token = seal("heslo");
    fs::remove(paths::protect_key_file());
    EXPECT_EQ(unseal(token), "");  // no key at all
    seal("jiné");                  // a new key
    EXPECT_EQ(unseal(token), "");
}

TEST_F(ProtectTest, OpenedBytesMustBeUtf8) {
    const std::string token =
        codec::base64(platform::protect(paths::protect_key_file(), "\xC3\x28"));
    EXPECT_THROW(unseal(token), std::exception);
}

TEST_F(ProtectTest, KeyThatCannotBeMadeFailsWithTheSentence) {
    std::ofstream(dir.path() / "keys") << "not a folder";
    try {
        seal("heslo");
        FAIL() << "protected without a key";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Heslo se nepodařilo zašifrovat.");
    }
}

}  // namespace
}  // namespace temdix
