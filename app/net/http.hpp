#pragma once
// The program's one HTTP client. Nothing else in the program makes an HTTP
// request.
//
// What every request gets, with no switch to turn it off:
// - TLS with peer and host name verification on the system's trust store,
//   plus the certificates of config's ca_file when one is set;
// - https only; plain http only to loopback (127.0.0.0/8, ::1, localhost)
//   unless the request sets allow_http;
// - no proxy (proxy variables of the environment are ignored), no cookies,
//   no signals, a handle of its own, so any thread may call;
// - no header of the client's own: no user agent, no Accept, no Expect, no
//   Accept-Encoding, a Content-Type only when the caller names one;
// - a gzip answer the server sends unasked is handed over decoded.
//
// Every HTTP status, 4xx and 5xx included, comes back as a Response; whatever
// else goes wrong throws Failure with a one-word kind. The client words
// nothing for the user: each caller maps kinds and statuses to its own words.
//
//   http::Request r{.url = base + "/v1/ping", .timeouts = service.timeouts};
//   r.headers = {{"Accept", "application/json"}, {"x-temdix-secret", secret, true}};
//   const http::Response a = http::send(r);
//   if (a.status == 200) use(http::parse_json(a.body));

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/config.hpp"
#include "app/core/json.hpp"

namespace temdix::http {

enum class Method { Get, Post, Put, Delete };

// Which redirects (301, 302, 303, 307, 308 with a Location) the client follows.
// An answer it does not follow comes back as that 3xx Response.
enum class Redirects {
    None,
    SameOrigin,  // only to the request's own scheme, host and port
    Any,
};

// What happens to a body longer than Request::max_body.
enum class CapMode {
    Fail,      // the transfer stops: Failure "too-large"
    Truncate,  // the transfer stops: a success holding the first max_body bytes
};

inline constexpr std::size_t MiB = std::size_t{1} << 20;

struct Header {
    std::string name;
    std::string value;    // may be empty: the header is then sent with no value
    bool secret = false;  // dropped for good once a redirect leaves the origin
};

struct Request {
    Method method = Method::Get;
    std::string url;
    std::vector<Header> headers;     // sent in this order, exactly as given
    std::string body;                // sent as is for POST and PUT (and a DELETE that has one)
    // Instead of body: a regular file whose bytes are sent as they go out,
    // never held whole, its size as Content-Length. body must then be empty.
    std::filesystem::path body_file;
    config::Timeouts timeouts;       // usually the service's entry in config; total zero: none
    std::size_t max_body = 8 * MiB;  // of the answer's body, after gzip decoding
    CapMode cap_mode = CapMode::Fail;
    // At most 5 hops, each checked against the scheme rule; never from https
    // to http. 303, and 301/302 after a POST, go on as a GET without body (and
    // without Content-Type); 307 and 308 keep method and body.
    Redirects redirects = Redirects::None;
    // Plain http to any host, and redirects from https to http: for addresses
    // the user typed or a directory names (web links, radio streams).
    bool allow_http = false;
    // Refuses to connect to an address that IANA's special-purpose registries
    // mark not globally reachable (loopback, private, shared, link-local,
    // documentation, reserved and the like) or to multicast ("address"); an
    // IPv6 form that carries an IPv4 address (mapped, compatible, NAT64, 6to4)
    // is judged by that address. The typed address's own scheme, host and port
    // stay allowed. Checked on each address actually connected, at every hop, so a
    // name that resolves to a local address cannot steer around it.
    bool address_guard = false;
    // With address_guard: the address whose scheme, host and port stay exempt,
    // when the request's url is not the one the user typed (an address read
    // from the typed page, say). Empty: the request's own url.
    std::string guard_exempt;
    // Asked while the transfer runs, its name lookup included: often while
    // bytes move and at least every 100 ms while none do; false ends it as
    // Failure "cancelled".
    std::function<bool()> keep_going;
};

struct Response {
    int status = 0;
    // Of the final answer, names in lower case; a repeated header's values are
    // joined with ", ".
    std::map<std::string, std::string, std::less<>> headers;
    std::string body;  // empty for stream() and download()
    std::string url;   // the address that gave the final answer

    // The header's value, or empty text when the answer has none.
    std::string header(std::string_view lower_case_name) const;
};

class Failure : public std::runtime_error {
  public:
    Failure(std::string kind, const std::string& detail, int status = 0);

    // One word: "address" (a URL the rules refuse), "dns", "connect", "tls",
    // "timeout", "read", "too-large", "redirect" (more than 5 hops, or one the
    // scheme rule refuses), "cancelled", "status" (download only), and from
    // parse_json "utf8" and "json". what() holds the library's detail, which
    // may name the host, never a header.
    const std::string& kind() const { return kind_; }
    // The answer's status, for kind "status".
    int status() const { return status_; }

  private:
    std::string kind_;
    int status_;
};

// Sets libcurl up for the whole process. Every user of libcurl (this client,
// the mailer) calls it before its first handle; main() calls it before the
// first thread. Later calls do nothing.
void global_init();

// One request, its redirects followed as it allows; the whole body in memory.
Response send(const Request& request);

// A streaming read. The final answer's status and headers reach on_head
// before any of its body; then on_body gets the body piece by piece. When
// either returns false the connection closes, and that is a success. The cap
// applies to what on_body gets: with CapMode::Truncate and max_body N, at most
// N bytes arrive and the read then ends as a success (a probe of an endless
// stream). The Response holds no body.
Response stream(const Request& request, const std::function<bool(const Response& head)>& on_head,
                const std::function<bool(std::string_view bytes)>& on_body);

// received bytes, total (the announced length, 0 when unknown); false cancels.
using Progress = std::function<bool(std::uint64_t received, std::uint64_t total)>;

// The body into a file. A final status of 400 or more fails ("status", with
// the status) before any file exists. The bytes go into a temporary file
// (mode 0600) beside the target, which takes its name only when the body is
// complete and is removed on any failure; an existing target is replaced.
// on_chunk sees every byte as it is written (for hashing on the fly);
// progress follows each chunk. The cap applies, always as CapMode::Fail.
Response download(const Request& request, const std::filesystem::path& target,
                  const Progress& progress = {},
                  const std::function<void(std::string_view bytes)>& on_chunk = {});

// The value as the request's body, with "Content-Type: application/json".
void set_json(Request& request, const Json& value);
// A body read as JSON: Failure "utf8" unless it is strict UTF-8, Failure
// "json" unless it then parses.
Json parse_json(std::string_view body, HugeNumbers huge = HugeNumbers::Refuse);

// For queries and form bodies: letters, digits and -._~ kept, a blank as "+",
// every other byte as %XX.
std::string form_encode(std::string_view text);

// Whether the address guard refuses a numeric IPv4 or IPv6 address; text that
// is neither counts as refused.
bool _refused_address(const std::string& numeric);

}  // namespace temdix::http
