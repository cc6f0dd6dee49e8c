// The radio's reading of typed text, station pages, playlists and directory
// answers, without the network.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/links/radio.hpp"

namespace temdix {
namespace {

// Each case is typed text paired with whether looks_like_address accepts it: a "://" scheme, or a
// dotted name with a letter ending of two or more, passes even with surrounding blanks, a port, a
// path, a query or a fragment. Inner spaces, a one-letter ending ("abc.d"), a number such as
// "3.14", empty text and a JSON null are all refused.
TEST(LooksLikeAddress, TellsAddressesFromStationNames) {
    const std::pair<Json, bool> cases[] = {
        {"http://x", true},        {"cokoliv://", true},      {"radio.cz", true},
        {"  kiss.cz  ", true},     {"radio.cz:8000", true},   {"evropa2.cz/live?x=1", true},
        {"sub.radio.cz#top", true}, {"Evropa 2", false},      {"kiss.cz rock", false},
        {"abc.d", false},          {"3.14", false},           {"", false},
        {nullptr, false},          {"Kiss", false},
    };
    for (const auto& [typed, address] : cases) EXPECT_EQ(radio::looks_like_address(typed), address) << typed;
}

// Every address is run through all five predicates, so each row also pins which rules must stay
// false for it.
TEST(Patterns, ReadAddressesAsWorded) {
    struct Case {
        const char* address;
        bool streamish, live, playlist, hls, not_audio;
    };
    // Endings match in any letter case and ignore the query and fragment. ".m3u8" counts only as
    // HLS, neither streamish nor a playlist. Port 8000 makes an address live, while port 80
    // matches none of the rules. A "stream" path ending in ".js" is still streamish but also not
    // audio.
    const Case cases[] = {
        {"https://x.cz/radio.mp3", true, false, false, false, false},
        {"https://x.cz/radio.AAC?sid=1", true, false, false, false, false},
        {"https://x.cz/list.m3u", true, false, true, false, false},
        {"https://x.cz/list.PLS#a", true, false, true, false, false},
        {"https://x.cz/list.m3u8", false, false, false, true, false},
        {"https://x.cz/list.m3u8?x", false, false, false, true, false},
        {"https://stream.zeno.fm/abc", true, true, false, false, false},
        {"https://ice.abradio.cz/x", true, false, false, false, false},
        {"http://radiohost.cz/a", true, false, false, false, false},
        {"http://x.cz:8000/", true, true, false, false, false},
        {"http://x.cz:80/", false, false, false, false, false},
        {"http://x.cz/live/a", true, true, false, false, false},
        {"http://x.cz/stream/app.js", true, false, false, false, true},
        {"http://Icecast.x.cz/a", true, true, false, false, false},
        {"http://x.cz/logo.JPEG", false, false, false, false, true},
        {"http://x.cz/page.php?id=1", false, false, false, false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(radio::_streamish(c.address), c.streamish) << c.address;
        EXPECT_EQ(radio::_live(c.address), c.live) << c.address;
        EXPECT_EQ(radio::_playlist(c.address), c.playlist) << c.address;
        EXPECT_EQ(radio::_hls(c.address), c.hls) << c.address;
        EXPECT_EQ(radio::_not_audio(c.address), c.not_audio) << c.address;
    }
}

// The page mixes scripts, styles, repeated links, JSON with escaped slashes, a relative playlist
// link and an ftp link, so a single call exercises every filter.
TEST(Candidates, OfAStationPage) {
    const std::string page = R"(<html><head><title>Rádio</title>
<script src="https://cdn.x.cz/stream/app.js"></script>
<link rel="stylesheet" href="//x.cz/live/style.css"></head><body>
<p>Poslouchejte (http://files.x.cz/archiv/porad.mp3).</p>
<p>Poslouchejte (http://files.x.cz/archiv/porad.mp3).</p>
<audio src="http://cast.x.cz:8000/radio"></audio>
<script>var player = {"hls": "https:\/\/x.cz\/live\/index.m3u8", "mp3": "https:\/\/ice.abradio.cz\/kiss128.mp3"};</script>
<a href="/playlist.pls?a=1&amp;b=2">PLS</a>
<a href="ftp://stream.x.cz/a">ftp</a>
<a href="https://x.cz/o-nas.html">O nás</a>
</body></html>)";
    // The expected list is not page order: the port-8000 and stream-host addresses come before the
    // ".mp3" files. The repeated "porad.mp3" appears once, the ftp link comes back as https, the
    // escaped "\/" is undone, and the ".js", ".css", ".m3u8" and ".html" addresses are dropped.
    EXPECT_EQ(radio::_candidates("https://www.x.cz/poslouchat/", page),
              (std::vector<std::string>{
                  "http://cast.x.cz:8000/radio",
                  "https://stream.x.cz/a",
                  "http://files.x.cz/archiv/porad.mp3",
                  "https://ice.abradio.cz/kiss128.mp3",
              }));
    // The playlist link is no candidate: it is no absolute address.

    std::string many;
    // Twenty ".mp3" addresses are followed by a port-8000 one, so the list overflows the cap.
    for (int i = 0; i < 20; ++i) many += " http://x.cz/s" + std::to_string(i) + ".mp3 ";
    many += " http://x.cz:8000/last";
    const auto found = radio::_candidates("https://x.cz/", many);
    // Only MAX_CANDIDATES are kept, yet the port-8000 address written last still ranks first, so
    // ranking happens before the cut.
    ASSERT_EQ(found.size(), radio::MAX_CANDIDATES);
    EXPECT_EQ(found.front(), "http://x.cz:8000/last");
    EXPECT_EQ(found.back(), "http://x.cz/s10.mp3");
}

TEST(Candidates, KeepQueryAmpersandsOfLegacyNames) {
    // "&amp;" becomes "&", but "&region" stays as written and is not read as the bare entity
    // "&reg".
    EXPECT_EQ(radio::_candidates("https://x.cz/", "'http://x.cz/s.mp3?a=1&region=cz&amp;copy=2'"),
              (std::vector<std::string>{"http://x.cz/s.mp3?a=1&region=cz&copy=2"}));
}

TEST(Title, DecodedCollapsedOrEmpty) {
    // The title tag is found in any case and with attributes, its entities are decoded, the
    // non-breaking spaces, newline and tab collapse to single spaces, and only the first title
    // counts.
    EXPECT_EQ(radio::_title("<html><TITLE lang=cs>\n  R&aacute;dio&nbsp;Kiss\u00a0 |\t hity  </title><title>2</title>"),
              "Rádio Kiss | hity");
    EXPECT_EQ(radio::_title("<title></title>"), "");
    EXPECT_EQ(radio::_title("<p>bez titulku</p>"), "");
}

// The cases cover PLS "File" keys in either case, M3U comment lines, CRLF ends, trimming, and the
// rule that only absolute http(s) addresses are kept.
TEST(PlaylistEntries, ReadPlsAndM3uWithEveryLineEnd) {
    // Besides \n and \r, the separators include \v, \f, \x1c to \x1e, U+0085, U+2028 and U+2029.
    // Duplicates are kept, and an HTML page yields no entries.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"[playlist]\nNumberOfEntries=2\nFile1=http://a.cz:8000/one\nTitle1=Jedna\nLength1=-1\n"
         "file2=https://b.cz/two\n",
         {"http://a.cz:8000/one", "https://b.cz/two"}},
        {"#EXTM3U\r\n#EXTINF:-1,Rádio\r\nhttp://a.cz/s?x=1&y=2\r\n",
         {"http://a.cz/s?x=1&y=2"}},
        {"   HTTP://a.cz/indented   \nstream.mp3\n/relative.mp3\nrtsp://a.cz/x\n",
         {"HTTP://a.cz/indented"}},
        {"http://a.cz/1\rhttp://a.cz/2\x0bhttp://a.cz/3\x0chttp://a.cz/4\x1chttp://a.cz/5\x1d"
         "http://a.cz/6\x1ehttp://a.cz/7\u0085http://a.cz/8\u2028http://a.cz/9\u2029http://a.cz/10",
         {"http://a.cz/1", "http://a.cz/2", "http://a.cz/3", "http://a.cz/4", "http://a.cz/5",
          "http://a.cz/6", "http://a.cz/7", "http://a.cz/8", "http://a.cz/9", "http://a.cz/10"}},
        {"http://a.cz/dup\nhttp://a.cz/dup\n", {"http://a.cz/dup", "http://a.cz/dup"}},
        {"<html><body>Nenalezeno</body></html>", {}},
    };
    for (const auto& [text, entries] : cases) EXPECT_EQ(radio::_playlist_entries(text), entries) << text;

    // Only the first 20000 characters count, letters of two bytes included.
    const std::string filler(19991, 'x');
    // The limit is counted in characters, so 19991 "č" letters of two bytes each cut at the same
    // spot as 19991 "x".
    std::string czech;
    for (int i = 0; i < 19991; ++i) czech += "č";
    EXPECT_EQ(radio::_playlist_entries(filler + "\nhttp://a.cz/cut"),
              (std::vector<std::string>{"http://a"}));
    EXPECT_EQ(radio::_playlist_entries(czech + "\nhttp://a.cz/cut"),
              (std::vector<std::string>{"http://a"}));
    // When the newline is the 20001st character, no address is left.
    EXPECT_TRUE(radio::_playlist_entries(std::string(20000, 'x') + "\nhttp://a.cz/late").empty());
}

// A known country code becomes a Czech name, while an unknown or null code falls back to
// "country". Empty tags are skipped and only the first two are kept, and the tag text is cut to 50
// characters. A zero or empty codec and bitrate are left out, as is any bitrate outside the 64-bit
// integer range.
TEST(Detail, JoinsPlaceStylesCodecAndBitrate) {
    const std::pair<Json, std::string> cases[] = {
        {{{"countrycode", "CZ"}, {"tags", "pop,rock"}, {"codec", "MP3"}, {"bitrate", 128}},
         "Česko · pop, rock · MP3 · 128 kb/s"},
        {{{"countrycode", "GB"}, {"tags", ",,jazz"}}, "Anglie · jazz"},
        {{{"tags", "a,,b,c"}}, "a, b"},
        {{{"countrycode", "XX"}, {"country", "Narnie"}, {"bitrate", 0}, {"codec", ""}}, "Narnie"},
        {{{"countrycode", nullptr}, {"country", "Rakousko!"}}, "Rakousko!"},
        {{{"tags", std::string(60, 'x') + ",y"}}, std::string(50, 'x')},
        {Json::object(), ""},
        {{{"codec", "AAC"}, {"bitrate", 1e300}}, "AAC"},
        {{{"codec", "AAC"}, {"bitrate", -1e19}}, "AAC"},
        {{{"codec", "AAC"}, {"bitrate", UINT64_MAX}}, "AAC"},
    };
    for (const auto& [s, detail] : cases) EXPECT_EQ(radio::_detail(s), detail) << s;
}

std::vector<std::string> streams_of(const std::vector<radio::Found>& found) {
    std::vector<std::string> out;
    for (const auto& f : found) out.push_back(f.stream);
    return out;
}

// Without the flag, CZ stations lead; with it, only votes decide, and equal votes keep input
// order. HLS by ending or flag, "rtsp", the uppercase "HTTP" scheme and the repeated stream are
// dropped, and an empty url_resolved falls back to the trimmed "url".
TEST(PickStations, SortFilterAndShape) {
    const std::vector<Json> stations{
        {{"url_resolved", "http://foreign.cz/a"}, {"votes", 5000}, {"countrycode", "DE"}},
        {{"url_resolved", "http://cz.cz/a"}, {"votes", 10}, {"countrycode", "CZ"}},
        {{"url_resolved", ""}, {"url", "  http://trim.cz/a  "}, {"votes", 5000}},
        {{"url_resolved", "http://x.cz/a.M3U8"}, {"votes", 9000}},
        {{"url_resolved", "http://x.cz/a.m3u8?x"}, {"votes", 9000}},
        {{"url_resolved", "http://x.cz/hls"}, {"hls", 1}, {"votes", 9000}},
        {{"url_resolved", "HTTP://x.cz/caps"}, {"votes", 9000}},
        {{"url_resolved", "rtsp://x.cz/a"}, {"votes", 9000}},
        {{"url_resolved", "http://cz.cz/a"}, {"votes", 10}, {"countrycode", "CZ"}, {"name", "dup"}},
    };
    EXPECT_EQ(streams_of(radio::_pick_stations(stations, false)),
              (std::vector<std::string>{"http://cz.cz/a", "http://foreign.cz/a", "http://trim.cz/a"}));
    EXPECT_EQ(streams_of(radio::_pick_stations(stations, true)),
              (std::vector<std::string>{"http://foreign.cz/a", "http://trim.cz/a", "http://cz.cz/a"}));

    const std::vector<Json> named{
        {{"url_resolved", "http://a.cz/"}, {"name", " \n "}, {"homepage", "https://a.cz"}},
        {{"url_resolved", "http://b.cz/"}, {"name", std::string(80, 'B')}},
        {{"url_resolved", "http://c.cz/"}, {"name", "Rádio\n   Čas"}, {"countrycode", "SK"}},
    };
    // A blank name is replaced by the stream address and a long name is cut to 60 characters.
    // Inner whitespace collapses, and code SK comes out as "Slovensko" in the last field.
    EXPECT_EQ(radio::_pick_stations(named, false),
              (std::vector<radio::Found>{{"http://a.cz/", "http://a.cz/", "https://a.cz", ""},
                                         {std::string(60, 'B'), "http://b.cz/", "", ""},
                                         {"Rádio Čas", "http://c.cz/", "", "Slovensko"}}));

    // Votes beyond 64 bits count as none, as a text does; only a real count
    // sorts below them.
    const std::vector<Json> huge{
        {{"url", "http://minus.cz/"}, {"votes", -1}},
        {{"url", "http://float.cz/"}, {"votes", 1e300}},
        {{"url", "http://unsigned.cz/"}, {"votes", UINT64_MAX}},
        {{"url", "http://text.cz/"}, {"votes", "many"}},
    };
    // With the flag, the float, the unsigned maximum and the text all tie as no votes and keep
    // input order, while -1 sorts below them.
    EXPECT_EQ(streams_of(radio::_pick_stations(huge, true)),
              (std::vector<std::string>{"http://float.cz/", "http://unsigned.cz/", "http://text.cz/",
                                        "http://minus.cz/"}));

    std::vector<Json> lots;
    for (int i = 0; i < 30; ++i) lots.push_back({{"url", "http://s" + std::to_string(i) + ".cz/"}});
    // Thirty stations are cut to CATALOG_RESULTS.
    EXPECT_EQ(radio::_pick_stations(lots, false).size(), radio::CATALOG_RESULTS);
}

// Typed text matches the start of a name in table order and in any letter case, Czech letters
// included. For example, "a" gives GB and "slov" gives SK. English names find nothing, and empty
// text gives an empty code rather than nullopt.
TEST(TypedCountryAndGenre, ResolveByTableOrder) {
    const std::pair<const char*, std::optional<std::string>> countries[] = {
        {"slov", "SK"}, {"cz", "CZ"},         {"a", "GB"},         {"ČESKO", "CZ"},
        {"us", "US"},   {"Germany", std::nullopt}, {"Nemecko", std::nullopt}, {"", ""},
    };
    for (const auto& [typed, code] : countries) EXPECT_EQ(radio::country_code(typed), code) << typed;

    // Genres resolve the same way, and a word from either half of a combined label, such as
    // "blues" or "mluvené slovo", finds the whole label.
    const std::pair<const char*, const char*> genres[] = {
        {"hip hop", "rap a hip hop"}, {"r", "rock"},        {"blues", "jazz a blues"},
        {"d", "dance"},               {"Trance", "trance"}, {"ZPRÁVY", "zprávy a mluvené slovo"},
        {"mluvené slovo", "zprávy a mluvené slovo"}, {"", ""},
    };
    for (const auto& [typed, label] : genres) EXPECT_EQ(radio::genre_label(typed), label) << typed;
}

}  // namespace
}  // namespace temdix
