#pragma once
// Everything that talks to the shop's mail server: the known providers, the
// mailbox test, sending one document with its PDF, one Czech sentence for any
// failure, and the sealing of the stored password. Nothing here stores, logs or
// keeps a connection between calls.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace temdix::mailer {

struct Preset {
    std::string_view key;
    std::string_view name;
    std::string host;
    int port;
    std::string_view security;
    std::string_view hint;
};

// The known providers, in the order the settings offer them.
const std::vector<Preset>& presets();
// The provider under key, or none.
const Preset* preset(std::string_view key);

// The mailbox as the stored settings give it, password in plain.
struct Config {
    std::string preset;
    std::string address;
    std::string host;
    std::string port;      // whole number as text; empty means 465
    std::string security;  // "starttls", else implicit TLS
    std::string password;
};

// Why sending or the test failed; explain words each kind.
enum class Kind {
    login = 1,       // the server refused address and password
    recipients = 2,  // the server took none of the recipients
    system = 3,      // no connection, no TLS, a file that cannot be read
    smtp = 4,        // the exchange cannot go on, or the connection was lost
    other = 5,       // anything else: a bad port text, a line break in a header
};

class Failure : public std::runtime_error {
public:
    Failure(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Logs in and quits; fails with a Failure.
void test(const Config& cfg);

// One message, built whole (the PDF read included) before any connection.
struct Letter {
    std::string to;
    std::string subject;
    std::string body;
    std::filesystem::path attachment;
    std::string sender_name;
    std::string reply_to;
};

// The message as it goes over the wire, CRLF line ends.
std::string message(const Config& cfg, const Letter& letter);

// Sends the letter; fails with a Failure. Once the server has taken the data
// the call succeeds, whatever the goodbye does.
void send(const Config& cfg, const Letter& letter);

// The link that opens a new message in the user's own mail program: each value
// as UTF-8 bytes, percent-encoded but for letters, digits, "_.-~", and "@" in
// the recipient and "/" in subject and body.
std::string mailto(std::string_view to, std::string_view subject, std::string_view body);

// One Czech sentence of advice for any failure; never fails.
std::string explain(const std::exception& e) noexcept;

// The mailbox password as the settings store it: platform::protect_text and
// unprotect_text under the user's key file (paths::protect_key_file).
std::string protect(std::string_view text);
std::string unprotect(std::string_view token);

}  // namespace temdix::mailer
