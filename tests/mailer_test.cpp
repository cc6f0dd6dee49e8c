// The mailer against a real mail server on loopback (aiosmtpd), over TLS made
// with a throw-away certificate authority.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "app/core/codec.hpp"
#include "app/core/config.hpp"
#include "app/documents/mailer.hpp"
#include "fake_server.hpp"
#include "support.hpp"

extern char** environ;

namespace temdix {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Two CAs, both trusted: one signed a certificate for 127.0.0.1, the other one
// for another name, so that one fails on its name alone.
struct Certificates {
    explicit Certificates(const fs::path& dir)
        : good(test::make_tls_files(dir / "good", "IP:127.0.0.1")),
          other(test::make_tls_files(dir / "other", "DNS:mail.jinde.example")),
          ca(dir / "trusted.pem") {
        // Both CA certificates go into one trusted file, so the certificate for another name is
        // rejected by its name, not by an unknown signer.
        std::ofstream(ca) << slurp(good.ca) << slurp(other.ca);
    }
    test::TlsFiles good, other;
    fs::path ca;
};

// The fake server as a child process; it stops when its stdin closes.
class Server {
public:
    // Spawns the fake server with its stdin and stdout on two pipes, then blocks until it prints
    // its first line, which is taken as the port; if the child exits first, the port is whatever
    // was read, possibly empty.
    Server(const fs::path& out, std::vector<std::string> options) {
        int in_pipe[2], out_pipe[2];
        EXPECT_EQ(pipe(in_pipe), 0);
        EXPECT_EQ(pipe(out_pipe), 0);
        std::vector<std::string> args{"/usr/bin/python3", TEMDIX_TEST_DIR "/fixtures/smtp_fake.py",
                                      "--out", out.string()};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        // The child must not hold the parent's ends: a writable copy of its own stdin would stop
        // it from ever seeing end of file, and end of file is how the destructor stops it.
        posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
        posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // Without closing the child's ends here, the read loop below could never see end of file
        // if the server died before printing.
        close(in_pipe[0]);
        close(out_pipe[1]);
        stdin_ = in_pipe[1];
        std::string line;
        char c;
        while (read(out_pipe[0], &c, 1) == 1 && c != '\n') line += c;
        close(out_pipe[0]);
        port_ = line;
    }
    ~Server() {
        // Closing stdin is the stop signal; waitpid then reaps the child, so no server outlives
        // its test.
        close(stdin_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    const std::string& port() const { return port_; }

private:
    pid_t pid_ = 0;
    int stdin_ = -1;
    std::string port_;
};

class MailerTest : public ::testing::Test {
protected:
    // Runs once for the whole suite: the certificates are made once, and the saved endpoints get a
    // new SMTP entry and the combined CA file, against which the mailer verifies the fake server.
    static void SetUpTestSuite() {
        ca_dir = new test::TempDir;
        fs::create_directories(ca_dir->path() / "good");
        fs::create_directories(ca_dir->path() / "other");
        certs = new Certificates(ca_dir->path());
        saved = config::endpoints();
        config::Endpoints e = saved;
        e.smtp = {milliseconds(3000), milliseconds(3000), milliseconds(0)};
        e.ca_file = certs->ca.string();
        config::set_endpoints(e);
    }
    static void TearDownTestSuite() {
        config::set_endpoints(saved);
        delete certs;
        delete ca_dir;
    }

    // Each test gets its own scratch folder, inbox and attachment; the attachment's name holds
    // spaces and a non-ASCII letter to exercise the encoded filename.
    MailerTest() {
        fs::create_directories(inbox());
        pdf = dir.path() / "Faktura F 2026-0001 Novák.pdf";
        std::string bytes = "%PDF-1.4\n";
        // 7 and 256 share no factor, so any 256 consecutive values of i*7 % 256 hit every byte
        // value once; the attachment therefore holds zero bytes and invalid UTF-8. Example: i = 37
        // gives 259 % 256 = 3.
        for (int i = 0; i < 5000; ++i) bytes += static_cast<char>(i * 7 % 256);
        std::ofstream(pdf, std::ios::binary) << bytes;
    }

    fs::path inbox() const { return dir.path() / "inbox"; }

    // Modes other than plain get the certificate and key of the chosen pair, and any cert other
    // than "good" picks the other pair; extra options go last.
    std::unique_ptr<Server> server(const std::string& mode, const std::string& cert = "good",
                                   std::vector<std::string> more = {}) {
        std::vector<std::string> options{"--mode", mode};
        if (mode != "plain") {
            const test::TlsFiles& files = cert == "good" ? certs->good : certs->other;
            for (auto& o : std::vector<std::string>{"--cert", files.cert.string(), "--key",
                                                    files.key.string()})
                options.push_back(o);
        }
        options.insert(options.end(), more.begin(), more.end());
        return std::make_unique<Server>(inbox(), options);
    }

    mailer::Config cfg(const Server& s, const std::string& security) const {
        // The port is wrapped in spaces, so every test that connects also requires the mailer to
        // accept it that way.
        return {.preset = "",
                .address = "dilna@example.cz",
                .host = "127.0.0.1",
                .port = " " + s.port() + " ",
                .security = security,
                .password = "tajne heslo"};
    }

    mailer::Letter letter() const {
        return {.to = "zakaznik@example.com",
                .subject = "Faktura F 2026/0001 – Autoservis Novák",
                .body = "Dobrý den,\n\nv příloze posíláme fakturu.\n",
                .attachment = pdf,
                .sender_name = "Autoservis Novák",
                .reply_to = "info@novak.cz"};
    }

    int delivered() const {
        int n = 0;
        // Counts only .eml files, one per delivered message; each match adds 1.
        for (const auto& e : fs::directory_iterator(inbox())) n += e.path().extension() == ".eml";
        return n;
    }

    static inline test::TempDir* ca_dir = nullptr;
    static inline Certificates* certs = nullptr;
    static inline config::Endpoints saved;
    test::TempDir dir;
    fs::path pdf;
};

TEST_F(MailerTest, ImplicitTlsAndStarttlsLogInAndDeliver) {
    for (const std::string security : {"ssl", "starttls"}) {
        SCOPED_TRACE(security);
        // The inbox is emptied for each mode, so message files are numbered from 1 again and quits
        // starts empty.
        fs::remove_all(inbox());
        fs::create_directories(inbox());
        auto s = server(security);
        // A mailbox test logs in and quits without sending: no message, one QUIT.
        EXPECT_NO_THROW(mailer::test(cfg(*s, security)));
        EXPECT_EQ(delivered(), 0);
        EXPECT_EQ(slurp(inbox() / "quits"), "QUIT\n");
        ASSERT_NO_THROW(mailer::send(cfg(*s, security), letter()));
        ASSERT_EQ(delivered(), 1);
        EXPECT_EQ(slurp(inbox() / "quits"), "QUIT\nQUIT\n");
        // The envelope holds the account address as sender and the letter's recipient, not the
        // Reply-To address.
        EXPECT_EQ(slurp(inbox() / "1.env"), "dilna@example.cz\nzakaznik@example.com\n");
    }
}

TEST_F(MailerTest, AnAddressOutsideAsciiGoesOnlyAsSuch) {
    for (const std::string security : {"ssl", "starttls"}) {
        SCOPED_TRACE(security);
        fs::remove_all(inbox());
        fs::create_directories(inbox());
        // With --smtputf8 the server offers that extension. The non-ASCII recipient then goes into
        // the envelope and the To header unencoded, and SMTPUTF8 is among the recorded options.
        auto s = server(security, "good", {"--smtputf8"});
        auto l = letter();
        l.to = "jiří@example.cz";
        ASSERT_NO_THROW(mailer::send(cfg(*s, security), l));
        ASSERT_EQ(delivered(), 1);
        EXPECT_EQ(slurp(inbox() / "1.env"), "dilna@example.cz\njiří@example.cz\n");
        EXPECT_NE(slurp(inbox() / "1.opt").find("SMTPUTF8"), std::string::npos);
        EXPECT_NE(slurp(inbox() / "1.eml").find("\r\nTo: jiří@example.cz\r\n"), std::string::npos);

        // Plain addresses go as before, without the option.
        ASSERT_NO_THROW(mailer::send(cfg(*s, security), letter()));
        EXPECT_EQ(slurp(inbox() / "2.opt").find("SMTPUTF8"), std::string::npos);
    }
}

// Message-ID, Date and the MIME boundary differ on every message.
std::string normalised(std::string m) {
    std::smatch found;
    // The boundary string is replaced at each occurrence, both in the Content-Type parameter and
    // in every delimiter line.
    if (std::regex_search(m, found, std::regex("boundary=\"([^\"]+)\""))) {
        const std::string b = found[1];
        for (std::size_t at; (at = m.find(b)) != std::string::npos;) m.replace(at, b.size(), "BOUNDARY");
    }
    // Only the local part of the Message-ID, three dot-separated numbers, is replaced; the domain
    // after @ stays and is compared.
    m = std::regex_replace(m, std::regex("Message-ID: <[0-9]+\\.[0-9]+\\.[0-9]+@"), "Message-ID: <ID@");
    m = std::regex_replace(m, std::regex("Date: [^\r]+"), "Date: DATE");
    return m;
}

TEST_F(MailerTest, MessageAsItArrives) {
    auto s = server("ssl");
    ASSERT_NO_THROW(mailer::send(cfg(*s, "ssl"), letter()));
    const std::string got = slurp(inbox() / "1.eml");

    std::smatch date;
    // The date is checked before normalising: weekday, day, month, year, time and a numeric zone
    // offset.
    ASSERT_TRUE(std::regex_search(got, date, std::regex("\r\nDate: ([^\r]+)\r\n")));
    EXPECT_TRUE(std::regex_match(date[1].str(), std::regex(R"(\w{3}, \d{1,2} \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4})")))
        << date[1];

    // Expected start of the message. Words in the sender name and subject that hold non-ASCII
    // characters go as encoded words, while ASCII words stay plain. The body is quoted-printable,
    // and the filename uses the percent-encoded UTF-8 parameter form.
    const std::string head =
        "From: Autoservis =?UTF-8?b?Tm92w6Fr?= <dilna@example.cz>\r\n"
        "To: zakaznik@example.com\r\n"
        "Subject: Faktura F 2026/0001 =?UTF-8?B?4oCTIEF1dG9zZXJ2aXMgTm92w6Fr?=\r\n"
        "Message-ID: <ID@example.cz>\r\n"
        "Reply-To: info@novak.cz\r\n"
        "Date: DATE\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"BOUNDARY\"\r\n"
        "\r\n"
        "--BOUNDARY\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n"
        "\r\n"
        "Dobr=C3=BD den,\r\n"
        "\r\n"
        "v p=C5=99=C3=ADloze pos=C3=ADl=C3=A1me fakturu.\r\n"
        "\r\n"
        "--BOUNDARY\r\n"
        "Content-Type: application/pdf\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment;\r\n"
        "\tfilename*=UTF-8''Faktura%20F%202026-0001%20Nov%C3%A1k.pdf\r\n"
        "\r\n";
    const std::string msg = normalised(got);
    ASSERT_EQ(msg.substr(0, head.size()), head);

    // The attachment's bytes are the file's, in lines of 76.
    const auto end = msg.find("\r\n--BOUNDARY--", head.size());
    ASSERT_NE(end, std::string::npos);
    const std::string b64 = msg.substr(head.size(), end - head.size());
    std::size_t line_start = 0;
    // Each line, measured between CR LF pairs, is at most 76 characters.
    for (std::size_t at; (at = b64.find("\r\n", line_start)) != std::string::npos; line_start = at + 2)
        EXPECT_LE(at - line_start, 76u);
    // Lenient decoding skips the line breaks, so the decoded bytes must match the file exactly.
    EXPECT_EQ(codec::base64_lenient(b64), slurp(pdf));
    for (std::size_t i = 0; i < got.size(); ++i)
        if (got[i] == '\n') {
            ASSERT_TRUE(i > 0 && got[i - 1] == '\r') << "bare line feed at " << i;
        }
}

TEST_F(MailerTest, HeaderTexts) {
    struct Case {
        std::string sender, reply;
        std::string from_line;
        bool reply_to;
    };
    // First case: a name with non-ASCII letters and a comma; its Reply-To differs from the account
    // address only in case, so it is left out. Second: an ASCII name with a comma, quoted whole.
    // Third: a name with CR LF, flattened so no Bcc header appears, with a different Reply-To
    // kept. Fourth: no name, giving the bare address.
    const Case cases[] = {
        {"Novák, s.r.o.", "DILNA@example.cz", "From: =?UTF-8?b?Tm92w6FrLA==?= \"s.r.o.\" <dilna@example.cz>", false},
        {"Servis Auto, s.r.o.", "", "From: \"Servis Auto, s.r.o.\" <dilna@example.cz>", false},
        {"Servis\r\nBcc: x@y.cz", "jiny@example.cz", "From: \"Servis  Bcc: x@y.cz\" <dilna@example.cz>", true},
        {"", "", "From: dilna@example.cz", false},
    };
    // Only the account address is set, so message builds the text without any server.
    mailer::Config c;
    c.address = "dilna@example.cz";
    for (const auto& k : cases) {
        SCOPED_TRACE(k.sender);
        auto l = letter();
        l.sender_name = k.sender;
        l.reply_to = k.reply;
        const std::string m = mailer::message(c, l);
        EXPECT_EQ(m.substr(0, m.find("\r\n")), k.from_line);
        EXPECT_EQ(m.find("\r\nReply-To: ") != std::string::npos, k.reply_to);
        EXPECT_EQ(m.find("\r\nBcc:"), std::string::npos);
    }
}

TEST_F(MailerTest, FailureKinds) {
    using K = mailer::Kind;
    struct Case {
        const char* what;
        std::string mode, cert;
        std::vector<std::string> options;
        std::function<void(mailer::Config&, mailer::Letter&)> change;
        bool test_too;  // the mailbox test fails the same way
        K kind;
    };
    // These fail as system errors: the closed port, the name mismatch, implicit TLS against a
    // plain server and the missing file. A missing STARTTLS or AUTH is smtp, as is a non-ASCII
    // recipient without the server's SMTPUTF8 in either mode. A port that is no number and line
    // breaks in a header are other.
    const Case cases[] = {
        {"wrong password", "ssl", "good", {}, [](auto& c, auto&) { c.password = "spatne"; }, true, K::login},
        {"refused recipient", "ssl", "good", {}, [](auto&, auto& l) { l.to = "refuse@example.com"; }, false, K::recipients},
        {"closed port", "ssl", "good", {}, [](auto& c, auto&) { c.port = "1"; }, true, K::system},
        {"certificate for another name", "ssl", "other", {}, [](auto&, auto&) {}, true, K::system},
        {"implicit TLS at a plain server", "plain", "", {}, [](auto&, auto&) {}, true, K::system},
        {"no STARTTLS", "plain", "", {}, [](auto& c, auto&) { c.security = "starttls"; }, true, K::smtp},
        {"no AUTH", "ssl", "good", {"--no-auth"}, [](auto&, auto&) {}, true, K::smtp},
        {"port that is no number", "ssl", "good", {}, [](auto& c, auto&) { c.port = "46x"; }, true, K::other},
        {"line break in the subject", "ssl", "good", {}, [](auto&, auto& l) { l.subject = "Faktura\r\nBcc: x@y.cz"; }, false, K::other},
        {"line break in the recipient", "ssl", "good", {}, [](auto&, auto& l) { l.to = "a@b.cz\nBcc: x@y.cz"; }, false, K::other},
        {"missing attachment", "ssl", "good", {}, [](auto&, auto& l) { l.attachment = "/nikde/nic.pdf"; }, false, K::system},
        {"recipient outside ASCII, no SMTPUTF8", "ssl", "good", {}, [](auto&, auto& l) { l.to = "jiří@example.cz"; }, false, K::smtp},
        {"recipient outside ASCII, no SMTPUTF8 after STARTTLS", "starttls", "good", {}, [](auto&, auto& l) { l.to = "jiří@example.cz"; }, false, K::smtp},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto s = server(k.mode, k.cert, k.options);
        // Only the starttls mode starts with STARTTLS; every other case, plain ones included,
        // starts as implicit TLS unless its change sets the security.
        auto c = cfg(*s, k.mode == "starttls" ? "starttls" : "ssl");
        auto l = letter();
        k.change(c, l);
        // Gives the kind of a mailer::Failure, or a value-initialised Kind if f returns; any other
        // exception escapes and fails the test.
        const auto kind_of = [](const std::function<void()>& f) {
            try {
                f();
            } catch (const mailer::Failure& e) {
                return e.kind();
            }
            return K{};
        };
        EXPECT_EQ(kind_of([&] { mailer::send(c, l); }), k.kind);
        if (k.test_too) {
            EXPECT_EQ(kind_of([&] { mailer::test(c); }), k.kind);
        }
        EXPECT_EQ(delivered(), 0);
        fs::remove(inbox() / "quits");
    }
}

TEST(Mailto, EncodesEachValueAsUtf8Bytes) {
    // Values are percent-encoded as UTF-8 bytes. Spaces, commas, newlines, the dash and @&=? in
    // the body are escaped, while ~_.- stay as they are, and / stays in the subject.
    EXPECT_EQ(mailer::mailto("jan.novak@seznam.cz", "Faktura F 2026/0001 – Novák",
                             "Dobrý den,\n\nS pozdravem ~_.-@&=?"),
              "mailto:jan.novak@seznam.cz?subject=Faktura%20F%202026/0001%20%E2%80%93%20Nov%C3%A1k"
              "&body=Dobr%C3%BD%20den%2C%0A%0AS%20pozdravem%20~_.-%40%26%3D%3F");
    // In the address / is escaped; an empty subject and body still appear as empty parameters.
    EXPECT_EQ(mailer::mailto("a/b@c.cz", "", ""), "mailto:a%2Fb@c.cz?subject=&body=");
}

TEST(MailerExplain, OneSentencePerKind) {
    using K = mailer::Kind;
    const std::string general =
        "E-mail se nepodařilo odeslat. Zkuste to znovu, nebo doklad pošlete ze svého poštovního "
        "programu.";
    // Login, recipient and connection failures each get their own sentence; smtp and other
    // failures share the general one.
    const std::pair<K, std::string> cases[] = {
        {K::login, "Server nepřijal e-mail nebo heslo. Zkontrolujte je v Nastavení › E-mail pro "
                   "doklady (u Gmailu je potřeba heslo pro aplikace)."},
        {K::recipients, "Adresa příjemce nebyla přijata. Zkontrolujte, že je napsaná správně."},
        {K::system, "Nepodařilo se spojit s e-mailovým serverem. Zkontrolujte internet, případně "
                    "adresu serveru v Nastavení."},
        {K::smtp, general},
        {K::other, general},
    };
    for (const auto& [kind, text] : cases) EXPECT_EQ(mailer::explain(mailer::Failure(kind, "x")), text);
    // An exception that is no mailer::Failure also gets the general sentence.
    EXPECT_EQ(mailer::explain(std::runtime_error("jinde")), general);
}

}  // namespace
}  // namespace temdix
