// The links' and the radio's requests against loopback fakes: site icons,
// stream probes, playlists, the stream finder and the station directory.

#include <gtest/gtest.h>
#include <vips/vips8>

#include <map>
#include <string>
#include <vector>

#include "app/core/config.hpp"
#include "app/links/links.hpp"
#include "app/links/radio.hpp"
#include "app/photos/image.hpp"
#include "app/shell/api.hpp"
#include "fake_server.hpp"
#include "support.hpp"

namespace temdix {
namespace {

using httplib::DataSink;

std::string png(int w, int h, double red) {
    const vips::VImage im = (vips::VImage::black(w, h, vips::VImage::option()->set("bands", 4)) +
                             std::vector<double>{red, 0, 0, 255})
                                .cast(VIPS_FORMAT_UCHAR)
                                .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    return image::take_blob(im.pngsave_buffer());
}

// A stream head of the given type and headers whose body never ends.
void endless(httplib::Response& res, const std::string& type, const httplib::Headers& headers = {}) {
    for (const auto& [k, v] : headers) res.set_header(k, v);
    res.set_chunked_content_provider(type, [](size_t, DataSink& sink) { return sink.write("0123456789", 10); });
}

std::vector<std::string> paths_seen(const test::FakeServer& fake) {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) out.push_back(r.target);
    return out;
}

bool saw(const test::FakeServer& fake, const std::string& path) {
    const auto all = paths_seen(fake);
    return std::find(all.begin(), all.end(), path) != all.end();
}

// ---- Site icons ----

TEST(FetchIcon, FirstGoodEnoughElseTheLargestEarliest) {
    test::FakeServer fake;
    std::map<std::string, std::string> files;
    std::string page;
    fake.on([&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/go") {
            res.status = 302;
            res.set_header("Location", "/deep/page.html");
        } else if (req.path == "/deep/page.html") {
            res.set_content(page, "text/html");
        } else if (files.contains(req.path)) {
            res.set_content(files[req.path], "image/png");
        } else {
            res.status = 404;
        }
    });
    const std::string site = fake.url();

    files = {{"/deep/i16.png", png(16, 16, 16)}, {"/deep/i48a.png", png(48, 48, 48)},
             {"/deep/i48b.png", png(48, 48, 49)}};
    page = R"(<link rel=icon sizes=64x64 href=i16.png><link rel=icon sizes=32x32 href=i48a.png>
              <link rel=icon sizes=24x24 href=i48b.png>)";
    EXPECT_EQ(links::fetch_icon(site + "/go"), links::to_png(files["/deep/i48a.png"]).png);
    EXPECT_TRUE(saw(fake, "/favicon.ico"));
    for (const auto& r : fake.requests()) EXPECT_EQ(r.header("User-Agent"), links::USER_AGENT);

    files = {{"/deep/wide.png", png(300, 40, 1)}, {"/deep/square.png", png(64, 64, 2)},
             {"/deep/later.png", png(100, 100, 3)}};
    page = R"(<link rel=icon sizes=300x40 href=wide.png><link rel=icon sizes=64x64 href=square.png>
              <link rel=icon sizes=48x48 href=later.png>)";
    EXPECT_EQ(links::fetch_icon(site + "/go"), links::to_png(files["/deep/square.png"]).png);
    EXPECT_FALSE(saw(fake, "/deep/later.png"));

    files = {{"/favicon.ico", png(16, 16, 9)}, {"/deep/broken.png", "not a picture"}};
    page = R"(<link rel=icon href=broken.png><link rel=icon href=missing.png>)";
    EXPECT_EQ(links::fetch_icon(site + "/go"), links::to_png(files["/favicon.ico"]).png);

    files.clear();
    EXPECT_EQ(links::fetch_icon(site + "/go"), std::nullopt);
}

TEST(FetchIcon, AnUnreachablePageStillTriesItsFavicon) {
    test::FakeServer fake;
    fake.on([](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/favicon.ico") res.set_content(png(32, 32, 5), "image/x-icon");
        else res.status = 500;
    });
    EXPECT_TRUE(links::fetch_icon(fake.url() + "/anything").has_value());

    const std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_port());
    EXPECT_EQ(links::fetch_icon(closed + "/"), std::nullopt);
}

TEST(FetchIcon, APageNamingAnotherLocalPortNeverReachesIt) {
    test::FakeServer inside, page;
    inside.answer(200, png(64, 64, 1), "image/png");
    page.on([&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/") res.set_content(R"(<link rel=icon href=")" + inside.url() + R"(/x.png">)", "text/html");
        else res.status = 404;
    });
    EXPECT_EQ(links::fetch_icon(page.url() + "/"), std::nullopt);
    EXPECT_TRUE(inside.requests().empty());
}

TEST(FetchIcon, OneSearchIsBoundedInRequestsAndInTime) {
    test::FakeServer fake;
    std::string page;
    std::atomic<int> delay_ms{0};
    fake.on([&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/") {
            res.set_content(page, "text/html");
            return;
        }
        fake.stall(std::chrono::milliseconds(delay_ms.load()));
        res.status = 404;
    });
    for (int i = 0; i < 3000; ++i) page += "<link rel=icon href=/i" + std::to_string(i) + ".png>";
    EXPECT_EQ(links::fetch_icon(fake.url() + "/"), std::nullopt);
    const auto seen = paths_seen(fake);
    ASSERT_EQ(seen.size(), 1 + links::MAX_ICON_CANDIDATES + 1);
    EXPECT_EQ(seen.back(), "/favicon.ico");

    // An icon that never comes is cut at the search's own limit, not at a
    // request's 8 s of silence or its 30 s in all: the bound leaves a busy
    // machine seconds to spare and still parts the two.
    const config::Endpoints saved = config::endpoints();
    config::Endpoints e = saved;
    e.icon_search = std::chrono::milliseconds(500);
    config::set_endpoints(e);
    delay_ms = 60'000;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(links::fetch_icon(fake.url() + "/"), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    EXPECT_LE(paths_seen(fake).size() - seen.size(), 2u);
    config::set_endpoints(saved);
}

TEST(LinkIcon, AnswersADataUrlOrEmptyText) {
    test::TempDir dir;
    Database db(dir.path() / "temdix.db");
    Api api(db);
    test::FakeServer fake;
    fake.on([](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/favicon.ico") res.set_content(png(16, 16, 5), "image/png");
        else res.status = 404;
    });
    EXPECT_TRUE(api.call("link_icon", Json::array({fake.url() + "/"})).get<std::string>().starts_with(
        "data:image/png;base64,"));
    EXPECT_EQ(api.call("link_icon", Json::array({"http://nodot/"})), "");
    fake.answer(404);
    EXPECT_EQ(api.call("link_icon", Json::array({fake.url() + "/"})), "");
}

// ---- Probe and playlists ----

TEST(Probe, JudgesTheHeadAndReadsOneChunkOfAnEndlessStream) {
    test::FakeServer fake;
    fake.on([](const httplib::Request& req, httplib::Response& res) {
        const std::string& p = req.path;
        if (p == "/named") endless(res, "audio/mpeg", {{"icy-name", "  Rádio Test  "}});
        else if (p == "/file") res.set_content(std::string(5000, 'x'), "audio/mpeg");
        else if (p == "/file-icy") {
            res.set_header("icy-br", "128");
            res.set_content(std::string(5000, 'x'), "audio/mpeg");
        } else if (p == "/page-icy") endless(res, "text/html", {{"ICY-NAME", "Z hlavičky"}});
        else if (p == "/ogg") endless(res, "application/ogg");
        else if (p == "/octets") endless(res, "application/octet-stream");
        else if (p == "/video") endless(res, "video/mp4");
        else if (p == "/pls") endless(res, "audio/x-scpls", {{"icy-name", "X"}});
        else if (p == "/caps") endless(res, "Audio/MPEG; charset=x");
        else if (p == "/partial") {
            res.status = 206;
            endless(res, "audio/mpeg");
        } else if (p == "/moved") {
            res.status = 302;
            res.set_header("Location", "/named");
        } else if (p == "/empty") {
            res.set_chunked_content_provider("audio/aac", [](size_t, DataSink& sink) {
                sink.done();
                return true;
            });
        } else res.status = 404;
    });
    const std::string u = fake.url();
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/named", "Rádio Test"}, {"/file", std::nullopt}, {"/file-icy", ""},
        {"/page-icy", "Z hlavičky"}, {"/ogg", ""},        {"/octets", std::nullopt},
        {"/video", std::nullopt}, {"/pls", std::nullopt}, {"/caps", ""},
        {"/partial", std::nullopt}, {"/moved", "Rádio Test"}, {"/empty", ""},
        {"/missing", std::nullopt},
    };
    for (const auto& [path, name] : cases) {
        const auto answer = radio::probe(u + path);
        ASSERT_EQ(answer.has_value(), name.has_value()) << path;
        if (answer) {
            EXPECT_EQ(answer->name, *name) << path;
            EXPECT_EQ(answer->stream, u + path) << path;
        }
    }
    const auto first = fake.requests().front();
    EXPECT_EQ(first.header("Icy-MetaData"), "0");
    EXPECT_EQ(first.header("User-Agent"), links::USER_AGENT);
    EXPECT_EQ(radio::probe("http://127.0.0.1:" + std::to_string(test::closed_port()) + "/"), std::nullopt);
}

TEST(FromPlaylist, ReadsAnyAnswerAndNothingWithoutOne) {
    test::FakeServer fake;
    fake.on([](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/list.pls")
            res.set_content("[playlist]\r\nFile1=http://a.cz/1\r\nTitle1=A\r\nFile2=http://b.cz/2\r\n", "audio/x-scpls");
        else {
            res.status = 404;
            res.set_content("<p>http://error.cz/page</p>", "text/html");
        }
    });
    EXPECT_EQ(radio::_from_playlist(fake.url() + "/list.pls"), (std::vector<std::string>{"http://a.cz/1", "http://b.cz/2"}));
    EXPECT_EQ(radio::_from_playlist(fake.url() + "/gone.m3u"), std::vector<std::string>{});
    EXPECT_EQ(radio::_from_playlist("http://127.0.0.1:" + std::to_string(test::closed_port()) + "/a.m3u"),
              std::vector<std::string>{});
}

// ---- Stream finder ----

class FindStream : public ::testing::Test {
  protected:
    FindStream() {
        fake.on([this](const httplib::Request& req, httplib::Response& res) {
            const std::string& p = req.path;
            if (p == "/live/named") endless(res, "audio/mpeg", {{"icy-name", "Rádio Přímo"}});
            else if (p == "/live/plain") endless(res, "audio/mpeg");
            else if (p == "/page") res.set_content(page, "text/html; charset=utf-8");
            else if (p == "/moved") {
                res.status = 301;
                res.set_header("Location", "/sub/page");
            } else if (p == "/sub/page") res.set_content(R"(<a href="//)" + host() + R"(/live/plain">x</a>)", "text/html");
            else if (p == "/six.pls") {
                std::string pls = "[playlist]\n";
                for (int i = 1; i <= 6; ++i)
                    pls += "File" + std::to_string(i) + "=" + fake.url() + (i == 5 ? "/live/plain" : "/dead" + std::to_string(i)) + "\n";
                res.set_content(pls, "audio/x-scpls");
            } else {
                res.status = 404;
            }
        });
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(fake.port()); }
    radio::Station find(const std::string& path) { return radio::find_stream(fake.url() + path); }
    std::string refusal(const std::string& path) {
        try {
            find(path);
            return "found";
        } catch (const radio::RadioError& e) {
            return e.what();
        }
    }

    test::FakeServer fake;
    std::string page;
};

TEST_F(FindStream, ATypedStreamIsItsOwnPage) {
    const radio::Station named = find("/live/named");
    EXPECT_EQ(named.name, "Rádio Přímo");
    EXPECT_EQ(named.page, fake.url() + "/live/named");
    EXPECT_EQ(named.stream, fake.url() + "/live/named");
    EXPECT_EQ(find("/live/plain").name, host());
}

TEST_F(FindStream, APageGivesItsFirstPlayingCandidateNamedByTitle) {
    page = "<title>Rádio&nbsp;Test | Nejlepší hity - Praha</title><script>var s=\"" + fake.url() +
           "\\/live\\/plain\";</script>";
    const radio::Station found = find("/page");
    EXPECT_EQ(found.name, "Rádio Test");
    EXPECT_EQ(found.page, fake.url() + "/page");
    EXPECT_EQ(found.stream, fake.url() + "/live/plain");

    page = "<p>" + fake.url() + "/live/plain</p>";
    EXPECT_EQ(find("/page").name, fake.url() + "/live/plain");
    page = "<title>" + std::string(70, 'N') + "</title><p>" + fake.url() + "/live/plain</p>";
    EXPECT_EQ(find("/page").name, std::string(60, 'N'));

    const radio::Station moved = find("/moved");
    EXPECT_EQ(moved.page, fake.url() + "/moved");
    EXPECT_EQ(moved.stream, "http://" + host() + "/live/plain");
}

TEST_F(FindStream, OnlyTheFirstFourPlaylistEntriesAreProbed) {
    page = "<a href='" + fake.url() + "/six.pls'>poslouchat</a>";
    EXPECT_EQ(refusal("/page"),
              "Na téhle stránce jsem rádio nenašel. Zkus stránku, kde se rádio pouští (často se jmenuje "
              "Poslouchat nebo Online), nebo přímo adresu streamu.");
    const auto seen = paths_seen(fake);
    EXPECT_TRUE(saw(fake, "/dead4"));
    EXPECT_FALSE(saw(fake, "/live/plain"));
    EXPECT_FALSE(saw(fake, "/dead6"));
}

TEST_F(FindStream, FailuresOfThePageAndOtherLocalPortsUnreached) {
    EXPECT_EQ(refusal("/nothing"), "Stránka rádia vrátila chybu 404. Zkontroluj adresu.");
    try {
        radio::find_stream("http://127.0.0.1:" + std::to_string(test::closed_port()) + "/");
        ADD_FAILURE();
    } catch (const radio::RadioError& e) {
        EXPECT_STREQ(e.what(), "Stránka rádia neodpovídá. Zkontroluj adresu a internet.");
    }
    EXPECT_THROW(radio::find_stream("kiss"), links::LinkError);

    test::FakeServer other;
    other.on([](const httplib::Request&, httplib::Response& res) { endless(res, "audio/mpeg"); });
    page = "<p>" + other.url() + "/live.mp3</p>";
    EXPECT_NE(refusal("/page"), "found");
    EXPECT_TRUE(other.requests().empty());
}

// ---- Station directory ----

class Catalog : public ::testing::Test {
  protected:
    Catalog() : saved_(config::endpoints()) {
        refusing.answer(503, "{}");
        directory.on([this](const httplib::Request& req, httplib::Response& res) {
            const std::string tag = req.has_param("tag") ? req.get_param_value("tag") : "";
            res.set_content(answers.contains(tag) ? answers[tag].dump() : std::string("[]"), "application/json");
            if (answers.contains(tag) && answers[tag].is_null()) res.status = 500;
        });
        point_at({"http://127.0.0.1:" + std::to_string(test::closed_port()), refusing.url(), directory.url()});
    }
    ~Catalog() override { config::set_endpoints(saved_); }

    void point_at(const std::vector<std::string>& bases) {
        config::Endpoints e = config::endpoints();
        e.radio_catalog.url.clear();
        for (const auto& b : bases) e.radio_catalog.url += (e.radio_catalog.url.empty() ? "" : " ") + b;
        config::set_endpoints(e);
    }
    std::string refusal(std::string_view name, std::string_view country, std::string_view genre) {
        try {
            radio::search_catalog(name, country, genre);
            return "found";
        } catch (const radio::RadioError& e) {
            return e.what();
        }
    }

    config::Endpoints saved_;
    test::FakeServer refusing, directory;
    std::map<std::string, Json> answers;
};

TEST_F(Catalog, AsksTagByTagOnTheFirstMirrorThatAnswers) {
    answers["hip hop"] = Json::array({{{"url_resolved", "http://a.cz/"}, {"name", "A"}, {"votes", 3}}});
    answers["rap"] = Json::array({{{"url_resolved", "http://a.cz/"}, {"name", "A again"}, {"votes", 3}},
                                  {{"url_resolved", "http://b.cz/"}, {"name", "B"}, {"votes", 9}}});
    const auto found = radio::search_catalog("", "", "rap a hip hop");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, "B");
    EXPECT_EQ(found[1].name, "A");
    EXPECT_EQ(paths_seen(directory),
              (std::vector<std::string>{
                  "/json/stations/search?hidebroken=true&order=votes&reverse=true&limit=60&tag=hip+hop",
                  "/json/stations/search?hidebroken=true&order=votes&reverse=true&limit=60&tag=hiphop",
                  "/json/stations/search?hidebroken=true&order=votes&reverse=true&limit=60&tag=hip-hop",
                  "/json/stations/search?hidebroken=true&order=votes&reverse=true&limit=60&tag=rap"}));
    EXPECT_EQ(refusing.requests().size(), 4u);
    EXPECT_EQ(directory.requests()[0].header("User-Agent"), "Temdix/1.0");

    refusal("k", "", "rock");
    EXPECT_EQ(directory.requests().back().target,
              "/json/stations/search?hidebroken=true&order=votes&reverse=true&limit=60&name=k&tag=rock");
    EXPECT_EQ(refusal("Kiss", "cz", ""),
              "Pro „Kiss“ v zemi Česko jsem v katalogu nic nenašel. Zkus jiný žánr, jinou zemi nebo jiný název.");
    EXPECT_EQ(directory.requests().back().target,
              "/json/stations/search?hidebroken=true&order=votes&reverse=true&limit=60&name=Kiss&countrycode=CZ");
}

TEST_F(Catalog, RefusalsAndOutages) {
    const std::size_t before = directory.requests().size();
    EXPECT_EQ(refusal(" ", "CZE", ""), "Napiš název rádia, nebo vyber zemi či žánr.");
    EXPECT_EQ(refusal("k", "", ""), "Napiš aspoň kus názvu rádia, třeba Kiss nebo Evropa 2.");
    EXPECT_EQ(directory.requests().size(), before);

    answers["jazz"] = Json::array();
    answers["blues"] = nullptr;  // a server error on every mirror
    EXPECT_EQ(refusal("", "", "jazz a blues"),
              "Pro jazz a blues jsem v katalogu nic nenašel. Zkus jiný žánr, jinou zemi nebo jiný název.");
    EXPECT_EQ(refusal("", "XX", "  Synth Wave  "),
              "Pro synth wave v zemi XX jsem v katalogu nic nenašel. Zkus jiný žánr, jinou zemi nebo jiný název.");

    point_at({"http://127.0.0.1:" + std::to_string(test::closed_port()), refusing.url()});
    EXPECT_EQ(refusal("Kiss", "", ""),
              "Katalog rádií teď neodpovídá. Zkus to za chvíli, nebo vlož adresu stránky rádia.");
}

TEST_F(Catalog, ThePageSearchResolvesCountryAndGenre) {
    test::TempDir dir;
    Database db(dir.path() / "temdix.db");
    Api api(db);
    answers["rock"] = Json::array({{{"url", "http://r.cz/"}, {"name", "Rock"}, {"countrycode", "SK"}, {"tags", "rock"}}});
    EXPECT_EQ(api.call("radio_search", Json::array({"", "slov", "r"})),
              (Json{{"ok", true},
                    {"items", Json::array({{{"name", "Rock"}, {"stream", "http://r.cz/"}, {"page", ""},
                                            {"detail", "Slovensko · rock"}}})}}));
    EXPECT_EQ(directory.requests().back().target,
              "/json/stations/search?hidebroken=true&order=votes&reverse=true&limit=60&countrycode=SK&tag=rock");

    const std::size_t before = directory.requests().size();
    EXPECT_EQ(api.call("radio_search", Json::array({"Kiss", "Germany", ""})),
              (Json{{"ok", false},
                    {"error", "Zemi „Germany“ neznám. Zkuste třeba Česko, Slovensko, Německo nebo nechte prázdné."}}));
    EXPECT_EQ(api.call("radio_search", Json::array({"", "", ""}))["error"],
              "Napiš název rádia, nebo vyber zemi či žánr.");
    EXPECT_EQ(directory.requests().size(), before);

    test::FakeServer station;
    station.on([](const httplib::Request&, httplib::Response& res) { endless(res, "audio/mpeg"); });
    const std::string typed = "  " + station.url() + "/live  ";
    EXPECT_EQ(api.call("radio_search", Json::array({typed, "Narnie", ""})),
              (Json{{"ok", true},
                    {"items", Json::array({{{"name", "127.0.0.1:" + std::to_string(station.port())},
                                            {"stream", station.url() + "/live"},
                                            {"page", station.url() + "/live"},
                                            {"detail", "Z adresy stránky"}}})}}));
    EXPECT_EQ(api.call("radio_search", Json::array({"http://nic.cz/a b"}))["error"], "Adresa stránky nesmí obsahovat mezery.");
}

}  // namespace
}  // namespace temdix
