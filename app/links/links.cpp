// Typed addresses and link names, the reference resolver the icon search and
// the radio share, and the data URLs of icons.

#include "app/links/links.hpp"

#include <arpa/inet.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "app/core/codec.hpp"
#include "app/core/text.hpp"
#include "app/core/values.hpp"

namespace temdix::links {
namespace {

constexpr std::string_view EXAMPLE = "autokelly.cz";
constexpr std::string_view PNG_PREFIX = "data:image/png;base64,";

// Letter and digit tests by ASCII range only, so no locale and no byte above 0x7F can pass them.
bool ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// The scheme's length (without the colon), 0 when the address has none.
std::size_t scheme_length(std::string_view s) {
    const std::size_t colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0 || !ascii_alpha(s[0])) return 0;
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = s[i];
        if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return 0;
    }
    return colon;
}

// Every refusal of split_url goes through here, so a caller such as clean_url catches one
// ValueError for all of them.
[[noreturn]] void unsplittable() {
    throw ValueError("Adresu stránky se nepodařilo rozložit na části.");
}

// A host written as "[...]": an IPv6 address (with an optional zone) or a
// future literal "v<hex>.<anything>".
bool valid_bracketed(std::string_view literal) {
    if (!literal.empty() && literal.front() == 'v') {
        std::size_t i = 1;
        while (i < literal.size() && std::isxdigit(static_cast<unsigned char>(literal[i]))) ++i;
        // The future form needs at least one hex digit, a dot right after them and something after
        // the dot: "v1.x" passes, "v.x" and "v1." do not.
        return i > 1 && i + 1 < literal.size() && literal[i] == '.';
    }
    // A zone after "%" is dropped before parsing, since inet_pton takes no zone: "fe80::1%eth0" is
    // checked as "fe80::1".
    const std::string address(literal.substr(0, literal.find('%')));
    in6_addr out{};
    return inet_pton(AF_INET6, address.c_str(), &out) == 1;
}

// A non-ASCII authority whose compatibility form holds a delimiter would
// name another host than the one the user sees (a full-width solidus, say);
// it is refused rather than guessed.
void check_normalised(std::string_view authority) {
    // NFKC leaves pure ASCII unchanged, so such an authority skips the ICU work.
    if (std::all_of(authority.begin(), authority.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return;
    std::string bare;
    // Delimiters already written are taken out first, so the search below finds only one that
    // normalisation creates; "/" needs no removing because split_url ends the authority at the
    // first one.
    for (char c : authority)
        if (c != '@' && c != ':' && c != '#' && c != '?') bare += c;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    // A missing normaliser or a failed conversion refuses the address rather than letting it
    // through unchecked.
    if (U_FAILURE(status)) unsplittable();
    const icu::UnicodeString in =
        icu::UnicodeString::fromUTF8(icu::StringPiece(bare.data(), static_cast<int32_t>(bare.size())));
    const icu::UnicodeString out = nfkc->normalize(in, status);
    if (U_FAILURE(status)) unsplittable();
    // An unchanged text cannot have gained a delimiter.
    if (out == in) return;
    for (char16_t c : std::u16string_view(u"/?#@:"))
        if (out.indexOf(c) >= 0) unsplittable();
}

bool is_space_or_control(char32_t cp) {
    return text::is_space(cp) || u_charType(static_cast<UChar32>(cp)) == U_CONTROL_CHAR;
}

bool has_space_or_control(std::string_view s) {
    for (std::int32_t i = 0, n = static_cast<std::int32_t>(s.size()); i < n;) {
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, n, c);
        // U8_NEXT gives a negative code point for an ill-formed byte sequence; such bytes are
        // stepped over and do not count as space.
        if (c >= 0 && is_space_or_control(static_cast<char32_t>(c))) return true;
    }
    return false;
}

// ---- References (RFC 3986, section 5.2) ----

struct Reference {
    // Optional parts tell an absent part from an empty one: "a?" has an empty query, "a" has none.
    // All views point into the parsed text, which must outlive the Reference.
    std::optional<std::string_view> scheme, authority, query, fragment;
    std::string_view path;
};

Reference parse_reference(std::string_view s) {
    Reference r;
    // Parts are cut off left to right: scheme, then "//" and the authority up to the first "/",
    // "?" or "#", the path up to "?" or "#", the query up to "#", and the fragment.
    if (const std::size_t n = scheme_length(s)) {
        r.scheme = s.substr(0, n);
        s.remove_prefix(n + 1);
    }
    if (s.starts_with("//")) {
        s.remove_prefix(2);
        const std::size_t end = std::min(s.find_first_of("/?#"), s.size());
        r.authority = s.substr(0, end);
        s.remove_prefix(end);
    }
    const std::size_t path_end = std::min(s.find_first_of("?#"), s.size());
    r.path = s.substr(0, path_end);
    s.remove_prefix(path_end);
    if (s.starts_with('?')) {
        const std::size_t end = std::min(s.find('#'), s.size());
        // end - 1 leaves out the "?" itself; without a "#" end is the rest's size, so the query
        // runs to the end.
        r.query = s.substr(1, end - 1);
        s.remove_prefix(end);
    }
    if (s.starts_with('#')) r.fragment = s.substr(1);
    return r;
}

// Section 5.2.4, on the path as written.
std::string remove_dot_segments(std::string_view in) {
    std::string out;
    while (!in.empty()) {
        // Each pass removes at least one character from in, so the loop always ends.
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            // "/./x" loses only "/.", so the slash stays to begin the next segment.
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../") || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            // Going up removes the last output segment with its slash: "/a/b/../c" reaches here
            // with out "/a/b" and leaves "/a", then "/c" is appended, giving "/a/c"; with no slash
            // in out it is emptied.
            const std::size_t last = out.rfind('/');
            out.erase(last == std::string::npos ? 0 : last);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // A plain segment is copied with its leading slash, up to but not including the next
            // slash.
            const std::size_t next = in.find('/', in.front() == '/' ? 1 : 0);
            const std::size_t n = next == std::string_view::npos ? in.size() : next;
            out.append(in.substr(0, n));
            in.remove_prefix(n);
        }
    }
    return out;
}

}  // namespace

UrlParts split_url(std::string_view address) {
    UrlParts parts;
    std::string_view rest = address;
    if (const std::size_t n = scheme_length(rest)) {
        parts.scheme = text::lower(rest.substr(0, n));
        rest.remove_prefix(n + 1);
    }
    // Without "//" only the scheme is filled; has_authority stays false and host empty, as for
    // "mailto:x".
    if (!rest.starts_with("//")) return parts;
    rest.remove_prefix(2);
    const std::string_view authority = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
    parts.has_authority = true;
    parts.authority = std::string(authority);

    const bool opens = authority.find('[') != std::string_view::npos;
    const bool closes = authority.find(']') != std::string_view::npos;
    // A lone "[" or "]" refuses the address.
    if (opens != closes) unsplittable();
    if (opens) {
        // Only the text between the first "[" and the next "]" is checked as a literal.
        const std::string_view after = authority.substr(authority.find('[') + 1);
        if (!valid_bracketed(after.substr(0, after.find(']')))) unsplittable();
    }
    check_normalised(authority);

    // The host follows the last "@", so an "@" inside the user information cannot end it early.
    const std::size_t at = authority.rfind('@');
    std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
    std::string_view host;
    if (const std::size_t open = host_port.find('['); open != std::string_view::npos) {
        const std::string_view inside = host_port.substr(open + 1);
        host = inside.substr(0, inside.find(']'));
    } else {
        host = host_port.substr(0, host_port.find(':'));
    }
    parts.host = text::lower(host);
    return parts;
}

std::string clean_url(const Json& typed) {
    const std::string trimmed = text::trim(value::text_unless_null(typed));
    if (trimmed.empty())
        throw LinkError("Napiš adresu stránky, například " + std::string(EXAMPLE) + ".");
    const std::string address =
        trimmed.find("://") == std::string::npos ? "https://" + trimmed : trimmed;
    UrlParts parts;
    // An authority split_url refuses leaves empty parts, so it ends in the same refusal as a wrong
    // scheme.
    try {
        parts = split_url(address);
    } catch (const ValueError&) {
        parts = {};
    }
    if ((parts.scheme != "http" && parts.scheme != "https") ||
        parts.host.find('.') == std::string::npos)
        throw LinkError("Tohle nevypadá jako adresa stránky. Napiš ji třeba jako " +
                        std::string(EXAMPLE) + ".");
    // Any white space or control character, not only the blank: a tab or a
    // line break inside an address would reach the browser and the request
    // line as something else than what the user sees.
    if (has_space_or_control(address)) throw LinkError("Adresa stránky nesmí obsahovat mezery.");
    // The address is returned as written apart from trimming and the added scheme; the lower-cased
    // scheme and host serve only the checks.
    return address;
}

std::string suggest_name(std::string_view address) {
    std::string host = split_url(address).host;
    if (host.starts_with("www.")) host.erase(0, 4);
    return host;
}

std::string resolve(std::string_view base, std::string_view reference) {
    const Reference r = parse_reference(reference);
    // A reference with its own scheme comes back untouched, dot segments included.
    if (r.scheme) return std::string(reference);
    const Reference b = parse_reference(base);

    std::optional<std::string_view> authority = b.authority, query = r.query;
    std::string path;
    if (r.authority) {
        authority = r.authority;
        // A network-path reference such as "//cdn.cz/a" takes only the base's scheme.
        path = remove_dot_segments(r.path);
    } else if (r.path.empty()) {
        path = std::string(b.path);
        if (!r.query) query = b.query;
    } else if (r.path.front() == '/') {
        path = remove_dot_segments(r.path);
    } else {
        std::string merged;
        if (b.authority && b.path.empty()) {
            merged = "/" + std::string(r.path);
        } else {
            // Otherwise the base's last segment is replaced: base path "/a/b" and "c/../d" give
            // "/a/c/../d", then "/a/d"; a base path without a slash contributes nothing.
            const std::size_t slash = b.path.rfind('/');
            merged = std::string(slash == std::string_view::npos ? std::string_view()
                                                                 : b.path.substr(0, slash + 1));
            merged += r.path;
        }
        path = remove_dot_segments(merged);
    }

    std::string out;
    // The scheme is written only when the base has one, and the base's fragment never carries
    // over.
    if (b.scheme) out.append(*b.scheme).append(":");
    if (authority) out.append("//").append(*authority);
    out += path;
    if (query) out.append("?").append(*query);
    if (r.fragment) out.append("#").append(*r.fragment);
    return out;
}

http::Request web_get(const std::string& url, const std::string& typed, std::size_t max_body,
                      http::CapMode cap) {
    using namespace std::chrono_literals;
    http::Request r;
    r.url = url;
    for (const auto& [name, value] : HEADERS) r.headers.push_back({name, value});
    // Connecting and each wait get TIMEOUT seconds, while 30 s bounds the whole request;
    // SearchClock in the icon search may shorten that total further.
    r.timeouts = {std::chrono::seconds(TIMEOUT), std::chrono::seconds(TIMEOUT), 30s};
    r.max_body = max_body;
    r.cap_mode = cap;
    r.redirects = http::Redirects::Any;
    r.allow_http = true;
    r.address_guard = true;
    r.guard_exempt = typed;
    return r;
}

std::string data_url(std::string_view png) {
    // Empty bytes give "" rather than a bare prefix.
    if (png.empty()) return {};
    return std::string(PNG_PREFIX) + codec::base64(png);
}

std::optional<std::string> from_data_url(const Json& value) {
    const std::string text = value::text_unless_null(value);
    if (text.empty()) return std::nullopt;
    // Only the prefix is checked; the decoded bytes are returned without looking at them, and a
    // decoding failure becomes the same LinkError.
    if (!text.starts_with(PNG_PREFIX)) throw LinkError("Ikona musí být obrázek PNG.");
    try {
        return codec::base64_lenient(std::string_view(text).substr(PNG_PREFIX.size()));
    } catch (const codec::DecodeError&) {
        throw LinkError("Ikona musí být obrázek PNG.");
    }
}

}  // namespace temdix::links
