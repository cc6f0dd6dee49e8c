#pragma once
// The shop's web links: checking and completing a typed address, naming a
// link after its site, the site's icon in the one stored form (a 128 x 128
// PNG), the data URLs that carry icons to the page, and opening an address
// in a browser. Nothing here touches the store; every function may run on
// several page-call threads at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/errors.hpp"
#include "app/core/json.hpp"
#include "app/links/html.hpp"
#include "app/net/http.hpp"

namespace temdix::links {

// An address or a picture the links tab cannot work with; the message is
// one Czech sentence shown to the user as it is.
class LinkError : public ValueError {
  public:
    using ValueError::ValueError;
};

// The one header sent with every request for a site's page, its icons and
// radio streams: sites answer a desktop browser the way the user sees them.
inline constexpr std::string_view USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0 Safari/537.36";
inline const std::vector<std::pair<std::string, std::string>> HEADERS{
    {"User-Agent", std::string(USER_AGENT)}};
// Seconds for connecting and for each wait for data, per icon request.
inline constexpr int TIMEOUT = 8;

// Bodies read at most: a page (longer ones are cut there, so a stream served
// as a page cannot fill memory), an icon.
inline constexpr std::size_t MAX_PAGE_BYTES = 8 * http::MiB;
inline constexpr std::size_t MAX_ICON_BYTES = 4 * http::MiB;

// A GET of an address that the user typed, or that a page or playlist of
// the typed address names: the browser's User-Agent, TIMEOUT for connecting
// and each wait, 30 s in all, redirects followed, plain http allowed. A
// loopback, private or link-local address is reached only at the typed
// address's own scheme, host and port.
http::Request web_get(const std::string& url, const std::string& typed, std::size_t max_body,
                      http::CapMode cap = http::CapMode::Truncate);

// Icon links of a page tried at most, before the site's favicon.
inline constexpr std::size_t MAX_ICON_CANDIDATES = 15;

inline constexpr int ICON_SIZE = 128;
// A fetched picture whose shorter side reaches this ends the icon search.
inline constexpr int GOOD_ENOUGH = 64;

// ---- Addresses ----

// The parts of an address that the links look at, by the generic syntax.
struct UrlParts {
    std::string scheme;     // lower case; empty when the address has none
    bool has_authority = false;
    std::string authority;  // as written
    std::string host;       // lower case, brackets of an IPv6 literal removed; may be empty
};

// Fails with a ValueError when the authority cannot be split: unbalanced
// brackets, a bracketed literal that is no IPv6 address, or characters that
// compatibility normalisation turns into a delimiter.
UrlParts split_url(std::string_view address);

// The address to store, fetch or open: trimmed, "https://" put in front when
// it holds no "://", and checked (http or https, a host with a dot, no white
// space or control character). Refusals are LinkErrors.
std::string clean_url(const Json& typed);

// The host in lower case without one leading "www."; "" without a host.
std::string suggest_name(std::string_view address);

// A reference read from a page or a playlist, resolved against the page's
// address (RFC 3986, section 5). Nothing is re-encoded or normalised beyond
// the dot segments of a relative path; an absolute reference stays as written.
std::string resolve(std::string_view base, std::string_view reference);

// The text of a response body. A page (an HTML or untyped body) that begins
// with a byte-order mark is read by it; else the charset its Content-Type
// names, then a page's own declaration; without one, a "text" type is
// ISO-8859-1, application/json UTF-8 and anything else is detected from the
// bytes. An unknown charset is read as UTF-8, and bytes that do not decode
// become U+FFFD.
std::string response_text(std::string_view body, std::string_view content_type);

// ---- Icon pictures and data URLs ----

// The icon picture of image file bytes: a PNG of ICON_SIZE x ICON_SIZE,
// RGBA, the picture shrunk to fit (never enlarged) and centred on transparent
// black; with it the shorter side of the source picture. Bytes that are no
// readable picture give a LinkError; a picture over the image library's pixel
// limit, or a failure after decoding, gives the library's own error.
struct IconPicture {
    std::string png;
    int source_size = 0;
};
IconPicture to_png(std::string_view data);

// "data:image/png;base64,..." of the bytes, "" for none or empty bytes.
std::string data_url(std::string_view png);
// The bytes of a PNG data URL; none for null or "". Another prefix is a
// LinkError; broken base-64 is a codec::DecodeError.
std::optional<std::string> from_data_url(const Json& value);

// ---- Icon discovery ----

// The icon links of one page, in document order: (declared size, href).
class _IconLinks {
  public:
    using Attributes = html::Attributes;
    // tag and attribute names in lower case, values decoded, none for an
    // attribute written without a value.
    void handle_starttag(std::string_view tag, const Attributes& attributes);
    std::vector<std::pair<std::uint64_t, std::string>> found;
};

// The addresses worth fetching for a site's icon, best first, each once:
// the first MAX_ICON_CANDIDATES of the page's icon links by declared size,
// then the site's /favicon.ico. The page is read to its end, or as far as the
// deadline allows.
std::vector<std::string> icon_candidates(
    std::string_view page_url, std::string_view html,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// The site's best icon as an icon picture, or none: the page's icon links
// and its /favicon.ico fetched in order until one is GOOD_ENOUGH, else the
// largest one received, all within config's icon_search limit. url is a
// checked address.
std::optional<std::string> fetch_icon(const std::string& url);

// ---- Opening in a browser ----

// Chrome's executable when this computer has one: google-chrome-stable or
// google-chrome on PATH, else the usual install path. Looked up every time.
std::optional<std::string> find_chrome();

// How an address leaves the program; tests replace the parts.
struct Browser {
    std::function<std::optional<std::string>()> find_chrome = links::find_chrome;
    // Starts [program, address] without waiting for it.
    std::function<void(const std::vector<std::string>&)> start;
    // Hands the address to the desktop's default browser.
    std::function<void(const std::string&)> open_address;
};
// The real one: platform::spawn_detached and platform::open_address.
const Browser& system_browser();

// Opens the checked address in Chrome ("Chrome") or else the default
// browser ("prohlížeč"). An invalid address is a LinkError and opens nothing;
// a failure to start either is passed on.
std::string open_in_browser(const Json& address, const Browser& browser = system_browser());

}  // namespace temdix::links
