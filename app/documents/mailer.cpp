/*
 * Builds one e-mail with a PDF attachment and sends it over SMTP, and also keeps the mail password
 * encrypted at rest. send runs message, which checks the header texts, reads the attachment and
 * has GMime assemble a multipart/mixed message with CRLF line ends; session then hands those bytes
 * to libcurl. test runs the same session with no message, only to check the login. During a
 * session, libcurl's verbose trace fills a Trace record through on_trace, and before_mail reads
 * that record to stop the transaction when no login happened or when an ASCII-only server meets a
 * non-ASCII recipient. kind_of and explain turn the outcome into a Failure kind and a user-facing
 * text.
 */
#include "app/documents/mailer.hpp"

#include <curl/curl.h>
#include <gmime/gmime.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>

#include "app/core/codec.hpp"
#include "app/core/config.hpp"
#include "app/core/errors.hpp"
#include "app/store/paths.hpp"
#include "app/core/text.hpp"
#include "app/net/http.hpp"
#include "platform/protect.hpp"

namespace temdix::mailer {
namespace {

// ---- Providers ----

std::string host_of(std::string_view key) {
    // This is a linear search of the configured table; an unknown key gives an empty string rather
    // than an error.
    for (const auto& [k, host] : config::SMTP_HOSTS)
        if (k == key) return std::string(host);
    return {};
}

// ---- Header texts ----

bool has_line_break(std::string_view s) {
    // Scans the bytes as UTF-8. Besides the ASCII breaks it matches the two- and three-byte
    // encodings of the Unicode breaks, and it checks the index bounds first so that a sequence cut
    // off at the end is never read past.
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = s[i];
        if (c == '\r' || c == '\n' || c == '\v' || c == '\f') return true;
        // NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85)
            return true;
        if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(s[i + 2]) == 0xA9))
            return true;
    }
    return false;
}

bool is_ascii(std::string_view s) {
    // Any byte of 0x80 or above, that is any UTF-8 multibyte sequence, makes the text non-ASCII;
    // an empty text counts as ASCII.
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A shop name may hold anything the settings took; in a header a control
// character would end the line or confuse the reader, so it becomes a blank.
std::string display_name(std::string_view name) {
    // ASCII controls are replaced byte by byte. The Unicode breaks are multibyte, so text::without
    // removes them by code point, and trim then drops the blanks left at the ends. Example:
    // "Shop\tA\n" becomes "Shop A".
    std::string out(name);
    for (char& c : out) {
        const unsigned char u = c;
        if (u < 0x20 || u == 0x7F) c = ' ';
    }
    return text::trim(text::without(out, [](char32_t cp) {
        return cp == 0x85 || cp == 0x2028 || cp == 0x2029;
    }));
}

std::string domain_of(std::string_view address) {
    // rfind takes the last @, so an @ inside the local part does not cut the domain short; with no
    // @ at all, the whole text is used as the domain.
    const auto at = address.rfind('@');
    return std::string(at == std::string_view::npos ? address : address.substr(at + 1));
}

std::string message_id(std::string_view address) {
    using namespace std::chrono;
    // Hundredths of a second, the process id and a 64-bit random number together make a clash
    // unlikely, both within one centisecond and between processes; the sender's domain is the part
    // after the @.
    const auto centis =
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() / 10;
    // There is one generator per thread, seeded once, so builds running at the same time share no
    // generator state.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return "<" + std::to_string(centis) + "." + std::to_string(::getpid()) + "." +
           std::to_string(rng()) + "@" + domain_of(address) + ">";
}

// ---- The message ----

void gmime_ready() {
    // g_mime_init runs once per process, however many threads build messages; build calls this
    // before it creates any GMime object.
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// Owns one GObject reference and drops it with g_object_unref when the pointer goes out of scope.
template <class T>
struct GUnref {
    void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

// GMime takes the bytes as they are and encodes them itself.
GPtr<GMimeDataWrapper> content(std::string_view bytes) {
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    return GPtr<GMimeDataWrapper>(
        g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
}

// The body's own line breaks become the message's; the text ends with one.
std::string body_text(std::string_view body) {
    std::string out;
    out.reserve(body.size() + 1);
    // A lone CR and a CR LF pair each become one LF, and a bare LF passes through unchanged; the
    // writer later turns every LF into CRLF. Example: "a\r\nb\rc" becomes "a\nb\nc\n".
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\r') {
            out += '\n';
            if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
        } else {
            out += body[i];
        }
    }
    // An empty body becomes a single LF.
    if (out.empty() || out.back() != '\n') out += '\n';
    return out;
}

std::string read_file(const std::filesystem::path& path) {
    // Binary mode keeps the PDF bytes as they are. A missing file and a read error both map to the
    // same system failure, and an empty file yields an empty string.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure(Kind::system, "cannot read the attachment");
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Failure(Kind::system, "cannot read the attachment");
    return bytes;
}

void check_header_texts(const Config& cfg, const Letter& letter) {
    // These texts go into address and subject headers, so a break in any of them could start a new
    // header line. The sender address must also be pure ASCII, because it is used unencoded both
    // in From and in libcurl's MAIL FROM.
    if (has_line_break(letter.to) || has_line_break(letter.subject) ||
        has_line_break(letter.reply_to))
        throw Failure(Kind::other, "a line break in a header");
    if (!is_ascii(cfg.address) || has_line_break(cfg.address))
        throw Failure(Kind::other, "a sender address outside ASCII");
}

// Assembles the whole message in memory and returns its bytes, ready for the DATA upload. The text
// part comes first and the PDF second, inside one multipart/mixed.
std::string build(const Config& cfg, const Letter& letter, std::string_view pdf) {
    gmime_ready();
    GPtr<GMimeMessage> msg(g_mime_message_new(FALSE));
    GMimeObject* top = GMIME_OBJECT(msg.get());

    const std::string name = display_name(letter.sender_name);
    // A name that is empty after cleaning gives a bare address with no display name, rather than
    // an empty quoted one. The UTF-8 charset lets GMime write a non-ASCII name as an encoded word.
    InternetAddress* from =
        internet_address_mailbox_new(name.empty() ? nullptr : name.c_str(), cfg.address.c_str());
    internet_address_set_charset(from, "UTF-8");
    internet_address_list_add(g_mime_message_get_from(msg.get()), from);
    // The address was just added to the message's From list, so this local reference is no longer
    // needed.
    g_object_unref(from);

    InternetAddress* to = internet_address_mailbox_new(nullptr, letter.to.c_str());
    internet_address_list_add(g_mime_message_get_addresses(msg.get(), GMIME_ADDRESS_TYPE_TO), to);
    g_object_unref(to);

    g_mime_message_set_subject(msg.get(), letter.subject.c_str(), "UTF-8");
    // GMime's own setter would spell it Message-Id.
    g_mime_object_append_header(top, "Message-ID", message_id(cfg.address).c_str(), nullptr);

    // Reply-To is added only when it is given and differs from the sender, compared
    // case-insensitively, because one equal to From would change nothing.
    if (!letter.reply_to.empty() && text::lower(letter.reply_to) != text::lower(cfg.address)) {
        InternetAddress* reply = internet_address_mailbox_new(nullptr, letter.reply_to.c_str());
        internet_address_list_add(
            g_mime_message_get_addresses(msg.get(), GMIME_ADDRESS_TYPE_REPLY_TO), reply);
        g_object_unref(reply);
    }

    // Local time is used, so the Date header carries the machine's UTC offset.
    std::unique_ptr<GDateTime, decltype(&g_date_time_unref)> now(g_date_time_new_now_local(),
                                                                 g_date_time_unref);
    g_mime_message_set_date(msg.get(), now.get());
    g_mime_object_append_header(top, "MIME-Version", "1.0", nullptr);

    // Quoted-printable keeps the text 7-bit: plain 8bit would need BODY=8BITMIME,
    // which the transport never asks for.
    GPtr<GMimePart> text_part(g_mime_part_new_with_type("text", "plain"));
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(text_part.get()), "charset", "utf-8");
    const std::string body = body_text(letter.body);
    g_mime_part_set_content(text_part.get(), content(body).get());
    g_mime_part_set_content_encoding(text_part.get(), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);

    GPtr<GMimePart> pdf_part(g_mime_part_new_with_type("application", "pdf"));
    g_mime_part_set_content(pdf_part.get(), content(pdf).get());
    // Base64 carries the binary PDF through a transport that is only 7-bit clean.
    g_mime_part_set_content_encoding(pdf_part.get(), GMIME_CONTENT_ENCODING_BASE64);
    GPtr<GMimeContentDisposition> disposition(g_mime_content_disposition_new());
    g_mime_content_disposition_set_disposition(disposition.get(), "attachment");
    // Only the last path component is sent as the file name, so the folders of the local path do
    // not appear in the message.
    const std::string file_name = letter.attachment.filename().string();
    g_mime_content_disposition_set_parameter(disposition.get(), "filename", file_name.c_str());
    GMimeParam* param = g_mime_param_list_get_parameter(
        g_mime_content_disposition_get_parameters(disposition.get()), "filename");
    // Left alone GMime would pick a legacy charset for a Czech name.
    g_mime_param_set_charset(param, "UTF-8");
    // RFC 2231 writes a non-ASCII name as filename*=UTF-8''… with percent escapes, which keeps the
    // header 7-bit.
    g_mime_param_set_encoding_method(param, GMIME_PARAM_ENCODING_METHOD_RFC2231);
    g_mime_object_set_content_disposition(GMIME_OBJECT(pdf_part.get()), disposition.get());

    GPtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    // Mail readers show the parts in the order they are added: the text first, then the PDF.
    g_mime_multipart_add(mixed.get(), GMIME_OBJECT(text_part.get()));
    g_mime_multipart_add(mixed.get(), GMIME_OBJECT(pdf_part.get()));
    g_mime_message_set_mime_part(msg.get(), GMIME_OBJECT(mixed.get()));

    std::unique_ptr<GMimeFormatOptions, decltype(&g_mime_format_options_free)> options(
        g_mime_format_options_new(), g_mime_format_options_free);
    // DOS newlines give CRLF line ends throughout, as SMTP needs for the upload; with the default
    // format the bare LFs from body_text would be sent as they are.
    g_mime_format_options_set_newline_format(options.get(), GMIME_NEWLINE_FORMAT_DOS);
    GPtr<GMimeStream> out(g_mime_stream_mem_new());
    if (g_mime_object_write_to_stream(top, options.get(), out.get()) < 0)
        throw Failure(Kind::other, "the message could not be written");
    // The byte array belongs to the memory stream, so it is copied into the string while out is
    // still alive.
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// ---- The transport ----

// What the exchange showed, read from libcurl's trace: which command went out
// last, the server's last reply to it, and how far the session came. A server
// without AUTH lets libcurl skip the login silently, so "logged in" is only
// what a 235 to our AUTH says. Only command words are kept; login data never
// leaves the callback.
struct Trace {
    // The upper-cased word of the last known command sent; it stays empty until the first one.
    std::string command;
    // The final reply code to that command. It is reset to 0 when a new command goes out, so 0
    // means no answer yet.
    int reply = 0;
    bool smtputf8 = false;    // the last EHLO answer offered SMTPUTF8
    bool needs_utf8 = false;  // a recipient has letters outside ASCII
    bool utf8_refused = false;
    // Set once AUTH goes out; kind_of uses it to tell a refused login from other denials.
    bool auth_sent = false;
    // Set when any RCPT gets a reply of 400 or more.
    bool recipient_refused = false;
    bool logged_in = false;
    // Set by a 354 reply to DATA; the next final reply is the answer to the uploaded message.
    bool in_data = false;
    // A 250 after the message body. session then counts the send as done, even if libcurl reports
    // an error later, for instance on QUIT.
    bool data_accepted = false;
};

// Known SMTP command words. An outgoing line whose first word is not one of these is treated as
// login data and ignored, so credentials never enter the Trace.
constexpr std::array<std::string_view, 11> VERBS{"EHLO", "HELO", "STARTTLS", "AUTH", "MAIL",
                                                 "RCPT", "DATA", "RSET", "QUIT", "NOOP", "VRFY"};

void on_command(Trace& t, std::string_view line) {
    // The verb ends at the first space or line break; a line with neither is taken whole.
    const auto verb = line.substr(0, std::min(line.find_first_of(" \r\n"), line.size()));
    std::string upper(verb);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Lines that are no command are the answers of a login exchange.
    if (std::find(VERBS.begin(), VERBS.end(), upper) == VERBS.end()) return;
    t.command = upper;
    t.reply = 0;
    if (upper == "AUTH") t.auth_sent = true;
    // Each EHLO (again after STARTTLS) answers the offer anew.
    if (upper == "EHLO" || upper == "HELO") t.smtputf8 = false;
}

void on_reply(Trace& t, std::string_view line) {
    // Lines that are too short or do not start with a digit are skipped, and the code is read from
    // the first three characters. Example: "250-SMTPUTF8" gives 250 with the keyword SMTPUTF8.
    if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0]))) return;
    int code = 0;
    std::from_chars(line.data(), line.data() + 3, code);
    // Each EHLO line names one extension after the four-character "250-" or "250 " prefix; only
    // its first word is compared.
    if (t.command == "EHLO" && code == 250 && line.size() > 4) {
        std::string keyword(text::trim(line.substr(4)));
        keyword = keyword.substr(0, keyword.find(' '));
        std::transform(keyword.begin(), keyword.end(), keyword.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        if (keyword == "SMTPUTF8") t.smtputf8 = true;
    }
    // Continuation lines ("250-...") are not the final answer.
    if (line.size() > 3 && line[3] == '-') return;
    t.reply = code;
    // A refusal of any RCPT marks the whole send as a recipient problem. A 235 or 503 answer to
    // AUTH marks the session as logged in.
    if (t.command == "RCPT" && code >= 400) t.recipient_refused = true;
    if (t.command == "AUTH" && (code == 235 || code == 503)) t.logged_in = true;
    // DATA is tracked in two steps. The 354 opens the upload, and the next final reply decides
    // whether the message was accepted, whatever command word the Trace holds by then.
    if (t.in_data) {
        t.in_data = false;
        t.data_accepted = code == 250;
    } else if (t.command == "DATA" && code == 354) {
        t.in_data = true;
    }
}

// Only the command lines sent and the reply lines received are read; data, TLS and text entries
// are ignored. Returning 0 lets libcurl carry on.
int on_trace(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
    auto& t = *static_cast<Trace*>(user);
    const std::string_view chunk(data, size);
    if (type == CURLINFO_HEADER_OUT) on_command(t, chunk);
    if (type == CURLINFO_HEADER_IN) {
        // One call may carry several reply lines.
        std::size_t start = 0;
        // Splits the chunk at LF and passes one line to on_reply per call; a chunk without any LF
        // is passed whole.
        while (start < chunk.size()) {
            auto end = chunk.find('\n', start);
            if (end == std::string_view::npos) end = chunk.size();
            on_reply(t, chunk.substr(start, end - start));
            start = end + 1;
        }
    }
    return 0;
}

// Reports every byte as handled, so any output of the NOOP run is dropped; a smaller count would
// make libcurl stop with a write error.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Right before the first command of the transaction: a server that let the
// session through without a login never gets the message.
// An address outside ASCII goes only to a server that takes it as such;
// libcurl then adds SMTPUTF8 to the MAIL command itself.
int before_mail(void* user, char*, char*, int, int) {
    auto& t = *static_cast<Trace*>(user);
    if (!t.logged_in) return CURL_PREREQFUNC_ABORT;
    // utf8_refused lets session tell this abort apart from the missing login, since both reach it
    // as CURLE_ABORTED_BY_CALLBACK.
    if (t.needs_utf8 && !t.smtputf8) {
        t.utf8_refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

// Runs while libcurl sets up TLS. The configured CA file is loaded into the context's store,
// adding to the trust already set there. A failed load ends the connection with a CA file error,
// which kind_of maps to a system failure.
CURLcode add_trust(CURL*, void* ssl_ctx, void* user) {
    const auto& file = *static_cast<const std::string*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    return X509_STORE_load_file(store, file.c_str()) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

struct Upload {
    // The part of the message not yet handed to libcurl; read_upload consumes it from the front.
    std::string_view rest;
};

std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& up = *static_cast<Upload*>(user);
    // Copies at most what libcurl's buffer can hold, and returns 0 once rest is empty, which
    // libcurl takes as the end of the upload. Example: 70000 bytes with a 65536-byte buffer go out
    // as 65536, then 4464, then 0.
    const std::size_t n = std::min(size * count, up.rest.size());
    std::copy_n(up.rest.data(), n, buffer);
    up.rest.remove_prefix(n);
    return n;
}

int port_of(std::string_view text) {
    const std::string t = text::trim(text);
    // An empty port text falls back to 465. Anything else must parse in full: " 587 " trims to
    // 587, "587a" fails because the parse stops before the a, and "0" and "70000" fail the range
    // check.
    if (t.empty()) return 465;
    int port = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
    if (ec != std::errc() || end != t.data() + t.size() || port < 1 || port > 65535)
        throw Failure(Kind::other, "the port is no whole number");
    return port;
}

// A host goes into the address libcurl reads; anything that would end or
// extend the host part there cannot be a mail server's name.
std::string url_host(const std::string& host) {
    // Characters that would end the host part, or start a user part, path, query or fragment, are
    // refused, and so are blanks and control characters. A host containing a colon is taken as an
    // IPv6 literal and put in brackets: "::1" gives "[::1]".
    if (host.empty() || host.find_first_of("/?#@\\[] \t\r\n") != std::string::npos ||
        std::any_of(host.begin(), host.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        throw Failure(Kind::system, "the host name cannot be resolved");
    if (host.find(':') != std::string::npos) return "[" + host + "]";
    return host;
}

long whole_seconds(std::chrono::milliseconds ms) {
    // Rounds up to whole seconds with a floor of 1. Example: 1500 ms gives 2, and 0 ms gives 1.
    return std::max<long>(1, static_cast<long>((ms.count() + 999) / 1000));
}

// A denied login counts as a login failure only if AUTH went out. Connection, TLS and certificate
// errors count as system failures. A timeout counts as system only before TCP connected, or before
// the handshake on implicit TLS; later it is a server stall. All other codes give recipients when
// an RCPT was refused, and smtp otherwise.
Kind kind_of(CURLcode code, const Trace& t, bool tcp_connected, bool tls_done, bool implicit) {
    switch (code) {
        case CURLE_LOGIN_DENIED:
            return t.auth_sent ? Kind::login : Kind::smtp;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_READ_ERROR:
            return Kind::system;
        case CURLE_OPERATION_TIMEDOUT:
            return !tcp_connected || (implicit && !tls_done) ? Kind::system : Kind::smtp;
        case CURLE_URL_MALFORMAT:
            return Kind::other;
        default:
            break;
    }
    if (t.recipient_refused) return Kind::recipients;
    return Kind::smtp;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One session: connect, log in, and either quit (no message) or hand over
// one message. The connection ends with the handle, with QUIT once it is open.
void session(const Config& cfg, const std::string* to, const std::string* message) {
    // All options are set on one easy handle and run by one curl_easy_perform. The Trace, the
    // Upload and the recipient list are locals whose addresses libcurl holds, so they must live
    // until perform returns.
    const int port = port_of(cfg.port);
    const std::string host = url_host(cfg.host);
    // Any security value other than starttls means TLS from the first byte (smtps). starttls uses
    // plain smtp with CURLUSESSL_ALL, which fails instead of going on in clear text.
    const bool implicit = cfg.security != "starttls";
    // Kept by value for the whole session, because SSL_CTX_DATA points at its ca_file string.
    const config::Endpoints endpoints = config::endpoints();
    const config::Timeouts& limits = endpoints.smtp;

    http::global_init();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw Failure(Kind::system, "no transfer handle");
    CURL* h = curl.get();
    Trace trace;
    Upload upload{message ? std::string_view(*message) : std::string_view()};
    std::unique_ptr<curl_slist, SlistDeleter> recipients;

    const std::string url =
        std::string(implicit ? "smtps://" : "smtp://") + host + ":" + std::to_string(port);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, implicit ? "smtps" : "smtp");
    if (!implicit) curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    // The sender address also serves as the login name.
    curl_easy_setopt(h, CURLOPT_USERNAME, cfg.address.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, cfg.password.c_str());
    // Stops libcurl from using signals for its timeouts, as libcurl requires for multi-threaded
    // use.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, whole_seconds(limits.idle));
    // A transfer that stays below 1 byte per second for the idle time is aborted, which also
    // catches a stalled upload.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, whole_seconds(limits.idle));
    // The trace is how the replies are read; it goes to our callback only.
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_trace);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &trace);
    if (!endpoints.ca_file.empty()) {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_trust);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &endpoints.ca_file);
    }

    if (message) {
        // libcurl keeps its own copies of string options, and curl_slist_append copies rcpt, so
        // these block-local strings may end before perform. The list itself must live on, which
        // recipients ensures.
        const std::string from = "<" + cfg.address + ">";
        const std::string rcpt = "<" + *to + ">";
        recipients.reset(curl_slist_append(nullptr, rcpt.c_str()));
        // A recipient with non-ASCII bytes needs SMTPUTF8, which before_mail checks against the
        // server's EHLO offer.
        trace.needs_utf8 = !is_ascii(*to);
        curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
        curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, read_upload);
        curl_easy_setopt(h, CURLOPT_READDATA, &upload);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message->size()));
    } else {
        // Greeting, TLS, EHLO and login, then one NOOP so that libcurl runs
        // its whole session (and ends it with QUIT); no message goes out.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "NOOP");
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    }
    // This check also runs for the NOOP test, so a test without a login fails the same way a send
    // would.
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, before_mail);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &trace);

    const CURLcode code = curl_easy_perform(h);
    // A clean run with no 235 to AUTH means libcurl skipped the login, so it is not reported as
    // success.
    if (code == CURLE_OK && !trace.logged_in)
        throw Failure(Kind::smtp, "the server offers no login");
    // Once the server has accepted the message, a later error does not fail the send.
    if (code == CURLE_OK || trace.data_accepted) return;

    // Nonzero connect and handshake times show how far the session got, which kind_of uses to
    // place a timeout.
    curl_off_t connected = 0, handshaken = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &handshaken);
    // In this setup only before_mail aborts, and utf8_refused picks which of its two reasons
    // applies.
    if (code == CURLE_ABORTED_BY_CALLBACK)
        throw Failure(Kind::smtp, trace.utf8_refused ? "the server takes no address outside ASCII"
                                                     : "the server offers no login");
    std::string what = std::string("smtp: ") + curl_easy_strerror(code);
    // Example: a refused recipient gives "smtp: … after RCPT 550".
    if (!trace.command.empty()) what += " after " + trace.command + " " + std::to_string(trace.reply);
    throw Failure(kind_of(code, trace, connected > 0, handshaken > 0, implicit), what);
}

}  // namespace

const std::vector<Preset>& presets() {
    // Built once on first call, which is also when host_of reads the configured hosts; the last
    // entry has an empty host.
    static const std::vector<Preset> table{
        {"seznam", "Seznam.cz / Email.cz", host_of("seznam"), 465, "ssl",
         "Použijte stejné heslo, jakým se přihlašujete do Seznam pošty."},
        {"gmail", "Gmail", host_of("gmail"), 465, "ssl",
         "Gmail chce „heslo pro aplikace“ (16 písmen). Vytvoříte ho v účtu Google › "
         "Zabezpečení › Hesla aplikací."},
        {"centrum", "Centrum.cz / Atlas.cz", host_of("centrum"), 465, "ssl",
         "Použijte heslo k e-mailu."},
        {"o2", "Volny.cz (O2)", host_of("o2"), 465, "ssl", "Použijte heslo k e-mailu."},
        {"outlook", "Outlook / Microsoft 365", host_of("outlook"), 587, "starttls",
         "U některých účtů Microsoft odesílání z jiných programů blokuje. Když test neprojde, "
         "použijte jinou schránku."},
        {"vlastni", "Jiný (vlastní server)", "", 465, "ssl",
         "Údaje vám dá správce vaší domény nebo hostingu."},
    };
    return table;
}

const Preset* preset(std::string_view key) {
    // Returns a pointer into the static table, which stays valid for the rest of the program; an
    // unknown key gives nullptr.
    for (const auto& p : presets())
        if (p.key == key) return &p;
    return nullptr;
}

// Runs the session with no recipient and no message: connect, log in, NOOP, then QUIT.
void test(const Config& cfg) { session(cfg, nullptr, nullptr); }

std::string message(const Config& cfg, const Letter& letter) {
    // The header texts are checked before the attachment is read, so a bad header fails without
    // touching the file.
    check_header_texts(cfg, letter);
    return build(cfg, letter, read_file(letter.attachment));
}

void send(const Config& cfg, const Letter& letter) {
    // The message is built in full before any connection, so a build or read failure never opens a
    // session. bytes lives on through session, which uploads from it.
    const std::string bytes = message(cfg, letter);
    session(cfg, &letter.to, &bytes);
}

namespace {

// Percent-encodes every byte except ASCII letters, digits, the unreserved marks and one extra
// character chosen by the caller. Non-ASCII text is encoded byte by byte from its UTF-8 form, and
// the c < 0x80 test keeps the locale-dependent isalnum from passing high bytes.
std::string percent(std::string_view text, char also_kept) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) && c < 0x80) out += ch;
        else if (ch == '_' || ch == '.' || ch == '-' || ch == '~' || ch == also_kept) out += ch;
        else {
            out += '%';
            // Upper nibble, then lower nibble: a space (0x20) becomes %20, and the byte 0xC3
            // becomes %C3.
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

}  // namespace

std::string mailto(std::string_view to, std::string_view subject, std::string_view body) {
    // The @ stays readable in the address and / in the subject and body. ?, &, = and line breaks
    // are always encoded, so they cannot split the query.
    return "mailto:" + percent(to, '@') + "?subject=" + percent(subject, '/') +
           "&body=" + percent(body, '/');
}

std::string explain(const std::exception& e) noexcept {
    // Any exception that is not a Failure gets the generic text, just like Kind::other and
    // Kind::smtp.
    const auto* f = dynamic_cast<const Failure*>(&e);
    switch (f ? f->kind() : Kind::other) {
        case Kind::login:
            return "Server nepřijal e-mail nebo heslo. Zkontrolujte je v Nastavení › E-mail pro "
                   "doklady (u Gmailu je potřeba heslo pro aplikace).";
        case Kind::recipients:
            return "Adresa příjemce nebyla přijata. Zkontrolujte, že je napsaná správně.";
        case Kind::system:
            return "Nepodařilo se spojit s e-mailovým serverem. Zkontrolujte internet, případně "
                   "adresu serveru v Nastavení.";
        default:
            return "E-mail se nepodařilo odeslat. Zkuste to znovu, nebo doklad pošlete ze svého "
                   "poštovního programu.";
    }
}

// ---- Protected text ----

std::string protect(std::string_view text) {
    // Empty text stays empty and is never encrypted, which lets unprotect read an empty token as
    // no password. The result is base64 of what platform::protect returns, and any error becomes a
    // ValueError with a user-facing text.
    if (text.empty()) return {};
    try {
        return codec::base64(platform::protect(paths::protect_key_file(), text));
    } catch (const std::exception&) {
        throw ValueError("Heslo se nepodařilo zašifrovat.");
    }
}

std::string unprotect(std::string_view token) {
    if (token.empty()) return {};
    const std::string blob = codec::base64_lenient(token);
    // A token that cannot be decrypted gives an empty string rather than an error, so it reads as
    // no saved password. Text that decrypts but holds invalid UTF-8, shown by valid_utf8 returning
    // something different, throws.
    auto plain = platform::unprotect(paths::protect_key_file(), blob);
    if (!plain) return {};
    if (text::valid_utf8(*plain) != *plain)
        throw std::runtime_error("Uložený text není platné UTF-8.");
    return *plain;
}

}  // namespace temdix::mailer
