#include "app/net/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "app/core/files.hpp"
#include "app/core/rounds.hpp"
#include "app/core/text.hpp"

namespace temdix::http {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int MAX_HOPS = 5;

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// ---- Addresses ----

struct Origin {
    std::string scheme;
    std::string host;
    long port = 0;
    bool operator==(const Origin&) const = default;
};

struct Url {
    std::string text;  // normalised, absolute
    Origin origin;
};

struct UrlHandle {
    CURLU* h = curl_url();
    ~UrlHandle() { curl_url_cleanup(h); }
    std::string get(CURLUPart part, unsigned flags = 0) const {
        char* out = nullptr;
        if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return {};
        std::string s(out);
        curl_free(out);
        return s;
    }
};

// text read on its own, or resolved against base (a Location header).
std::optional<Url> parse_url(const std::string& text, const std::string* base = nullptr) {
    UrlHandle u;
    if (!u.h) throw std::bad_alloc();
    if (base && curl_url_set(u.h, CURLUPART_URL, base->c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    Url url;
    url.text = u.get(CURLUPART_URL);
    url.origin.scheme = ascii_lower(u.get(CURLUPART_SCHEME));
    url.origin.host = ascii_lower(u.get(CURLUPART_HOST));
    const std::string port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    url.origin.port = port.empty() ? 0 : std::stol(port);
    if (url.text.empty() || url.origin.host.empty()) return std::nullopt;
    return url;
}

bool is_loopback_host(std::string host) {
    if (host == "localhost") return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// https always; plain http to loopback, or anywhere when the request allows it.
bool scheme_allowed(const Url& url, bool allow_http) {
    if (url.origin.scheme == "https") return true;
    return url.origin.scheme == "http" && (allow_http || is_loopback_host(url.origin.host));
}

// Where an address stands in IANA's special-purpose address registries.
enum class Reach {
    Local,    // not globally reachable: the guard refuses it
    Global,   // globally reachable, though it lies inside a range that is not
    Carried,  // an IPv6 form of an IPv4 address, judged by that address
};

struct Range {
    const char* prefix;  // as the registry writes it
    unsigned bits;
    Reach reach;
    unsigned v4_at = 0;  // Carried: the byte of the address where the IPv4 one begins
};

// The IPv4 Special-Purpose Address Registry, and the multicast block beside
// it. The most specific range an address lies in decides.
constexpr Range V4_RANGES[] = {
    {"0.0.0.0", 8, Reach::Local},           // "This network"
    {"0.0.0.0", 32, Reach::Local},          // "This host on this network"
    {"10.0.0.0", 8, Reach::Local},          // Private-Use
    {"100.64.0.0", 10, Reach::Local},       // Shared Address Space
    {"127.0.0.0", 8, Reach::Local},         // Loopback
    {"169.254.0.0", 16, Reach::Local},      // Link Local
    {"172.16.0.0", 12, Reach::Local},       // Private-Use
    {"192.0.0.0", 24, Reach::Local},        // IETF Protocol Assignments
    {"192.0.0.0", 29, Reach::Local},        // IPv4 Service Continuity Prefix
    {"192.0.0.8", 32, Reach::Local},        // IPv4 dummy address
    {"192.0.0.9", 32, Reach::Global},       // Port Control Protocol Anycast
    {"192.0.0.10", 32, Reach::Global},      // Traversal Using Relays around NAT Anycast
    {"192.0.0.170", 32, Reach::Local},      // NAT64/DNS64 Discovery
    {"192.0.0.171", 32, Reach::Local},      // NAT64/DNS64 Discovery
    {"192.0.2.0", 24, Reach::Local},        // Documentation (TEST-NET-1)
    {"192.31.196.0", 24, Reach::Global},    // AS112-v4
    {"192.52.193.0", 24, Reach::Global},    // AMT
    {"192.88.99.0", 24, Reach::Global},     // Deprecated (6to4 Relay Anycast); reachability n/a
    {"192.168.0.0", 16, Reach::Local},      // Private-Use
    {"192.175.48.0", 24, Reach::Global},    // Direct Delegation AS112 Service
    {"198.18.0.0", 15, Reach::Local},       // Benchmarking
    {"198.51.100.0", 24, Reach::Local},     // Documentation (TEST-NET-2)
    {"203.0.113.0", 24, Reach::Local},      // Documentation (TEST-NET-3)
    {"224.0.0.0", 4, Reach::Local},         // Multicast (its own registry)
    {"240.0.0.0", 4, Reach::Local},         // Reserved
    {"255.255.255.255", 32, Reach::Local},  // Limited Broadcast
};

// The IPv6 Special-Purpose Address Registry, the IPv4-compatible form and
// the multicast block. The forms that carry an IPv4 address are judged by it;
// the local-use translation prefix is refused whole, as the registry marks
// it, since where its IPv4 address sits depends on the network.
constexpr Range V6_RANGES[] = {
    {"::1", 128, Reach::Local},              // Loopback Address
    {"::", 128, Reach::Local},               // Unspecified Address
    {"::", 96, Reach::Carried, 12},          // IPv4-compatible (deprecated)
    {"::ffff:0:0", 96, Reach::Carried, 12},  // IPv4-mapped Address
    {"64:ff9b::", 96, Reach::Carried, 12},   // IPv4-IPv6 Translat.
    {"64:ff9b:1::", 48, Reach::Local},       // IPv4-IPv6 Translat. (local use)
    {"100::", 64, Reach::Local},             // Discard-Only Address Block
    {"2001::", 23, Reach::Local},            // IETF Protocol Assignments
    {"2001::", 32, Reach::Global},           // TEREDO; reachability n/a
    {"2001:1::1", 128, Reach::Global},       // Port Control Protocol Anycast
    {"2001:1::2", 128, Reach::Global},       // Traversal Using Relays around NAT Anycast
    {"2001:1::3", 128, Reach::Global},       // DNS-SD Service Registration Protocol Anycast
    {"2001:2::", 48, Reach::Local},          // Benchmarking
    {"2001:3::", 32, Reach::Global},         // AMT
    {"2001:4:112::", 48, Reach::Global},     // AS112-v6
    {"2001:10::", 28, Reach::Global},        // Deprecated (previously ORCHID); n/a
    {"2001:20::", 28, Reach::Global},        // ORCHIDv2
    {"2001:30::", 28, Reach::Global},        // Drone Remote ID Protocol Entity Tags (DETs)
    {"2001:db8::", 32, Reach::Local},        // Documentation
    {"2002::", 16, Reach::Carried, 2},       // 6to4
    {"2620:4f:8000::", 48, Reach::Global},   // Direct Delegation AS112 Service
    {"3fff::", 20, Reach::Local},            // Documentation
    {"5f00::", 16, Reach::Local},            // Segment Routing (SRv6) SIDs
    {"fc00::", 7, Reach::Local},             // Unique-Local
    {"fe80::", 10, Reach::Local},            // Link-Local Unicast
    {"ff00::", 8, Reach::Local},             // Multicast (its own registry)
};

struct Entry {
    std::array<unsigned char, 16> net{};
    const Range* range;
};

template <std::size_t N>
std::vector<Entry> entries(const Range (&table)[N], int family) {
    std::vector<Entry> out;
    for (const Range& r : table) {
        Entry e{{}, &r};
        if (inet_pton(family, r.prefix, e.net.data()) != 1) throw std::logic_error(r.prefix);
        out.push_back(e);
    }
    return out;
}

// The most specific range of the table that holds the address, or none.
const Range* range_of(const std::vector<Entry>& table, const unsigned char* a) {
    const Range* best = nullptr;
    for (const Entry& e : table) {
        const unsigned whole = e.range->bits / 8, rest = e.range->bits % 8;
        if (std::memcmp(a, e.net.data(), whole) != 0) continue;
        const auto mask = static_cast<unsigned char>(0xFF00 >> rest);
        if (rest && ((a[whole] ^ e.net[whole]) & mask) != 0) continue;
        if (!best || e.range->bits > best->bits) best = e.range;
    }
    return best;
}

bool refused_v4(const unsigned char* a) {
    static const std::vector<Entry> table = entries(V4_RANGES, AF_INET);
    const Range* r = range_of(table, a);
    return r && r->reach == Reach::Local;
}

bool refused_v6(const unsigned char* a) {
    static const std::vector<Entry> table = entries(V6_RANGES, AF_INET6);
    const Range* r = range_of(table, a);
    if (r && r->reach == Reach::Carried) return refused_v4(a + r->v4_at);
    return r && r->reach == Reach::Local;
}

bool is_local_address(const sockaddr* sa) {
    if (sa->sa_family == AF_INET)
        return refused_v4(reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr));
    if (sa->sa_family == AF_INET6)
        return refused_v6(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr);
    return true;
}

// ---- One transfer ----

// Where the final answer goes.
struct Sink {
    std::function<bool(const Response&)> head;  // false: stop here, a success
    std::function<bool(std::string_view)> body;
    std::size_t buffer_size = 0;  // libcurl's receive buffer; 0 keeps its default
};

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state the callbacks of one hop share.
struct Hop {
    CURL* curl = nullptr;
    const Request* request = nullptr;
    Sink* sink = nullptr;
    Url url;
    const Origin* typed = nullptr;

    int status = 0;
    std::map<std::string, std::string, std::less<>> headers;
    bool head_done = false;
    std::optional<Url> follow;  // the answer is a redirect the request follows

    std::size_t received = 0;
    Clock::time_point last_activity = Clock::now();
    curl_off_t last_count = -1;

    // Why a callback stopped the transfer.
    enum class Stop { None, Done, TooLarge, Idle, Address, Cancelled, Failed } stop = Stop::None;
    std::exception_ptr error;

    const Origin* exempt = nullptr;  // of the address guard

    bool guarded() const { return request->address_guard && !(url.origin == *exempt); }

    // The caller's word, and the close's for a transfer of a round.
    bool cancelled() const {
        return rounds::ending_here() || (request->keep_going && !request->keep_going());
    }

    // At the end of a non-interim head: a redirect to follow, or the final answer.
    bool finish_head() {
        head_done = true;
        const auto location = headers.find("location");
        if (is_redirect(status) && location != headers.end() &&
            request->redirects != Redirects::None) {
            follow = parse_url(location->second, &url.text);
            if (!follow) {
                error = std::make_exception_ptr(Failure("redirect", "unreadable Location"));
                stop = Stop::Failed;
                return false;
            }
            if (request->redirects == Redirects::Any || follow->origin == *typed) return true;
            follow.reset();
        }
        if (request->cap_mode == CapMode::Fail && !headers.contains("content-encoding")) {
            const auto length = headers.find("content-length");
            if (length != headers.end()) {
                try {
                    if (std::stoull(length->second) > request->max_body) {
                        stop = Stop::TooLarge;
                        return false;
                    }
                } catch (const std::exception&) {
                    // libcurl judges a malformed length itself
                }
            }
        }
        try {
            if (sink->head && !sink->head(Response{status, headers, {}, url.text})) {
                stop = Stop::Done;
                return false;
            }
        } catch (...) {
            error = std::current_exception();
            stop = Stop::Failed;
            return false;
        }
        return true;
    }

    static size_t on_header(char* data, size_t size, size_t n, void* self) {
        auto& h = *static_cast<Hop*>(self);
        const size_t length = size * n;
        h.last_activity = Clock::now();
        std::string_view line(data, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {  // a new answer: an interim one, or the real one
            h.status = 0;
            h.headers.clear();
            h.head_done = false;
            const auto blank = line.find(' ');
            if (blank != std::string_view::npos && line.size() >= blank + 4) {
                const auto code = line.substr(blank + 1, 3);
                if (code.find_first_not_of("0123456789") == std::string_view::npos)
                    h.status = std::stoi(std::string(code));
            }
            return length;
        }
        if (h.head_done) return length;  // trailers
        if (line.empty()) {
            if (h.status < 200) return length;  // 1xx: the real answer follows
            return h.finish_head() ? length : 0;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return length;
        std::string name = ascii_lower(line.substr(0, colon));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        auto [it, inserted] = h.headers.try_emplace(std::move(name), value);
        if (!inserted) (it->second += ", ") += value;
        return length;
    }

    static size_t on_body(char* data, size_t size, size_t n, void* self) {
        auto& h = *static_cast<Hop*>(self);
        const size_t length = size * n;
        h.last_activity = Clock::now();
        if (h.follow || !h.head_done) return 0;  // a redirect's body is of no use
        std::string_view chunk(data, length);
        bool full = false;
        if (const size_t room = h.request->max_body - h.received; chunk.size() > room) {
            if (h.request->cap_mode == CapMode::Fail) {
                h.stop = Stop::TooLarge;
                return 0;
            }
            chunk = chunk.substr(0, room);
            full = true;
        }
        h.received += chunk.size();
        try {
            if (!chunk.empty() && !h.sink->body(chunk)) full = true;
        } catch (...) {
            h.error = std::current_exception();
            h.stop = Stop::Failed;
            return 0;
        }
        if (full) {
            h.stop = Stop::Done;
            return 0;
        }
        return length;
    }

    // Called by libcurl often while bytes move, and at times while none do
    // (perform asks the cancel itself at least every POLL_EVERY_MS): the idle
    // limit lives here.
    static int on_progress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
        auto& h = *static_cast<Hop*>(self);
        if (h.cancelled()) {
            h.stop = Stop::Cancelled;
            return 1;
        }
        const auto now = Clock::now();
        if (down + up != h.last_count) {
            h.last_count = down + up;
            h.last_activity = now;
        }
        curl_off_t connected = 0;
        curl_easy_getinfo(h.curl, CURLINFO_PRETRANSFER_TIME_T, &connected);
        if (connected == 0) {  // still connecting: the connect limit rules
            h.last_activity = now;
            return 0;
        }
        const auto idle = h.request->timeouts.idle;
        if (idle.count() > 0 && now - h.last_activity > idle) {
            h.stop = Stop::Idle;
            return 1;
        }
        return 0;
    }

    static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address) {
        auto& h = *static_cast<Hop*>(self);
        if (purpose == CURLSOCKTYPE_IPCXN && h.guarded() && is_local_address(&address->addr)) {
            h.stop = Stop::Address;
            return CURL_SOCKET_BAD;
        }
        return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }
};

// Adds the configured certificates to the ones libcurl loaded from the system.
CURLcode add_trusted(CURL*, void* ssl_ctx, void* file) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    return X509_STORE_load_file(store, static_cast<const std::string*>(file)->c_str()) == 1
               ? CURLE_OK
               : CURLE_SSL_CACERT_BADFILE;
}

std::string kind_of(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "dns";
        case CURLE_COULDNT_CONNECT:
            return "connect";
        case CURLE_OPERATION_TIMEDOUT:
            return "timeout";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_USE_SSL_FAILED:
            return "tls";
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return "address";
        default:
            return "read";
    }
}

void check_headers(const std::vector<Header>& headers) {
    for (const auto& h : headers) {
        if (h.name.empty() || h.name.find_first_of(":;\r\n \t", 0) != std::string::npos ||
            h.name.find('\0') != std::string::npos ||
            h.value.find_first_of("\r\n") != std::string::npos ||
            h.value.find('\0') != std::string::npos)
            throw std::invalid_argument("HTTP header that cannot be sent: " + h.name);
    }
}

bool has_header(const std::vector<Header>& headers, std::string_view lower_name) {
    for (const auto& h : headers)
        if (ascii_lower(h.name) == lower_name) return true;
    return false;
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

template <class T>
void set(CURL* curl, CURLoption option, T value) {
    if (const CURLcode rc = curl_easy_setopt(curl, option, value); rc != CURLE_OK)
        throw std::runtime_error(std::string("libcurl option refused: ") + curl_easy_strerror(rc));
}

// A request body read from a file as libcurl asks for it; every hop sends
// it from its first byte.
class BodyFile {
  public:
    explicit BodyFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "body file");
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd_);
            throw std::system_error(EINVAL, std::generic_category(), "body file");
        }
        size_ = st.st_size;
    }
    ~BodyFile() { ::close(fd_); }
    BodyFile(const BodyFile&) = delete;
    BodyFile& operator=(const BodyFile&) = delete;

    void set_up(CURL* curl) {
        if (::lseek(fd_, 0, SEEK_SET) != 0)
            throw std::system_error(errno, std::generic_category(), "body file");
        set(curl, CURLOPT_POST, 1L);
        set(curl, CURLOPT_POSTFIELDSIZE_LARGE, size_);
        set(curl, CURLOPT_READFUNCTION, &BodyFile::on_read);
        set(curl, CURLOPT_READDATA, this);
        set(curl, CURLOPT_SEEKFUNCTION, &BodyFile::on_seek);
        set(curl, CURLOPT_SEEKDATA, this);
    }

  private:
    static size_t on_read(char* buffer, size_t size, size_t n, void* self) {
        const int fd = static_cast<BodyFile*>(self)->fd_;
        for (;;) {
            const ssize_t got = ::read(fd, buffer, size * n);
            if (got >= 0) return static_cast<size_t>(got);
            if (errno != EINTR) return CURL_READFUNC_ABORT;
        }
    }
    // libcurl's own rewind, when it sends the request again on a new connection.
    static int on_seek(void* self, curl_off_t offset, int origin) {
        return ::lseek(static_cast<BodyFile*>(self)->fd_, offset, origin) < 0 ? CURL_SEEKFUNC_FAIL
                                                                             : CURL_SEEKFUNC_OK;
    }

    int fd_;
    curl_off_t size_ = 0;
};

// What one request carries from hop to hop.
struct Route {
    Url url;        // of the hop to come
    Origin typed;   // of the address the caller gave
    Origin exempt;  // of the address guard
    Method method;
    bool with_body;
    bool keep_secrets = true;  // false once a redirect left the typed origin
};

// The caller's address checked, where the first hop goes.
Route route_of(const Request& request) {
    std::optional<Url> url = parse_url(request.url);
    if (!url || !scheme_allowed(*url, request.allow_http))
        throw Failure("address", url ? "refused scheme " + url->origin.scheme : "unreadable URL");
    std::optional<Url> exempt_url;
    if (!request.guard_exempt.empty()) {
        exempt_url = parse_url(request.guard_exempt);
        if (!exempt_url) throw Failure("address", "unreadable exempt address");
    }
    const Method method = request.method;
    const bool with_body = method == Method::Post || method == Method::Put ||
                           (method == Method::Delete && (!request.body.empty() || !request.body_file.empty()));
    const Origin exempt = exempt_url ? exempt_url->origin : url->origin;
    return Route{*url, url->origin, exempt, method, with_body};
}

// Where the hop goes, how it is secured, how long it may take, and the
// callbacks that fill hop.
void set_hop_options(CURL* curl, Hop& hop, const std::string& ca_file, Clock::time_point deadline,
                     char* error_text) {
    const Request& request = *hop.request;
    set(curl, CURLOPT_URL, hop.url.text.c_str());
    set(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    set(curl, CURLOPT_FOLLOWLOCATION, 0L);
    set(curl, CURLOPT_NOSIGNAL, 1L);
    // A transfer ended during its name lookup leaves the lookup's thread to
    // finish by itself: a name server that never answers would otherwise hold
    // the transfer's end, and the close with it, for as long as the system's
    // resolver tries (seconds on end).
    set(curl, CURLOPT_QUICK_EXIT, 1L);
    set(curl, CURLOPT_PROXY, "");
    set(curl, CURLOPT_NOPROXY, "*");
    set(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    set(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file.empty()) {
        set(curl, CURLOPT_SSL_CTX_FUNCTION, &add_trusted);
        set(curl, CURLOPT_SSL_CTX_DATA, &ca_file);
    }
    // Decodes what the server compresses; the header that would ask for
    // it is removed from the list.
    set(curl, CURLOPT_ACCEPT_ENCODING, "");
    set(curl, CURLOPT_ERRORBUFFER, error_text);
    set(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeouts.connect.count()));
    if (request.timeouts.total.count() > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) throw Failure("timeout", "total time limit reached");
        set(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (hop.sink->buffer_size) set(curl, CURLOPT_BUFFERSIZE, static_cast<long>(hop.sink->buffer_size));
    set(curl, CURLOPT_HEADERFUNCTION, &Hop::on_header);
    set(curl, CURLOPT_HEADERDATA, &hop);
    set(curl, CURLOPT_WRITEFUNCTION, &Hop::on_body);
    set(curl, CURLOPT_WRITEDATA, &hop);
    set(curl, CURLOPT_NOPROGRESS, 0L);
    set(curl, CURLOPT_XFERINFOFUNCTION, &Hop::on_progress);
    set(curl, CURLOPT_XFERINFODATA, &hop);
    if (request.address_guard) {
        set(curl, CURLOPT_OPENSOCKETFUNCTION, &Hop::on_open_socket);
        set(curl, CURLOPT_OPENSOCKETDATA, &hop);
    }
}

void set_method(CURL* curl, const Request& request, const Route& route, BodyFile* body_file) {
    if (route.with_body && body_file) {
        body_file->set_up(curl);
    } else if (route.with_body) {
        set(curl, CURLOPT_POST, 1L);
        set(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        set(curl, CURLOPT_POSTFIELDS, request.body.data());
    } else {
        set(curl, CURLOPT_HTTPGET, 1L);
    }
    if (route.method == Method::Put) set(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    if (route.method == Method::Delete) set(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
}

// The caller's headers as this hop sends them, and libcurl's own headers
// struck unless the caller named them. libcurl reads the list until the
// hop is done.
std::unique_ptr<curl_slist, SlistDeleter> header_list(const Request& request, const Route& route) {
    std::unique_ptr<curl_slist, SlistDeleter> list;
    const auto add = [&list](const std::string& line) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (!grown) throw std::bad_alloc();
        (void)list.release();
        list.reset(grown);
    };
    std::vector<Header> sent;
    for (const auto& h : request.headers) {
        if (h.secret && !route.keep_secrets) continue;
        if (!route.with_body && ascii_lower(h.name) == "content-type") continue;
        sent.push_back(h);
        add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    for (const char* own : {"Accept", "Expect", "Accept-Encoding", "Content-Type"})
        if (!has_header(sent, ascii_lower(own))) add(std::string(own) + ":");
    return list;
}

// Sets the route to the redirect's target, or refuses it. Secrets stay
// with the typed origin; a 303, and a 301 or 302 of a POST, go on as GET.
void follow_redirect(Route& route, const Hop& hop, const Request& request, int hops) {
    if (hops + 1 > MAX_HOPS) throw Failure("redirect", "more than 5 redirects");
    const Url& next = *hop.follow;
    const bool downgrade = hop.url.origin.scheme == "https" && next.origin.scheme == "http";
    if ((downgrade && !request.allow_http) || !scheme_allowed(next, request.allow_http))
        throw Failure("redirect", "redirect refused to " + next.origin.scheme + "://" +
                                      next.origin.host);
    if (!(next.origin == route.typed)) route.keep_secrets = false;
    if (hop.status == 303 ||
        ((hop.status == 301 || hop.status == 302) && route.method == Method::Post)) {
        route.method = Method::Get;
        route.with_body = false;
    }
    route.url = next;
}

// The head of the final answer, or the failure that ended the hop.
Response final_answer(Hop& hop, CURLcode rc, const char* error_text) {
    switch (hop.stop) {
        case Hop::Stop::TooLarge:
            throw Failure("too-large",
                          "answer over " + std::to_string(hop.request->max_body) + " bytes");
        case Hop::Stop::Idle:
            throw Failure("timeout", "no data for too long");
        case Hop::Stop::Address:
            throw Failure("address", "refused local address of " + hop.url.origin.host);
        case Hop::Stop::Cancelled:
            throw Failure("cancelled", "ended by the caller");
        case Hop::Stop::Failed:  // its error is rethrown as soon as the hop ends
        case Hop::Stop::Done:
        case Hop::Stop::None:
            break;
    }
    if (hop.stop != Hop::Stop::Done && rc != CURLE_OK)
        throw Failure(kind_of(rc), *error_text ? error_text : curl_easy_strerror(rc));
    if (!hop.head_done) throw Failure("read", "no answer");
    return Response{hop.status, std::move(hop.headers), {}, hop.url.text};
}

// One hop, to its end or until the caller ends it. libcurl's own loop may
// sleep a second while no bytes move, and calls on_progress only then; this
// one asks at least every POLL_EVERY, so a transfer the close ends (a server
// that takes the request and never answers) lets go of its thread at once.
constexpr int POLL_EVERY_MS = 100;

CURLcode perform(CURLM* multi, Hop& hop) {
    // A round's end rouses the poll at once rather than at its next turn.
    const rounds::OnEnd wake([multi] { curl_multi_wakeup(multi); });
    if (curl_multi_add_handle(multi, hop.curl) != CURLM_OK) throw std::bad_alloc();
    struct Added {
        CURLM* multi;
        CURL* curl;
        ~Added() { curl_multi_remove_handle(multi, curl); }
    } added{multi, hop.curl};
    for (int running = 1;;) {
        const CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) throw Failure("read", curl_multi_strerror(mc));
        if (running == 0) break;
        if (hop.stop == Hop::Stop::None && hop.cancelled()) {
            hop.stop = Hop::Stop::Cancelled;
            return CURLE_ABORTED_BY_CALLBACK;
        }
        const CURLMcode polled = curl_multi_poll(multi, nullptr, 0, POLL_EVERY_MS, nullptr);
        if (polled != CURLM_OK) throw Failure("read", curl_multi_strerror(polled));
    }
    int left = 0;
    while (const CURLMsg* m = curl_multi_info_read(multi, &left))
        if (m->msg == CURLMSG_DONE && m->easy_handle == hop.curl) return m->data.result;
    throw Failure("read", "the transfer ended without a result");
}

Response transfer(const Request& request, Sink& sink) {
    global_init();
    check_headers(request.headers);
    Route route = route_of(request);
    if (!request.body_file.empty() && !request.body.empty())
        throw std::invalid_argument("HTTP request with both a body and a body file");
    std::optional<BodyFile> body_file;
    if (!request.body_file.empty()) body_file.emplace(request.body_file);
    const std::string ca_file = config::endpoints().ca_file;
    const auto deadline = Clock::now() + request.timeouts.total;

    if (rounds::ending_here()) throw Failure("cancelled", "the program is closing");
    // The multi handle keeps the open connection for the next hop where the
    // redirect came without a body; one with a body is refused (on_body), and
    // libcurl closes its connection.
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!multi || !handle) throw std::bad_alloc();
    CURL* curl = handle.get();

    for (int hops = 0;; ++hops) {
        curl_easy_reset(curl);  // the connection cache stays with the multi handle
        Hop hop;
        hop.curl = curl;
        hop.request = &request;
        hop.sink = &sink;
        hop.url = route.url;
        hop.typed = &route.typed;
        hop.exempt = &route.exempt;
        char error_text[CURL_ERROR_SIZE] = "";
        set_hop_options(curl, hop, ca_file, deadline, error_text);
        set_method(curl, request, route, body_file ? &*body_file : nullptr);
        const auto headers = header_list(request, route);
        set(curl, CURLOPT_HTTPHEADER, headers.get());

        const CURLcode rc = perform(multi.get(), hop);
        if (hop.error) std::rethrow_exception(hop.error);
        if (!hop.follow) return final_answer(hop, rc, error_text);
        follow_redirect(route, hop, request, hops);
    }
}

}  // namespace

std::string Response::header(std::string_view lower_case_name) const {
    const auto it = headers.find(lower_case_name);
    return it == headers.end() ? std::string() : it->second;
}

Failure::Failure(std::string kind, const std::string& detail, int status)
    : std::runtime_error(detail.empty() ? kind : kind + ": " + detail),
      kind_(std::move(kind)),
      status_(status) {}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw std::runtime_error("libcurl cannot start");
    });
}

Response send(const Request& request) {
    std::string body;
    Sink sink;
    sink.head = [&](const Response& head) {
        if (const std::string length = head.header("content-length"); !length.empty()) {
            try {
                body.reserve(std::min<std::size_t>(std::stoull(length), request.max_body));
            } catch (const std::exception&) {
            }
        }
        return true;
    };
    sink.body = [&](std::string_view bytes) {
        body.append(bytes);
        return true;
    };
    Response response = transfer(request, sink);
    response.body = std::move(body);
    return response;
}

Response stream(const Request& request, const std::function<bool(const Response& head)>& on_head,
                const std::function<bool(std::string_view bytes)>& on_body) {
    Sink sink{on_head, on_body};
    return transfer(request, sink);
}

Response download(const Request& request, const fs::path& target, const Progress& progress,
                  const std::function<void(std::string_view bytes)>& on_chunk) {
    Request capped = request;
    capped.cap_mode = CapMode::Fail;
    std::optional<files::PendingFile> file;
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    Sink sink;
    sink.buffer_size = 512 * 1024;
    sink.head = [&](const Response& head) {
        if (head.status >= 400)
            throw Failure("status", "HTTP " + std::to_string(head.status), head.status);
        if (head.header("content-encoding").empty()) {
            try {
                total = std::stoull(head.header("content-length"));
            } catch (const std::exception&) {
                total = 0;
            }
        }
        file.emplace(target);
        return true;
    };
    sink.body = [&](std::string_view bytes) {
        file->write(bytes);
        if (on_chunk) on_chunk(bytes);
        received += bytes.size();
        if (progress && !progress(received, total))
            throw Failure("cancelled", "download cancelled");
        return true;
    };
    Response response = transfer(capped, sink);
    if (!file) throw Failure("read", "no body");
    file->commit();
    return response;
}

void set_json(Request& request, const Json& value) {
    request.body = value.dump();
    std::erase_if(request.headers,
                  [](const Header& h) { return ascii_lower(h.name) == "content-type"; });
    request.headers.push_back({"Content-Type", "application/json"});
}

Json parse_json(std::string_view body, HugeNumbers huge) {
    if (!text::is_utf8(body)) throw Failure("utf8", "answer is not UTF-8");
    Json value = parse_json_text_or_discarded(body, huge);
    if (value.is_discarded()) throw Failure("json", "answer is not JSON");
    return value;
}

std::string form_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
            b == '-' || b == '.' || b == '_' || b == '~') {
            out += c;
        } else if (b == ' ') {
            out += '+';
        } else {
            out += '%';
            out += HEX[b >> 4];
            out += HEX[b & 0x0F];
        }
    }
    return out;
}

bool _refused_address(const std::string& numeric) {
    sockaddr_storage address{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, numeric.c_str(), &v4->sin_addr) == 1)
        v4->sin_family = AF_INET;
    else if (inet_pton(AF_INET6, numeric.c_str(), &v6->sin6_addr) == 1)
        v6->sin6_family = AF_INET6;
    return is_local_address(reinterpret_cast<const sockaddr*>(&address));
}

}  // namespace temdix::http
