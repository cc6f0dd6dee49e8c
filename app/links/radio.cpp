// The radio's patterns, its reading of station pages and playlists, and the
// ordering of directory stations. The requests live in radio_net.cpp.

#include "app/links/radio.hpp"

// pcre2.h needs the code unit width before it is included; 8 selects the functions for UTF-8 text
// used below.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <unordered_set>

#include "app/core/config.hpp"
#include "app/core/text.hpp"
#include "app/links/html.hpp"

namespace temdix::radio {
namespace {

// One compiled pattern: UTF-8 with Unicode classes (\s, \d and case folding
// by the Unicode tables), compiled for the JIT once and shared read-only.
class Pattern {
  public:
    // Every pattern is compiled for UTF-8 in which an invalid sequence simply fails to match
    // instead of making pcre2_match return an error.
    Pattern(std::string_view source, std::uint32_t options) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                  options | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF,
                                  &error, &offset, nullptr));
        // A pattern that does not compile throws logic_error when the Patterns are first built.
        if (!code_) throw std::logic_error("radio pattern does not compile: " + std::string(source));
        // The JIT result is not checked: if it fails, pcre2_match uses the interpreter with the
        // same results.
        pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);
    }

    // The span of the first match at or after from (of group, 0 for the
    // whole match), none without one.
    std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view s, std::size_t from = 0,
                                                            std::uint32_t flags = 0,
                                                            int group = 0) const {
        // Each call makes its own match data, so callers on several threads share only the
        // compiled code.
        Match m(code_.get());
        const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(),
                                   from, flags, m.get(), nullptr);
        // rc is one more than the highest group set, or negative without a match, so rc <= group
        // means the asked group lies beyond it; a lower group can still be unset, which the next
        // check catches.
        if (rc <= group) return std::nullopt;
        const PCRE2_SIZE* v = pcre2_get_ovector_pointer(m.get());
        if (v[2 * group] == PCRE2_UNSET) return std::nullopt;
        return std::pair{static_cast<std::size_t>(v[2 * group]),
                         static_cast<std::size_t>(v[2 * group + 1])};
    }

    bool search(std::string_view s) const { return find(s).has_value(); }
    // whole matches only the entire text, anchored at both ends; at_start matches only at its
    // beginning.
    bool whole(std::string_view s) const {
        return find(s, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED).has_value();
    }
    bool at_start(std::string_view s) const { return find(s, 0, PCRE2_ANCHORED).has_value(); }

    // Calls each(begin, end) for every match, left to right, not overlapping.
    template <class Each>
    void each(std::string_view s, Each&& each) const {
        Match m(code_.get());
        std::size_t from = 0;
        // from may equal s.size(), so a match at the very end is still tried.
        while (from <= s.size()) {
            const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(s.data()),
                                       s.size(), from, 0, m.get(), nullptr);
            // Any negative result, no match or an error alike, ends the walk quietly.
            if (rc < 0) return;
            const PCRE2_SIZE* v = pcre2_get_ovector_pointer(m.get());
            each(static_cast<std::size_t>(v[0]), static_cast<std::size_t>(v[1]));
            // The address pattern never matches empty; step on anyway if one did.
            from = v[1] > v[0] ? v[1] : v[1] + 1;
        }
    }

  private:
    // One deleter type serves both PCRE2 objects, picked by overload.
    struct Free {
        void operator()(pcre2_code* c) const { pcre2_code_free(c); }
        void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
    };
    class Match {
      public:
        explicit Match(const pcre2_code* code)
            : data_(pcre2_match_data_create_from_pattern(code, nullptr)) {
            // A null from the allocator becomes bad_alloc.
            if (!data_) throw std::bad_alloc();
        }
        pcre2_match_data* get() const { return data_.get(); }

      private:
        std::unique_ptr<pcre2_match_data, Free> data_;
    };
    std::unique_ptr<pcre2_code, Free> code_;
};

constexpr std::uint32_t CASELESS = PCRE2_CASELESS;

// A host name as a pattern that matches it literally.
std::string literally(std::string_view s) {
    std::string out;
    for (char c : s) {
        // Only ASCII letters and digits pass plain; every other ASCII byte gets a backslash, so
        // "a.b" becomes "a\.b", while the bytes of a multibyte UTF-8 character pass unescaped and
        // it stays whole.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           static_cast<unsigned char>(c) >= 0x80;
        if (!plain) out += '\\';
        out += c;
    }
    return out;
}

// Members are built in declaration order, each compiled once; streamish and live are joined from
// fixed alternatives and the two configured hosts.
struct Patterns {
    Pattern url{URL_PATTERN, 0};
    // An audio or playlist extension that ends the path (before "?", "#" or the end), a stream
    // host or word, or a four-digit port before a slash; live is a narrower set of these signs,
    // used for ordering.
    Pattern streamish{R"(\.(?:mp3|aac|aacp|m3u|pls|ogg|opus)(?:[?#]|$)|)" +
                          literally(config::RADIO_STREAM_HOST) +
                          "|icecast|shoutcast|streamtheworld|radiohost|" +
                          literally(config::RADIO_PORTAL_HOST) + R"(|stream\.|/stream|/live|:\d{4}/)",
                      CASELESS};
    Pattern live{literally(config::RADIO_STREAM_HOST) +
                     R"(|icecast|shoutcast|streamtheworld|stream\.|:\d{4}/|/live)",
                 CASELESS};
    Pattern playlists{PLAYLISTS_PATTERN, CASELESS};
    Pattern hls{HLS_PATTERN, CASELESS};
    Pattern not_audio{NOT_AUDIO_PATTERN, CASELESS};
    Pattern title{TITLE_PATTERN, CASELESS | PCRE2_DOTALL};
    // A run without white space holding a dot and at least two letters, then optionally "/", ":",
    // "?" or "#" and more non-space: "radio.cz/live" matches, "radio" does not.
    Pattern address{R"([^\s]+\.[a-z]{2,}(?:[/:?#]\S*)?)", CASELESS};
    Pattern entry{R"(\s*(?:File\d+=)?https?://)", CASELESS};
    Pattern space_run{R"(\s+)", 0};
};

const Patterns& patterns() {
    // The language runs this construction only once even when several threads call at the same
    // time; a throw leaves it unbuilt, and the next call tries again.
    static const Patterns p;
    return p;
}

// Every run of white space one blank, none at the ends.
std::string collapse_space(std::string_view s) {
    std::string out;
    std::size_t from = 0;
    // " a \t b " becomes " a b " here and "a b" after the trim.
    patterns().space_run.each(s, [&](std::size_t begin, std::size_t end) {
        out.append(s.substr(from, begin - from));
        out += ' ';
        from = end;
    });
    out.append(s.substr(from));
    return text::trim(out);
}

// The line ends of Unicode text: LF, CR, CR LF, VT, FF, FS, GS, RS, NEL,
// LS and PS.
std::vector<std::string_view> lines_of(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0, i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t end_len = 0;
        // CR LF counts as one line end, and a lone CR as one too.
        if (c == '\r') end_len = i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
        else if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) end_len = 1;
        else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) end_len = 2;
        else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                  static_cast<unsigned char>(s[i + 2]) == 0xA9))
            end_len = 3;
        if (end_len == 0) {
            ++i;
            continue;
        }
        out.push_back(s.substr(start, i - start));
        i += end_len;
        start = i;
    }
    // Consecutive line ends give empty lines; text after the last end is a final line, but an end
    // at the very end of the text adds no empty line after it.
    if (start < s.size()) out.push_back(s.substr(start));
    return out;
}

// A directory value that counts as absent when missing, null, zero or empty.
bool present(const Json& station, const char* key) {
    // Non-objects and missing keys are absent, and so are null, "", 0, false and an empty array or
    // object: a station with "votes": 0 has no votes.
    if (!station.is_object()) return false;
    const auto it = station.find(key);
    if (it == station.end()) return false;
    const Json& v = *it;
    if (v.is_null()) return false;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_boolean()) return v.get<bool>();
    return !v.empty();
}

std::string text_at(const Json& station, const char* key) {
    if (!present(station, key)) return {};
    const Json& v = station.at(key);
    // A present value that is not text is given as its JSON, so the number 128 gives "128".
    return v.is_string() ? v.get<std::string>() : v.dump();
}

std::int64_t whole_at(const Json& station, const char* key) {
    if (!present(station, key)) return 0;
    const Json& v = station.at(key);
    // A number beyond 64 bits counts as no number at all, like a text does.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // An unsigned value above INT64_MAX gives 0.
        return u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The range check keeps the cast defined; fractions are cut toward zero, so 12.9 gives 12.
        return d >= -0x1p63 && d < 0x1p63 ? static_cast<std::int64_t>(d) : 0;
    }
    return 0;
}

// A linear search of COUNTRIES by exact code; "" when none matches.
std::string_view country_name(std::string_view code) {
    for (const auto& [c, name] : COUNTRIES)
        if (c == code) return name;
    return {};
}

}  // namespace

// Each of these tests searches anywhere in the address, unanchored, and is true on any match
// inside it.
bool _streamish(std::string_view a) { return patterns().streamish.search(a); }
bool _live(std::string_view a) { return patterns().live.search(a); }
bool _playlist(std::string_view a) { return patterns().playlists.search(a); }
bool _hls(std::string_view a) { return patterns().hls.search(a); }
bool _not_audio(std::string_view a) { return patterns().not_audio.search(a); }

bool looks_like_address(const Json& typed) {
    // Anything but a JSON string counts as "", which the address pattern never matches whole.
    const std::string text = text::trim(typed.is_string() ? typed.get<std::string>() : std::string());
    // Any "://" makes it an address without further checks; otherwise the whole trimmed text must
    // fit the address pattern.
    if (text.find("://") != std::string::npos) return true;
    return patterns().address.whole(text);
}

std::vector<std::string> _candidates(std::string_view page_url, std::string_view html) {
    // Addresses inside scripts and JSON are often written with "\/".
    std::string plain;
    plain.reserve(html.size());
    for (std::size_t i = 0; i < html.size(); ++i) {
        if (html[i] == '\\' && i + 1 < html.size() && html[i + 1] == '/') {
            plain += '/';
            ++i;
        } else {
            plain += html[i];
        }
    }

    std::vector<std::string> found;
    std::unordered_set<std::string> seen;
    const Patterns& p = patterns();
    p.url.each(plain, [&](std::size_t begin, std::size_t end) {
        std::string address = html::unescape(std::string_view(plain).substr(begin, end - begin), true);
        while (!address.empty() && std::string_view(").,;").find(address.back()) != std::string_view::npos)
            address.pop_back();
        // Matches resolve against the page before duplicates are judged, so two spellings of one
        // address count once.
        address = links::resolve(page_url, address);
        // An address is kept only when it looks like a stream and is neither marked as not audio
        // nor HLS.
        if (!p.streamish.search(address) || p.not_audio.search(address) || p.hls.search(address)) return;
        if (!seen.insert(address).second) return;
        found.push_back(std::move(address));
    });
    // Live-looking addresses move to the front, each group in page order, before the cut to
    // MAX_CANDIDATES.
    std::stable_partition(found.begin(), found.end(),
                          [&](const std::string& a) { return p.live.search(a); });
    if (found.size() > MAX_CANDIDATES) found.resize(MAX_CANDIDATES);
    return found;
}

std::string _title(std::string_view html) {
    // Group 1 of the title pattern is the title's text; no match gives "".
    const auto span = patterns().title.find(html, 0, 0, 1);
    if (!span) return {};
    return collapse_space(html::unescape(html.substr(span->first, span->second - span->first)));
}

std::vector<std::string> _playlist_entries(std::string_view text) {
    // Only the head that text::cut leaves of the playlist is read.
    const std::string head = text::cut(text, PLAYLIST_TEXT);
    std::vector<std::string> out;
    const Patterns& p = patterns();
    for (std::string_view line : lines_of(head)) {
        // The entry must begin the line, so a line with other text before the address is skipped.
        const auto span = p.entry.find(line, 0, PCRE2_ANCHORED);
        if (!span) continue;
        // The address begins at its scheme, after any blanks and the PLS
        // key; white space at its end goes, every "=" of its query stays.
        const std::size_t end = span->second;
        const bool secure = line[end - 4] == 's' || line[end - 4] == 'S';
        std::string address = text::trim(line.substr(end - (secure ? 8 : 7)));
        out.push_back(std::move(address));
    }
    return out;
}

Json to_json(const Found& f) {
    return Json{{"name", f.name}, {"stream", f.stream}, {"page", f.page}, {"detail", f.detail}};
}

std::string _detail(const Json& station) {
    std::vector<std::string> parts;
    // The place is the country name for a known code, else the directory's own country text.
    std::string place(country_name(text_at(station, "countrycode")));
    if (place.empty()) place = text_at(station, "country");
    parts.push_back(place);

    std::vector<std::string> styles;
    const std::string tags = text_at(station, "tags");
    std::size_t from = 0;
    // At most three comma pieces are read, and empty ones count but are dropped: "pop, ,rock,jazz"
    // gives "pop, rock", and empty tags give no style.
    for (int piece = 0; piece < 3 && from <= tags.size(); ++piece) {
        const std::size_t comma = std::min(tags.find(',', from), tags.size());
        std::string style = text::trim(std::string_view(tags).substr(from, comma - from));
        if (!style.empty()) styles.push_back(std::move(style));
        // After the last piece comma equals the size, so from passes it and the loop ends.
        from = comma + 1;
    }
    std::string joined;
    for (const std::string& s : styles) joined += (joined.empty() ? "" : ", ") + s;
    parts.push_back(text::cut(joined, 50));

    parts.push_back(text_at(station, "codec"));
    const std::int64_t bitrate = whole_at(station, "bitrate");
    // A bitrate that is 0 or absent shows nothing.
    parts.push_back(bitrate != 0 ? std::to_string(bitrate) + " kb/s" : std::string());

    std::string line;
    for (const std::string& part : parts)
        if (!part.empty()) line += (line.empty() ? "" : " · ") + part;
    return line;
}

std::vector<Found> _pick_stations(const std::vector<Json>& stations, bool country_given) {
    std::vector<const Json*> order;
    for (const Json& s : stations) order.push_back(&s);
    // Group 0 comes first: every station when a country was asked for, else the ones with code
    // "CZ"; the stable sort orders each group by votes, most first, and keeps the directory's
    // order among equals.
    auto group = [&](const Json& s) {
        return country_given || text_at(s, "countrycode") == "CZ" ? 0 : 1;
    };
    std::stable_sort(order.begin(), order.end(), [&](const Json* a, const Json* b) {
        const int ga = group(*a), gb = group(*b);
        if (ga != gb) return ga < gb;
        return whole_at(*a, "votes") > whole_at(*b, "votes");
    });

    std::vector<Found> out;
    std::unordered_set<std::string> taken;
    for (const Json* s : order) {
        if (out.size() == CATALOG_RESULTS) break;
        const std::string stream =
            text::trim(present(*s, "url_resolved") ? text_at(*s, "url_resolved") : text_at(*s, "url"));
        if (!stream.starts_with("http://") && !stream.starts_with("https://")) continue;
        if (present(*s, "hls") || patterns().hls.search(stream)) continue;
        if (!taken.insert(stream).second) continue;
        std::string name = text::cut(collapse_space(text_at(*s, "name")), 60);
        // A nameless station is named by its stream address.
        if (name.empty()) name = stream;
        out.push_back({std::move(name), stream, text_at(*s, "homepage"), _detail(*s)});
    }
    return out;
}

std::optional<std::string> country_code(std::string_view typed) {
    // Empty text gives an empty code, which differs from none: none means that no country matched.
    if (typed.empty()) return std::string();
    const std::string wanted = text::lower(typed);
    // The first COUNTRIES entry wins whose lower-cased name begins with the text or whose code
    // equals it whole.
    for (const auto& [code, name] : COUNTRIES)
        if (text::lower(name).starts_with(wanted) || text::lower(code) == wanted)
            return std::string(code);
    return std::nullopt;
}

std::string genre_label(std::string_view typed) {
    const std::string wanted = text::lower(typed);
    if (wanted.empty()) return wanted;
    // A genre matches when its label begins with the text, or when one of the pieces the label
    // splits into at " a " equals the text exactly; the first such genre in GENRES wins.
    for (const Genre& g : GENRES) {
        if (g.label.starts_with(wanted)) return std::string(g.label);
        std::string_view rest = g.label;
        for (;;) {
            const std::size_t cut = rest.find(" a ");
            if (rest.substr(0, cut) == wanted) return std::string(g.label);
            if (cut == std::string_view::npos) break;
            // With a label "rock a metal", "metal" matches as a piece and "ro" as a prefix, but
            // "met" matches neither.
            rest.remove_prefix(cut + 3);
        }
    }
    // Without a match the lower-cased text itself is returned.
    return wanted;
}

}  // namespace temdix::radio
