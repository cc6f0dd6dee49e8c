#include "platform/protect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "app/core/codec.hpp"
#include "app/core/crypto.hpp"
#include "app/core/errors.hpp"
#include "app/core/files.hpp"
#include "app/core/text.hpp"

namespace temdix::platform {
namespace {

constexpr char VERSION = '\x01';
constexpr std::size_t KEY_SIZE = 32;
constexpr std::size_t NONCE_SIZE = 12;
constexpr std::size_t TAG_SIZE = 16;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The file key, or none while there is no file of the right size. A link is
// not followed: the key is never read from somewhere else.
std::optional<std::string> read_key(const std::filesystem::path& file) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) != KEY_SIZE)
        return std::nullopt;
    std::string key(KEY_SIZE, '\0');
    std::size_t got = 0;
    while (got < KEY_SIZE) {
        const ssize_t n = ::read(fd.get(), key.data() + got, KEY_SIZE - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return key;
}

// Makes the key file whole before it has its name: the new key is written to a
// private temporary file and linked into place, so a reader never meets half a
// key and two first uses at once agree on one key (the loser's link fails and
// it reads the winner's).
std::string make_key(const std::filesystem::path& file) {
    const auto dir = file.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw ProtectError("Složku pro klíč nejde založit: " + ec.message());
    if (::chmod(dir.c_str(), 0700) != 0) throw ProtectError(errno_text("Složku pro klíč nejde zamknout"));

    try {
        files::PendingFile key(file);
        key.write(crypto::random_bytes(KEY_SIZE));
        key.commit_new();
    } catch (const std::system_error& e) {
        throw ProtectError("Klíč nejde uložit: " + e.code().message());
    }
    if (auto key = read_key(file)) return *key;
    throw ProtectError("Klíč nejde přečíst.");
}

std::string machine_id() {
    std::ifstream in("/etc/machine-id");
    std::string id;
    std::getline(in, id);
    return id;
}

// The key that seals: bound to this machine and this user as well as the file.
std::string sealing_key(std::string_view file_key) {
    const std::string info =
        "temdix protected text\n" + machine_id() + "\n" + std::to_string(::getuid());
    return crypto::hkdf_sha256(file_key, "temdix-protect-v1", info, KEY_SIZE);
}

}  // namespace

std::string protect(const std::filesystem::path& key_file, std::string_view plain) {
    auto file_key = read_key(key_file);
    try {
        if (!file_key) file_key = make_key(key_file);
        const std::string nonce = crypto::random_bytes(NONCE_SIZE);
        const std::string version(1, VERSION);
        return version + nonce +
               crypto::aes_gcm_seal(sealing_key(*file_key), nonce, plain, version);
    } catch (const crypto::Error& e) {
        throw ProtectError(e.what());
    }
}

std::optional<std::string> unprotect(const std::filesystem::path& key_file,
                                     std::string_view blob) {
    if (blob.size() < 1 + NONCE_SIZE + TAG_SIZE || blob.front() != VERSION) return std::nullopt;
    const auto file_key = read_key(key_file);
    if (!file_key) return std::nullopt;
    return crypto::aes_gcm_open(sealing_key(*file_key), blob.substr(1, NONCE_SIZE),
                                blob.substr(1 + NONCE_SIZE), blob.substr(0, 1));
}

std::string protect_text(const std::filesystem::path& key_file, std::string_view text) {
    if (text.empty()) return {};
    try {
        return codec::base64(protect(key_file, text));
    } catch (const std::exception&) {
        throw ValueError("Heslo se nepodařilo zašifrovat.");
    }
}

std::string unprotect_text(const std::filesystem::path& key_file, std::string_view token) {
    if (token.empty()) return {};
    auto plain = unprotect(key_file, codec::base64_lenient(token));
    if (!plain) return {};
    if (!text::is_utf8(*plain)) throw ValueError("Uložený text není platné UTF-8.");
    return std::move(*plain);
}

}  // namespace temdix::platform
