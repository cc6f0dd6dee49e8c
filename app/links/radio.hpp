#pragma once
// The workshop radio: telling a typed address from a station name, finding
// the stream behind a station's page, confirming that an address really
// delivers live audio, reading playlists, and searching the community
// station directory. The page plays the streams; nothing here keeps state,
// so several searches may run at once on their page-call threads.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/json.hpp"
#include "app/links/links.hpp"

namespace temdix::radio {

// A search the radio cannot carry out; one Czech sentence for the user.
class RadioError : public links::LinkError {
  public:
    using LinkError::LinkError;
};

// Characters of a station page that are examined.
inline constexpr std::size_t MAX_PAGE = 2 * 1024 * 1024;
// Candidate addresses taken from one page.
inline constexpr std::size_t MAX_CANDIDATES = 12;
// Seconds for connecting and for each wait for data, every radio request.
inline constexpr int TIMEOUT = 8;
// Bytes of a stream the probe reads, characters of a playlist examined.
inline constexpr std::size_t FIRST_CHUNK = 1024;
inline constexpr std::size_t PLAYLIST_TEXT = 20000;
// Playlist entries the finder probes.
inline constexpr std::size_t PLAYLIST_PROBES = 4;
// Stations one directory search answers.
inline constexpr std::size_t CATALOG_RESULTS = 12;
inline const std::vector<std::pair<std::string, std::string>> CATALOG_HEADERS{
    {"User-Agent", "Temdix/1.0"}};

// The countries the page offers, in the order a typed country is matched.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 19> COUNTRIES{{
    {"CZ", "Česko"},      {"SK", "Slovensko"}, {"DE", "Německo"},   {"AT", "Rakousko"},
    {"PL", "Polsko"},     {"HU", "Maďarsko"},  {"GB", "Anglie"},    {"IE", "Irsko"},
    {"US", "USA"},        {"CA", "Kanada"},    {"AU", "Austrálie"}, {"FR", "Francie"},
    {"IT", "Itálie"},     {"ES", "Španělsko"}, {"NL", "Nizozemsko"}, {"CH", "Švýcarsko"},
    {"HR", "Chorvatsko"}, {"SE", "Švédsko"},   {"NO", "Norsko"},
}};

// The genre labels the page offers and the directory tags each one asks for.
struct Genre {
    std::string_view label;
    std::vector<std::string_view> tags;
};
inline const std::vector<Genre> GENRES{
    {"country", {"country"}},
    {"pop", {"pop"}},
    {"rock", {"rock"}},
    {"rap a hip hop", {"hip hop", "hiphop", "hip-hop", "rap"}},
    {"dance", {"dance", "house", "techno", "electronic"}},
    {"oldies a retro", {"oldies", "retro", "80s", "90s"}},
    {"folk a lidovky", {"folk"}},
    {"metal", {"metal"}},
    {"jazz a blues", {"jazz", "blues"}},
    {"klasika", {"classical"}},
    {"dechovka a schlager", {"polka", "blasmusik", "volksmusik", "schlager"}},
    {"zprávy a mluvené slovo", {"news", "talk"}},
    {"vánoční", {"christmas"}},
};

// ---- Patterns (case and anchoring as each says) ----

// Absolute and scheme-relative addresses anywhere in a text.
inline constexpr std::string_view URL_PATTERN = R"((?:https?:)?//[^\s"'<>\\]+)";
inline constexpr std::string_view PLAYLISTS_PATTERN = R"(\.(?:m3u|pls)(?:[?#]|$))";
inline constexpr std::string_view HLS_PATTERN = R"(\.m3u8(?:[?#]|$))";
inline constexpr std::string_view NOT_AUDIO_PATTERN =
    R"(\.(?:js|css|png|jpe?g|gif|svg|webp|ico|woff2?|html?|php)(?:[?#]|$))";
inline constexpr std::string_view TITLE_PATTERN = R"(<title[^>]*>(.*?)</title>)";

// Whether any of these matches somewhere in the text.
bool _streamish(std::string_view address);
bool _live(std::string_view address);
bool _playlist(std::string_view address);
bool _hls(std::string_view address);
bool _not_audio(std::string_view address);

// ---- Stream finder ----

// A confirmed stream; name "" when the server announces none.
struct Probe {
    std::string stream, name;
};
// Whether the address delivers live audio: status 200, an audio type (or
// Icecast-style "icy-" headers), no announced length unless those headers
// come, and a first chunk of at most FIRST_CHUNK bytes. Never throws for the
// network. typed is the address the user typed ("" when this is it).
std::optional<Probe> probe(const std::string& address, const std::string& typed = "");

// The entry addresses of the playlist at the address; empty when it cannot
// be had.
std::vector<std::string> _from_playlist(const std::string& address, const std::string& typed = "");

struct Station {
    std::string name, page, stream;
};
// The station behind a typed page or stream address; LinkError for text that
// is no address, RadioError when nothing on the page plays.
Station find_stream(const Json& typed);

// True when the typed text is a web address rather than a station name.
bool looks_like_address(const Json& typed);

// The candidate stream addresses of a page's text, resolved against
// page_url, live-looking ones first, at most MAX_CANDIDATES.
std::vector<std::string> _candidates(std::string_view page_url, std::string_view html);

// The first title of a page, references decoded and white space collapsed;
// "" without one.
std::string _title(std::string_view html);

// The entry addresses of a playlist's text (M3U or PLS), in order, at most
// the first PLAYLIST_TEXT characters examined.
std::vector<std::string> _playlist_entries(std::string_view text);

// ---- Station directory ----

// One found station: what the page lists and plays.
struct Found {
    std::string name, stream, page, detail;
    bool operator==(const Found&) const = default;
};
Json to_json(const Found& found);

// The directory's stations ordered, filtered and shaped as the search
// answers them (at most CATALOG_RESULTS); country_given ranks purely by votes.
std::vector<Found> _pick_stations(const std::vector<Json>& stations, bool country_given);

// The one line under a station's name: place, styles, codec and bitrate.
std::string _detail(const Json& station);

// One directory query, mirror after mirror: the parsed answer of the first
// that answers 200 with JSON, none when none does.
std::optional<Json> _catalog(const std::vector<std::pair<std::string, std::string>>& params);

// Stations of the directory by part of a name, a country code and a genre
// label (or any style word); RadioError when there is nothing to search by,
// the directory does not answer or nothing fits.
std::vector<Found> search_catalog(std::string_view name, std::string_view country, std::string_view genre);

// The code of a typed country (a Czech name's beginning or a code), none
// when the table has no such country; "" for an empty text.
std::optional<std::string> country_code(std::string_view typed);
// A typed genre as the label it names, else the lower-cased text itself.
std::string genre_label(std::string_view typed);

}  // namespace temdix::radio
