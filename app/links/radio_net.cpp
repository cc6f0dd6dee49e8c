// The radio's requests: probing streams, reading playlists and station
// pages, and asking the station directory.

#include <algorithm>
#include <array>

#include "app/core/config.hpp"
#include "app/core/text.hpp"
#include "app/links/radio.hpp"

namespace temdix::radio {
namespace {

// Body cap for fetching a playlist; _playlist_entries then examines at most PLAYLIST_TEXT
// characters of it.
constexpr std::size_t PLAYLIST_BYTES = 256 * 1024;
constexpr std::size_t CATALOG_BYTES = 4 * http::MiB;

// Content types that mark a playlist. probe refuses them, so a playlist served at a stream-looking
// address is never taken for audio; find_stream reads such addresses as playlists instead.
constexpr std::array<std::string_view, 4> PLAYLIST_TYPES{
    "audio/x-mpegurl", "audio/mpegurl", "application/vnd.apple.mpegurl", "audio/x-scpls"};

// The text after the first "//" up to the next "/"; a port stays in it.
std::string host_part(std::string_view url) {
    const std::size_t start = url.find("//");
    if (start == std::string_view::npos) return std::string(url);
    const std::string_view rest = url.substr(start + 2);
    return std::string(rest.substr(0, rest.find('/')));
}

// A name from the page title: the part before "|", of that the part before
// " - ", so "Rádio Kiss | Hity - Praha" names "Rádio Kiss".
std::string name_from_title(std::string_view title) {
    std::string_view name = title.substr(0, title.find('|'));
    name = name.substr(0, name.find(" - "));
    // A title with neither separator is kept whole, only trimmed.
    return text::trim(name);
}

}  // namespace

std::optional<Probe> probe(const std::string& address, const std::string& typed) {
    // The body is capped at FIRST_CHUNK in Truncate mode, so the read stops at the cap instead of
    // failing. typed falls back to the address itself.
    http::Request request =
        links::web_get(address, typed.empty() ? address : typed, FIRST_CHUNK, http::CapMode::Truncate);
    // Asks an Icecast or SHOUTcast server not to interleave metadata blocks with the audio bytes.
    request.headers.push_back({"Icy-MetaData", "0"});
    std::optional<Probe> answer;
    try {
        http::stream(
            request,
            [&](const http::Response& head) {
                // Parameters are dropped and the type is lower-cased, so "Audio/MPEG; charset=x"
                // compares as "audio/mpeg".
                std::string type = head.header("content-type");
                type = text::lower(text::trim(type.substr(0, type.find(';'))));
                // Returning false from the head callback ends the transfer as a success with
                // answer still empty, so the probe yields none.
                if (head.status != 200) return false;
                if (std::find(PLAYLIST_TYPES.begin(), PLAYLIST_TYPES.end(), type) != PLAYLIST_TYPES.end())
                    return false;
                // Header names arrive lower-cased from http, so starts_with("icy-") catches every
                // Icecast-style header.
                const bool radio = std::any_of(head.headers.begin(), head.headers.end(),
                                               [](const auto& h) { return h.first.starts_with("icy-"); });
                if (!type.starts_with("audio/") && type != "application/ogg" && !radio) return false;
                // A length announces a file (a recording, a jingle), not a live stream.
                if (head.headers.contains("content-length") && !radio) return false;
                // answer is filled only here. Returning true lets the first body chunk arrive, and
                // the body callback then stops the transfer.
                answer = Probe{address, text::trim(head.header("icy-name"))};
                return true;
            },
            // One chunk shows that audio flows; the rest is never read.
            [](std::string_view) { return false; });
    } catch (const http::Failure&) {
        return std::nullopt;
    }
    return answer;
}

std::vector<std::string> _from_playlist(const std::string& address, const std::string& typed) {
    try {
        const http::Response r =
            http::send(links::web_get(address, typed.empty() ? address : typed, PLAYLIST_BYTES));
        return _playlist_entries(links::response_text(r.body, r.header("content-type")));
    } catch (const http::Failure&) {
        return {};
    }
}

Station find_stream(const Json& typed) {
    const std::string url = links::clean_url(typed);
    // The typed address is probed first as a stream. A server that names no station is named by
    // its host.
    if (const auto direct = probe(url, url))
        return {direct->name.empty() ? host_part(url) : direct->name, url, url};

    http::Response page;
    try {
        page = http::send(links::web_get(url, url, links::MAX_PAGE_BYTES));
    } catch (const http::Failure&) {
        throw RadioError("Stránka rádia neodpovídá. Zkontroluj adresu a internet.");
    }
    // Error statuses become RadioError. The page of any lower status is still searched.
    if (page.status >= 400)
        throw RadioError("Stránka rádia vrátila chybu " + std::to_string(page.status) +
                         ". Zkontroluj adresu.");
    // Only the first MAX_PAGE characters of the page text are searched for candidates and the
    // title.
    const std::string html =
        text::cut(links::response_text(page.body, page.header("content-type")), MAX_PAGE);
    const std::string title = _title(html);

    // page.url is the address the page finally came from after redirects, so relative candidates
    // resolve against it.
    for (const std::string& candidate : _candidates(page.url, html)) {
        const std::vector<std::string> entries =
            _playlist(candidate) ? _from_playlist(candidate, url) : std::vector<std::string>{candidate};
        // At most PLAYLIST_PROBES entries per candidate, so one page costs at most 12 × 4 = 48
        // probes.
        for (std::size_t i = 0; i < entries.size() && i < PLAYLIST_PROBES; ++i) {
            const auto found = probe(entries[i], url);
            if (!found) continue;
            std::string name = found->name;
            // The name falls back from the server's icy-name, to the page title's first part, to
            // the entry address, and is cut to 60 characters.
            if (name.empty()) name = name_from_title(title);
            if (name.empty()) name = entries[i];
            return {text::cut(name, 60), url, found->stream};
        }
    }
    throw RadioError(
        "Na téhle stránce jsem rádio nenašel. Zkus stránku, kde se rádio pouští (často se jmenuje "
        "Poslouchat nebo Online), nebo přímo adresu streamu.");
}

std::optional<Json> _catalog(const std::vector<std::pair<std::string, std::string>>& params) {
    std::string query;
    for (const auto& [key, value] : params)
        query += (query.empty() ? "" : "&") + http::form_encode(key) + "=" + http::form_encode(value);
    const config::Service directory = config::endpoints().radio_catalog;
    std::size_t from = 0;
    const std::string& bases = directory.url;
    // The configured url holds mirror bases separated by spaces. "a/ b" yields "a" and then "b",
    // and an empty piece from a double space is skipped.
    while (from < bases.size()) {
        const std::size_t blank = std::min(bases.find(' ', from), bases.size());
        std::string base = bases.substr(from, blank - from);
        from = blank + 1;
        while (!base.empty() && base.back() == '/') base.pop_back();
        if (base.empty()) continue;
        http::Request r;
        r.url = base + "/json/stations/search?" + query;
        for (const auto& [name, value] : CATALOG_HEADERS) r.headers.push_back({name, value});
        r.timeouts = directory.timeouts;
        r.max_body = CATALOG_BYTES;
        // Redirects are followed across origins, since mirrors may hand the query on.
        r.redirects = http::Redirects::Any;
        try {
            const http::Response answer = http::send(r);
            // A mirror that answers non-200, or whose body is not UTF-8 JSON, is passed over for
            // the next.
            if (answer.status != 200) continue;
            return http::parse_json(answer.body);
        } catch (const http::Failure&) {
            continue;
        }
    }
    return std::nullopt;
}

std::vector<Found> search_catalog(std::string_view name, std::string_view country_typed,
                                  std::string_view genre_typed) {
    const std::string query = text::trim(name);
    std::string country = text::upper(text::trim(country_typed));
    const std::string genre = text::lower(text::trim(genre_typed));
    // The country is kept only as exactly two ASCII letters. A typed name such as "Česko" is
    // dropped here, not converted.
    if (country.size() != 2 ||
        !std::all_of(country.begin(), country.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        country.clear();
    if (query.empty() && country.empty() && genre.empty())
        throw RadioError("Napiš název rádia, nebo vyber zemi či žánr.");
    // A single-character name alone is refused. With a country or genre it is sent as given.
    if (text::length(query) == 1 && country.empty() && genre.empty())
        throw RadioError("Napiš aspoň kus názvu rádia, třeba Kiss nebo Evropa 2.");

    std::vector<std::string> tags;
    // A known label brings its tag list. Unknown text becomes one tag of up to 40 characters, and
    // an empty genre becomes the empty tag that is never sent.
    for (const Genre& g : GENRES)
        if (g.label == genre) tags.assign(g.tags.begin(), g.tags.end());
    if (tags.empty()) tags.push_back(text::cut(genre, 40));

    std::vector<std::pair<std::string, std::string>> base{
        {"hidebroken", "true"}, {"order", "votes"}, {"reverse", "true"}, {"limit", "60"}};
    if (!query.empty()) base.emplace_back("name", query);
    if (!country.empty()) base.emplace_back("countrycode", country);

    std::vector<Json> stations;
    bool answered = false;
    // There is one query per tag, so "dance" sends four. Their stations are concatenated, possibly
    // repeating one station, before _pick_stations orders them.
    for (const std::string& tag : tags) {
        auto params = base;
        if (!tag.empty()) params.emplace_back("tag", tag);
        const std::optional<Json> answer = _catalog(params);
        if (!answer) continue;
        answered = true;
        // A non-array answer counts as answered but adds no stations.
        if (answer->is_array()) stations.insert(stations.end(), answer->begin(), answer->end());
    }
    // This is raised only when every tag's query failed on every mirror.
    if (!answered)
        throw RadioError(
            "Katalog rádií teď neodpovídá. Zkus to za chvíli, nebo vlož adresu stránky rádia.");

    std::vector<Found> found = _pick_stations(stations, !country.empty());
    if (found.empty()) {
        std::vector<std::string> parts;
        if (!query.empty()) parts.push_back("„" + query + "“");
        if (!genre.empty()) parts.push_back(genre);
        if (!country.empty()) {
            std::string place = country;
            for (const auto& [code, czech] : COUNTRIES)
                if (code == country) place = czech;
            parts.push_back("v zemi " + place);
        }
        std::string description;
        // The parts join with spaces, e.g. „Kiss“ pop v zemi Česko.
        for (const std::string& p : parts) description += (description.empty() ? "" : " ") + p;
        throw RadioError("Pro " + description +
                         " jsem v katalogu nic nenašel. Zkus jiný žánr, jinou zemi nebo jiný název.");
    }
    return found;
}

}  // namespace temdix::radio
