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

TEST_F(ProtectTest, CzechTextComesBackAndEachTokenIsNew) {
    const std::string secret = "Řeřicha žluťoučká 123 +/=";
    const std::string a = mailer::protect(secret);
    const std::string b = mailer::protect(secret);
    EXPECT_NE(a, b);
    EXPECT_EQ(mailer::unprotect(a), secret);
    EXPECT_EQ(mailer::unprotect(b), secret);
    EXPECT_EQ(a.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(mailer::protect(""), "");
    EXPECT_EQ(mailer::unprotect(""), "");
}

TEST_F(ProtectTest, KeyFileIsPrivateAndOutsideTheData) {
    mailer::protect("x");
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
    const std::string token = mailer::protect("abcd");
    ASSERT_NE(token.back(), '=');
    // Line breaks and blanks inside are skipped.
    std::string wrapped = token;
    wrapped.insert(10, "\r\n ");
    EXPECT_EQ(mailer::unprotect(wrapped), "abcd");
    // One character short is no Base64 at all.
    EXPECT_THROW(mailer::unprotect(token.substr(0, token.size() - 1)), codec::DecodeError);
    // A flipped byte, or a blob too short to hold a tag, opens to nothing.
    std::string blob = codec::base64_lenient(token);
    blob[blob.size() / 2] ^= 1;
    EXPECT_EQ(mailer::unprotect(codec::base64(blob)), "");
    EXPECT_EQ(mailer::unprotect(codec::base64("\x01short")), "");
}

TEST_F(ProtectTest, AnotherKeyOpensNothing) {
    const std::string token = mailer::protect("heslo");
    fs::remove(paths::protect_key_file());
    EXPECT_EQ(mailer::unprotect(token), "");  // no key at all
    mailer::protect("jiné");                  // a new key
    EXPECT_EQ(mailer::unprotect(token), "");
}

TEST_F(ProtectTest, OpenedBytesMustBeUtf8) {
    const std::string token =
        codec::base64(platform::protect(paths::protect_key_file(), "\xC3\x28"));
    EXPECT_THROW(mailer::unprotect(token), std::exception);
}

TEST_F(ProtectTest, KeyThatCannotBeMadeFailsWithTheSentence) {
    std::ofstream(dir.path() / "keys") << "not a folder";
    try {
        mailer::protect("heslo");
        FAIL() << "protected without a key";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Heslo se nepodařilo zašifrovat.");
    }
}

}  // namespace
}  // namespace temdix
