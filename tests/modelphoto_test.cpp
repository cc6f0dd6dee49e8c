// Model photos: names, keys, the cache's three answers, the crop, the
// candidates' generations and the strict choice among them.

#include <gtest/gtest.h>
#include <vips/vips8>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/codec.hpp"
#include "app/core/config.hpp"
#include "app/core/errors.hpp"
#include "app/core/text.hpp"
#include "app/photos/image.hpp"
#include "app/photos/modelphoto.hpp"
#include "app/shell/api.hpp"
#include "fake_server.hpp"
#include "support.hpp"

namespace temdix {
namespace {
namespace fs = std::filesystem;
using namespace modelphoto;

// TEMDIX_HOME pointed at a fresh folder for one test.
class HomeTest : public ::testing::Test {
  protected:
    // Keeps any TEMDIX_HOME the shell already set, so that TearDown can put it back; without this,
    // tests that run later in the same process would see this test's deleted folder.
    void SetUp() override {
        if (const char* h = std::getenv("TEMDIX_HOME")) saved_ = h;
        setenv("TEMDIX_HOME", dir.path().c_str(), 1);
    }
    // An empty saved_ means the variable was unset before the test, so it is unset again rather
    // than being set to an empty string.
    void TearDown() override {
        if (saved_)
            setenv("TEMDIX_HOME", saved_->c_str(), 1);
        else
            unsetenv("TEMDIX_HOME");
    }
    // The tests below expect model photos and their side files to land in this folder of the home.
    fs::path cache() const { return dir.path() / "data" / "modelphotos"; }
    // The parent folders are made first because a test may write into a cache folder that the code
    // under test has not created yet.
    void write(const fs::path& p, const std::string& bytes) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    // Each fixture instance owns its own temporary folder, so no test sees another test's files.
    test::TempDir dir;

  private:
    // This member holds only the environment variable; SearchTest declares a separate saved_ of
    // its own for the endpoints.
    std::optional<std::string> saved_;
};

// Folding strips diacritics and lowercases, drops letters that have no plain form ("Straße"
// becomes "strae", Greek becomes empty), splits ligatures and fractions ("ﬁat ½" becomes "fiat
// 12") and turns a non-breaking space into a plain space.
TEST(ModelNameTest, FoldingAndSlugs) {
    for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"", ""},
             {"ŠKODA Fabia", "skoda fabia"},
             {"Straße", "strae"},
             {"Ελληνικά", ""},
             {"ﬁat ½", "fiat 12"},
             {"Citroën C4\u00a0Picasso", "citroen c4 picasso"}})
        EXPECT_EQ(_ascii(in), out) << in;

    // The parts are mixed values: empty strings, null, zero and false are skipped and nonzero
    // numbers are kept, so {"Golf", 7, 0, false} becomes "golf-7".
    EXPECT_EQ(slug({"Škoda", "", nullptr, "Fabia"}), "skoda-fabia");
    EXPECT_EQ(slug({"Golf", 7, 0, false}), "golf-7");
    // Runs of punctuation and spaces collapse into a single dash, and dashes at either end are
    // trimmed, so " -- a  b -- " alone yields "a-b".
    EXPECT_EQ(slug({"!!!", " -- a  b -- ", "?"}), "a-b");
    EXPECT_EQ(slug({"", nullptr, 0}), "");
}

// Only the first generation mark is taken out of the model. Later marks stay in the base, so "Golf
// II III" splits into base "Golf III" and generation "ii".
TEST(ModelNameTest, SplitFindsTheFirstGenerationMarkOnly) {
    struct Case {
        const char* model;
        const char* base;
        const char* gen;
    };
    // In these cases Mk forms give lowercase roman numerals (Mk7 becomes vii), while Mk10 and a
    // bare "7" are not marks. Mk0 is removed from the base but yields no generation. Brackets and
    // a trailing comma go with the mark ("Golf (III)," becomes "Golf"). A lone "V" stays as the
    // base, and a lone "Mk7" keeps its base yet still yields "vii".
    for (const Case c : {
             Case{"Octavia III Combi", "Octavia Combi", "iii"},
             {"Golf Mk7", "Golf", "vii"},
             {"Golf mk.7", "Golf", "vii"},
             {"Golf (III),", "Golf", "iii"},
             {"Golf 7", "Golf 7", ""},
             {"V", "V", ""},
             {"Mk7", "Mk7", "vii"},
             {"Golf Mk10", "Golf Mk10", ""},
             {"Golf Mk0", "Golf", ""},
             {"Golf Mk0 III", "Golf", "iii"},
             {"Golf II III", "Golf III", "ii"},
             {"Golf Mk7 Mk8", "Golf Mk8", "vii"},
             {"  Octavia \u00a0 Combi  ", "Octavia Combi", ""},
             {"", "", ""},
         }) {
        // ModelName compares as the pair {base, generation}; the base has its whitespace
        // collapsed, including non-breaking spaces.
        EXPECT_EQ(split_model(c.model), (ModelName{c.base, c.gen})) << c.model;
    }
}

// A key is the slug of make, base and generation. The year is added only when there is no
// generation, which is why the 2015 and 2019 Octavia III share a key while Golf 2016 and Golf 2017
// do not.
TEST(ModelNameTest, KeysOfMakeModelAndYear) {
    struct Case {
        const char* make;
        const char* model;
        std::optional<int> year;
        const char* key;
    };
    // A missing year and a year of 0 are both left out. Non-Latin names fold to nothing, so only
    // the year survives ("2010"), or the key is empty.
    for (const Case c : {
             Case{"Škoda", "Octavia III Combi", 2015, "skoda-octavia-combi-iii"},
             {"Škoda", "Octavia III Combi", 2019, "skoda-octavia-combi-iii"},
             {"Volkswagen", "Golf Mk7", 2016, "volkswagen-golf-vii"},
             {"Volkswagen", "Golf", 2016, "volkswagen-golf-2016"},
             {"Volkswagen", "Golf", 2017, "volkswagen-golf-2017"},
             {"Ford", "Transit", std::nullopt, "ford-transit"},
             {"Ford", "Transit", 0, "ford-transit"},
             {"Лада", "Нива", 2010, "2010"},
             {"Лада", "Нива", std::nullopt, ""},
         }) {
        // The make and model are streamed as well, so a failing case names the vehicle it came
        // from.
        EXPECT_EQ(_key(c.make, c.model, c.year), c.key) << c.make << " " << c.model;
    }
}

// Tags are removed and all whitespace, including non-breaking and em spaces, collapses to single
// spaces with the ends trimmed. Entities stay undecoded: "&amp;" remains.
TEST(ModelNameTest, StripLeavesPlainWords) {
    EXPECT_EQ(_strip("<a href=\"//x\">Jan</a>\n  Novák\u00a0&amp;\u2003co <br/>"),
              "Jan Novák &amp; co");
    // A "<" with no closing ">" after it is kept as text, and so is the empty pair "<>".
    EXPECT_EQ(_strip(" 1 < 2 "), "1 < 2");
    EXPECT_EQ(_strip("a <> b"), "a <> b");
    // Everything from "<" to the next ">" is removed as if it were a tag, and the spaces on both
    // sides then collapse: "1 < 2 > 3" becomes "1 3".
    EXPECT_EQ(_strip("1 < 2 > 3"), "1 3");
    EXPECT_EQ(_strip(""), "");
}

// The box is left, top, right and bottom, cut to 16:10. Wide images are centred: 1200x600 keeps
// 960 columns, 120 on each side, and an odd extra pixel falls on the right. Tall images lose 60%
// of the surplus from the top: 1200x800 keeps 750 rows, so 30 come off the top and 20 off the
// bottom. The stored image is scaled down to 800x500 but never enlarged, so 640x400 stays as it
// is.
TEST(CropTest, BoxesAndStoredSizes) {
    struct Case {
        int w, h;
        Box box;
        image::Size stored;
    };
    for (const Case c : {
             Case{1200, 800, {0, 30, 1200, 780}, {800, 500}},
             {1200, 600, {120, 0, 1080, 600}, {800, 500}},
             {1600, 1000, {0, 0, 1600, 1000}, {800, 500}},
             {640, 480, {0, 48, 640, 448}, {640, 400}},
             {640, 400, {0, 0, 640, 400}, {640, 400}},
             {1201, 600, {120, 0, 1080, 600}, {800, 500}},  // the odd pixel falls right
         }) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        EXPECT_EQ(_crop_box({c.w, c.h}), c.box);
        // A flat grey three-band image is made and encoded as PNG, so _crop works on a really
        // decoded image; only its size is checked.
        const vips::VImage grey =
            (vips::VImage::black(c.w, c.h, vips::VImage::option()->set("bands", 3)) + 90)
                .cast(VIPS_FORMAT_UCHAR);
        const std::string png = image::take_blob(grey.pngsave_buffer());
        EXPECT_EQ(_crop(image::Image::open_bytes(png)).size(), c.stored);
    }
}

// cached() gives one of three answers: {"miss": true} for "don't search", null for "search now",
// or the stored record with its file path.
TEST_F(HomeTest, CacheAnswersRecordMissOrSearch) {
    // The fixed clock is the "today" that the ages of miss records are measured against.
    test::FixedClock now("2026-12-04T14:30:05");
    const Json MISS{{"miss", true}};
    // An empty make or model answers a miss at once, before the cache folder is created, as the
    // next check shows.
    EXPECT_EQ(cached("", "Octavia", 2015), MISS);
    EXPECT_EQ(cached("Škoda", "", 2015), MISS);
    EXPECT_FALSE(fs::exists(cache()));

    const fs::path side = cache() / "skoda-octavia-2015.json";
    const fs::path photo = cache() / "skoda-octavia-2015.jpg";
    // A key with no side file answers null, and the lookup creates the cache folder along the way.
    EXPECT_EQ(cached("Škoda", "Octavia", 2015), nullptr);  // never searched
    EXPECT_TRUE(fs::is_directory(cache()));

    // A miss expires after 30 days: 2026-11-05 is 29 days before today and still answers a miss,
    // while 2026-11-04 is 30 days before and answers null. A date after today still counts as a
    // miss.
    for (const auto& [at, answer] :
         std::vector<std::pair<std::string, Json>>{{"2026-12-04", MISS},
                                                   {"2026-11-05", MISS},
                                                   {"2026-11-04", nullptr},
                                                   {"2026-12-05", MISS}}) {
        write(side, "{\"miss\": true, \"at\": \"" + at + "\"}");
        EXPECT_EQ(cached("Škoda", "Octavia", 2015), answer) << at;
    }

    // A record of a found photo answers null while its .jpg is missing, so the photo is fetched
    // again.
    write(side,
          "{\"author\": \"Jan Novák\", \"license\": \"CC BY-SA 4.0\", \"page\": \"https://x\", "
          "\"model\": \"Škoda Octavia II\", \"at\": \"2026-01-02T10:11\"}");
    EXPECT_EQ(cached("Škoda", "Octavia", 2015), nullptr);  // the photo is gone
    write(photo, "jpeg");
    // Leading spaces in the make do not change the key. Comparing the dumps checks the key order
    // too: "file" comes first, then the side file's fields as written.
    EXPECT_EQ(cached("  Škoda", "Octavia", 2015).dump(), (Json{{"file", photo.string()},
                                                               {"author", "Jan Novák"},
                                                               {"license", "CC BY-SA 4.0"},
                                                               {"page", "https://x"},
                                                               {"model", "Škoda Octavia II"},
                                                               {"at", "2026-01-02T10:11"}})
                                                             .dump());

    // These cases are truncated JSON, a non-object, a miss without "at", an "at" in another date
    // format, and a string that is not valid UTF-8. Each one throws and the file is left in place.
    for (const char* broken : {"{\"author\": ", "[1, 2]", "{\"miss\": true}",
                               "{\"miss\": true, \"at\": \"4. 12. 2026\"}", "\"\xC3\""}) {
        write(side, broken);
        EXPECT_ANY_THROW(cached("Škoda", "Octavia", 2015)) << broken;
        EXPECT_TRUE(fs::exists(side));
    }
}

// The cases show that a label's generation is read only when the mark ends the label, so "Golf I
// Cabriolet" has none. Ordinal words are read up to "eighth", so "ninth" gives none. An Mk0 before
// a numeral, or a chassis code such as E90, gives none.
TEST(ChoiceTest, LabelGenerations) {
    for (const auto& [label, gen] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"Škoda Octavia III", "iii"},
             {"Volkswagen Golf Mk7", "vii"},
             {"Volkswagen Golf I", "i"},
             {"Volkswagen Golf I Cabriolet", std::nullopt},
             {"Golf Mk0 III", std::nullopt},
             {"Ford Focus (third generation)", "iii"},
             {"Ford Focus ninth generation", std::nullopt},
             {"Ford Focus eighth generation", "viii"},
             {"BMW 3 Series (E90)", std::nullopt},
         })
        EXPECT_EQ(_label_gen(label), gen) << label;
}

// Only headings of the form "<ordinal> generation (codes; year)" count. Tags are stripped, codes
// are lowercased, and a later heading with an already-seen number is ignored, so "First generation
// facelift" does not replace 1996. An en dash folds away, leaving no readable year, and a heading
// without one does not claim its number. "generationx" and "Mark III" are rejected.
TEST(ChoiceTest, HeadingsGiveTheGenerationList) {
    const std::vector<Generation> gens = _gens_of_headings({
        "Third generation (PD; 2016)",
        "History",
        "<i>First</i> generation (1J; 1996-2003)",
        "First generation facelift (1999)",    // the same number again
        "Second generation (1996\u20132003)",  // the dash folds away: no year
        "Second generation (Mk2, 2004)",
        "Fourth generationx (2020)",
        "Mark III",
    });
    // The result is sorted by generation number, not by the order of the headings.
    EXPECT_EQ(gens,
              (std::vector<Generation>{{1, 1996, {"1j"}}, {2, 2004, {"mk2"}}, {3, 2016, {"pd"}}}));
}

// A year maps to the generation it falls in, but a later generation's start year maps to none,
// since either generation could apply: 2004 and 2012 give 0, while 1996 gives 1. Years after the
// last start map to the last generation, and years before the first map to none.
TEST(ChoiceTest, YearsAmongGenerations) {
    const std::vector<Generation> gens{{1, 1996, {}}, {2, 2004, {}}, {3, 2012, {}}};
    for (const auto& [year, number] : std::vector<std::pair<int, int>>{
             {1995, 0}, {1996, 1}, {2003, 1}, {2004, 0}, {2005, 2}, {2012, 0}, {2030, 3}}) {
        const auto g = _gen_for_year(gens, year);
        EXPECT_EQ(g ? g->number : 0, number) << year;
    }
    EXPECT_FALSE(_gen_for_year({}, 2010));
}

TEST(ChoiceTest, PickIsStrict) {
    // Each candidate's file name is its label plus ".jpg"; only the label is checked below.
    const auto cand = [](const char* label, std::optional<std::string> gen = std::nullopt) {
        return Candidate{label, std::string(label) + ".jpg", std::move(gen)};
    };
    // Only the second generation carries series codes ("mk2" and "pd"), so only year 2005 to 2011
    // cases can match by code.
    const std::vector<Generation> series{{1, 1996, {}}, {2, 2004, {"mk2", "pd"}}, {3, 2012, {}}};
    struct Case {
        const char* what;
        std::vector<Candidate> cands;
        const char* gen;
        std::optional<int> year;
        std::vector<Generation> series;
        const char* model;
        std::optional<std::string> picked;
    };
    // These cases show the rules. With a generation, only candidates of that generation count, the
    // shortest label wins, ties go to the first, and the year is ignored. Without one, a series
    // code in the model ("A4") must appear in the label, and a code that no candidate has ends the
    // pick without trying the year. Otherwise the year's generation is used, and labels with sport
    // words (rs, gti, gt, scout, cup) are dropped as whole words only. "Škoda Fabia II RS" and
    // "Škoda Fabia Mk II" are equally long, so only that drop lets the later one win.
    const std::vector<Case> cases{
        {"generation, shortest label",
         {cand("Škoda Octavia III Combi", "iii"), cand("Škoda Octavia III", "iii"),
          cand("Škoda Octavia", std::nullopt), cand("Š Octavia II", "ii")},
         "iii",
         2005,
         series,
         "Octavia III",
         "Škoda Octavia III"},
        {"generation nobody has, whatever the year",
         {cand("Škoda Octavia II", "ii")},
         "iv",
         2005,
         series,
         "Octavia IV",
         std::nullopt},
        {"equal lengths: the first",
         {cand("Golf Mk7 B", "vii"), cand("Golf Mk7 A", "vii")},
         "vii",
         {},
         {},
         "Golf Mk7",
         "Golf Mk7 B"},
        {"series code",
         {cand("Audi A4 B8"), cand("Audi A4"), cand("Audi A6")},
         "",
         2005,
         series,
         "A4 Avant",
         "Audi A4"},
        {"series code nobody has: the year is not tried",
         {cand("Audi A4", "ii")},
         "",
         2005,
         series,
         "A5 Sportback",
         std::nullopt},
        {"mk is no series code", {cand("Golf Mk7")}, "", {}, {}, "Golf mk7", std::nullopt},
        {"year: the generation's number",
         {cand("Škoda Fabia II RS", "ii"), cand("Škoda Fabia III", "iii"),
          cand("Škoda Fabia Mk II", "ii")},
         "",
         2005,
         series,
         "Fabia",
         "Škoda Fabia Mk II"},
        {"year: sport words count as whole words only",
         {cand("Opel Corsa II", "ii")},
         "",
         2005,
         series,
         "Corsa",
         "Opel Corsa II"},
        {"year: a code after make and model",
         {cand("Ford Focus (Mk2)"), cand("Mk2 Focus Ford")},
         "",
         2007,
         series,
         "Focus",
         "Ford Focus (Mk2)"},
        {"year: gti, gt, scout and cup are dropped",
         {cand("VW Golf II GTI", "ii"), cand("VW Golf GT II", "ii"),
          cand("Škoda Octavia Scout II", "ii"), cand("Seat Leon Cup II", "ii")},
         "",
         2005,
         series,
         "Golf",
         std::nullopt},
        {"year in which a generation starts",
         {cand("Golf II", "ii")},
         "",
         2004,
         series,
         "Golf",
         std::nullopt},
        {"no year", {cand("Golf II", "ii")}, "", {}, series, "Golf", std::nullopt},
        {"no series", {cand("Golf II", "ii")}, "", 2005, {}, "Golf", std::nullopt},
    };
    // A null result and no expected label compare equal as two empty optionals.
    for (const Case& c : cases) {
        const auto got = _wd_pick(c.cands, c.gen, c.year, c.series, c.model);
        EXPECT_EQ(got ? std::optional<std::string>(got->label) : std::nullopt, c.picked) << c.what;
    }
}

// ---- The search against one loopback fake of the three services ----

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What a request asked: its path and its query pairs, decoded, in order.
struct Asked {
    // The path is the target up to "?", without the query.
    std::string path;
    // The pairs are kept in their sent order, so a test can compare a whole request exactly.
    Pairs query;
    std::string agent;
};

// Splits the recorded target by hand so that the query pairs keep their order and repeats, and
// decodes each side with "+" read as a space.
Asked asked(const test::Seen& seen) {
    Asked a;
    const std::size_t q = seen.target.find('?');
    a.path = seen.target.substr(0, q);
    if (q != std::string::npos) {
        std::string rest = seen.target.substr(q + 1);
        for (std::size_t at = 0; at <= rest.size();) {
            // A missing "&" turns npos into the string's end, so the last pair is taken. Because
            // the loop runs while at <= size, a trailing "&" adds one empty pair.
            const std::size_t end = std::min(rest.find('&', at), rest.size());
            const std::string pair = rest.substr(at, end - at);
            const std::size_t eq = pair.find('=');
            a.query.emplace_back(httplib::detail::decode_url(pair.substr(0, eq), true),
                                 httplib::detail::decode_url(pair.substr(eq + 1), true));
            // Steps past the "&". After the last pair, at passes the size and the loop ends.
            at = end + 1;
        }
    }
    a.agent = seen.header("User-Agent");
    return a;
}

// Gives the first pair with that name, or an empty string, so a missing parameter and an empty one
// look the same.
std::string value_of(const Pairs& query, const std::string& name) {
    for (const auto& [k, v] : query)
        if (k == name) return v;
    return {};
}

// libvips allocates the buffer with GLib, so it is copied into a string and released with g_free.
std::string encoded(const vips::VImage& im, const char* suffix) {
    void* bytes = nullptr;
    std::size_t n = 0;
    im.write_to_buffer(suffix, &bytes, &n);
    std::string out(static_cast<const char*>(bytes), n);
    g_free(bytes);
    return out;
}

// A rendition that is not one flat colour, so that the crop shows.
std::string rendition(int w, int h, const char* suffix, int bands = 3) {
    // Band 0 of xyz is the column index, scaled so that brightness rises from 0 at the left edge;
    // a horizontal crop therefore changes the pixels, not just the size.
    const vips::VImage x = vips::VImage::xyz(w, h)[0] * (255.0 / w);
    // The same ramp is repeated in every band; the Fabia test asks for 4 bands to serve a PNG with
    // alpha.
    std::vector<vips::VImage> channels(static_cast<std::size_t>(bands), x);
    return encoded(vips::VImage::bandjoin(channels).cast(VIPS_FORMAT_UCHAR), suffix);
}

// The three services as one server: each test says what the searches find,
// what the entities and the article say, and what the image service serves.
struct World {
    // An unknown search text finds nothing, because the handler's operator[] inserts an empty list
    // for it.
    std::map<std::string, std::vector<std::string>> hits;  // search text -> ids
    Json entities = Json::object();
    // A null value makes the parse action reply with a "missingtitle" error.
    Json sections;  // null: the article does not exist
    Json info = Json::object();
    std::map<std::string, std::pair<int, std::string>> files;  // path -> status, body
    // The empty default matches no action that a request names.
    std::string broken_action;                                 // this action answers an error page
};

class SearchTest : public HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        // SearchTest::saved_ is set from the live endpoints when the fixture is built, before
        // SetUp runs, so TearDown can restore them.
        config::Endpoints e = saved_;
        e.wikidata.url = e.wikipedia.url = e.commons.url = fake.url();
        config::set_endpoints(e);
        // The server answers on its own thread while tests change the world, so every read of the
        // world happens under world_lock.
        fake.on([this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(world_lock);
            // Image paths are matched first, so file downloads are never treated as API calls.
            const auto file = world.files.find(req.path);
            if (file != world.files.end()) {
                res.status = file->second.first;
                res.set_content(file->second.second, "image/jpeg");
                return;
            }
            const std::string action = req.get_param_value("action");
            Json reply;
            // The broken action is checked before dispatch, so it gets an HTML 503 page instead of
            // JSON.
            if (action == world.broken_action) {
                res.status = 503;
                res.set_content("<html>busy</html>", "text/html");
                return;
            }
            if (action == "wbsearchentities") {
                reply["search"] = Json::array();
                for (const auto& id : world.hits[req.get_param_value("search")])
                    reply["search"].push_back({{"id", id}});
            } else if (action == "wbgetentities") {
                reply["entities"] = world.entities;
            } else if (action == "parse") {
                if (world.sections.is_null())
                    reply = {{"error", {{"code", "missingtitle"}}}};
                else
                    reply = {{"parse", {{"sections", world.sections}}}};
            } else if (action == "query") {
                // The image data sits under page "-1" as a one-element imageinfo list, so setting
                // info to null yields [null].
                reply = {{"query", {{"pages", {{"-1", {{"imageinfo", {world.info}}}}}}}}};
            }
            // An action with no branch above replies with the JSON text "null".
            res.set_content(reply.dump(), "application/json");
        });
        // The database lives in the test's temporary home; every car the tests add belongs to this
        // one customer.
        db = std::make_unique<Database>(dir.path() / "temdix.db");
        api = std::make_unique<Api>(*db);
        owner = db->save_customer(Json{{"name", "Petr Malý"}});
    }
    void TearDown() override {
        config::set_endpoints(saved_);
        HomeTest::TearDown();
    }

    // The year is taken as Json so that a test can store a null year.
    std::int64_t car(const char* make, const char* model, Json year) {
        return db->add_car(owner, Json{{"make", make}, {"model", model}, {"year", year}});
    }
    std::vector<Asked> requests() const {
        std::vector<Asked> out;
        for (const auto& seen : fake.requests()) out.push_back(asked(seen));
        return out;
    }
    // Requests to the API are named by their action, and image downloads by their path.
    std::vector<std::string> actions() const {
        std::vector<std::string> out;
        for (const auto& a : requests())
            out.push_back(a.path == "/w/api.php" ? value_of(a.query, "action") : a.path);
        return out;
    }
    // Names are sorted so the comparison does not depend on directory order; a missing folder
    // gives an empty list.
    std::vector<std::string> cache_files() const {
        std::vector<std::string> out;
        if (fs::exists(cache()))
            for (const auto& f : fs::directory_iterator(cache()))
                out.push_back(f.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string read(const fs::path& p) const {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // The Octavia of the first test: searches, entities and a credit.
    void octavia() {
        // The world is reset so each call rebuilds the same Octavia even after a case has spoiled
        // it.
        world = World{};
        // Both searches find Q2, and the entity request must ask for the merged, deduplicated set
        // "Q1|Q2|Q3|Q4".
        world.hits = {{"Škoda Octavia Combi", {"Q1", "Q2"}}, {"Škoda Octavia", {"Q2", "Q3", "Q4"}}};
        // Each image claim starts with a novalue snak, so the file name has to be taken from the
        // first snak that carries a value.
        const auto image = [](const char* file) {
            return Json::array({{{"mainsnak", {{"snaktype", "novalue"}}}},
                                {{"mainsnak", {{"datavalue", {{"value", file}}}}}}});
        };
        world.entities = Json::object();
        world.entities["Q3"] = {{"labels", {{"en", {{"value", "Škoda Octavia III WRC"}}}}},
                                {"claims", {{"P18", image("wrc.jpg")}}}};
        world.entities["Q4"] = {{"labels", {{"en", {{"value", "Škoda Octavia III Combi"}}}}},
                                {"claims", {{"P18", image("combi.jpg")}}}};
        // Three labels carry "iii". After trimming the leading space and the trailing U+200F mark,
        // Q1's "Škoda Octavia III" is the shortest and is the one expected.
        world.entities["Q1"] = {{"labels", {{"en", {{"value", " Škoda Octavia III\u200f"}}}}},
                                {"claims", {{"P18", image("Octavia III.jpg")}}}};
        world.entities["Q2"] = {{"labels", {{"en", {{"value", "Škoda Octavia II"}}}}},
                                {"claims", {{"P18", image("two.jpg")}}}};
        // 150 two-byte letters make the author longer than the 120 characters the stored credit
        // keeps.
        std::string long_name;
        for (int i = 0; i < 150; ++i) long_name += "ž";
        // Both a thumbnail and a full URL are given; the expected download of /thumb shows that
        // the thumbnail is preferred.
        world.info = {
            {"thumburl", fake.url() + "/thumb/octavia.jpg"},
            {"url", fake.url() + "/full/octavia.jpg"},
            {"descriptionurl", "https://commons.wikimedia.org/wiki/File:Octavia_III.jpg"},
            {"extmetadata",
             {{"Artist", {{"value", "<a href=\"//x\">Jan\n  Novák</a> &amp; <3 " + long_name}}},
              {"LicenseShortName", {{"value", "<b>CC BY-SA</b> 4.0 >"}}}}}};
        // Only the thumbnail is served; a request for /full would not find a file.
        world.files = {{"/thumb/octavia.jpg", {200, rendition(1200, 800, ".jpg")}}};
    }

    config::Endpoints saved_ = config::endpoints();
    test::FakeServer fake;
    std::mutex world_lock;
    World world;
    std::unique_ptr<Database> db;
    std::unique_ptr<Api> api;
    std::int64_t owner = 0;
};

TEST_F(SearchTest, FoundPhotoIsStoredWithItsCreditAndServedFromDisk) {
    test::FixedClock now("2026-12-04T14:30:05");
    octavia();
    const std::int64_t id = car("Škoda", "Octavia III Combi", 2015);
    const Json answer = api->call("model_photo", {id});

    // Every request, including the image download, must carry this exact User-Agent.
    const std::string agent = "Temdix/0.1 (https://temdix.cz; car repair shop software)";
    const std::vector<Asked> sent = requests();
    // Five requests are expected: two searches, one entity fetch, one image-info query and the
    // download, with no parse because the model names its generation.
    ASSERT_EQ(sent.size(), 5u) << ::testing::PrintToString(actions());
    const auto search = [](const char* text) {
        return Pairs{{"action", "wbsearchentities"},
                     {"search", text},
                     {"language", "en"},
                     {"limit", "20"},
                     {"format", "json"},
                     {"type", "item"}};
    };
    // The first search uses make, base and the rest of the model; the second drops everything
    // after the base's first word.
    EXPECT_EQ(sent[0].query, search("Škoda Octavia Combi"));
    EXPECT_EQ(sent[1].query, search("Škoda Octavia"));
    EXPECT_EQ(sent[2].query, (Pairs{{"action", "wbgetentities"},
                                    {"ids", "Q1|Q2|Q3|Q4"},
                                    {"props", "labels|claims"},
                                    {"languages", "en"},
                                    {"format", "json"}}));
    // iiurlwidth 1200 asks the image service for a 1200-pixel-wide thumbnail.
    EXPECT_EQ(sent[3].query, (Pairs{{"action", "query"},
                                    {"format", "json"},
                                    {"titles", "File:Octavia III.jpg"},
                                    {"prop", "imageinfo"},
                                    {"iiprop", "url|extmetadata"},
                                    {"iiurlwidth", "1200"}}));
    EXPECT_EQ(sent[4].path, "/thumb/octavia.jpg");
    for (const Asked& a : sent) EXPECT_EQ(a.agent, agent) << a.path;

    // The author is padded to 120 characters counted by text::length, not bytes, which matches
    // where the stored credit is cut.
    std::string author = "Jan Novák &amp; 3 ";
    while (text::length(author) < 120) author += "ž";
    // The side file is compared as exact text, so key order and the "at" time cut to minutes are
    // both fixed.
    const std::string side =
        "{\"author\": \"" + author +
        "\", \"license\": \"CC BY-SA 4.0\", \"page\": "
        "\"https://commons.wikimedia.org/wiki/File:Octavia_III.jpg\", \"model\": \"Škoda Octavia "
        "III\", \"at\": \"2026-12-04T14:30\"}";
    EXPECT_EQ(read(cache() / "skoda-octavia-combi-iii.json"), side);
    const std::string jpeg = read(cache() / "skoda-octavia-combi-iii.jpg");
    // The 1200x800 thumbnail is stored cropped and scaled to 800x500.
    EXPECT_EQ(image::Image::open_bytes(jpeg).size(), (image::Size{800, 500}));
    // The photo is returned inline as a base64 data URL; the credit is the author, a comma and the
    // license.
    EXPECT_EQ(answer, (Json{{"src", "data:image/jpeg;base64," + codec::base64(jpeg)},
                            {"credit", author + ", CC BY-SA 4.0"},
                            {"model", "Škoda Octavia III"}}));

    // Another vehicle of the generation, of another year: the same entry, no request.
    EXPECT_EQ(api->call("model_photo", {car("Škoda", "Octavia III Combi", 2019)}), answer);
    EXPECT_EQ(fake.requests().size(), 5u);
}

// With no generation in the model, the article's sections decide: 2010 falls in the second
// generation (2007), so "Škoda Fabia II" is picked. The key uses the year because the model names
// no generation.
TEST_F(SearchTest, YearAmongTheArticlesGenerationsAndTheFullSizeFile) {
    world.hits = {{"Škoda Fabia", {"Q5", "Q6"}}};
    world.entities["Q6"] = {
        {"labels", {{"en", {{"value", "Škoda Fabia I"}}}}},
        {"claims", {{"P18", {{{"mainsnak", {{"datavalue", {{"value", "f1.jpg"}}}}}}}}}}};
    world.entities["Q5"] = {
        {"labels", {{"en", {{"value", "Škoda Fabia II"}}}}},
        {"claims", {{"P18", {{{"mainsnak", {{"datavalue", {{"value", "f2.png"}}}}}}}}}}};
    world.sections = {{{"line", "First generation (6Y; 1999)"}},
                      {{"line", "Second generation (5J; 2007)"}},
                      {{"line", "Third generation (NJ; 2014)"}}};
    world.info = {{"url", fake.url() + "/full/f2.png"}};
    world.files = {{"/full/f2.png", {200, rendition(640, 480, ".png", 4)}}};
    const Json answer = api->call("model_photo", {car("Škoda", "Fabia", 2010)});

    EXPECT_EQ(actions(),
              (std::vector<std::string>{"wbsearchentities", "wbsearchentities", "wbgetentities",
                                        "parse", "query", "/full/f2.png"}));
    const std::vector<Asked> sent = requests();
    ASSERT_EQ(sent.size(), 6u);
    // The two search texts are the same here and both are still sent.
    EXPECT_EQ(value_of(sent[0].query, "search"), "Škoda Fabia");  // equal texts, both sent
    EXPECT_EQ(value_of(sent[1].query, "search"), "Škoda Fabia");
    EXPECT_EQ(value_of(sent[2].query, "ids"), "Q5|Q6");
    // The article is looked up under make and model, with redirects followed.
    EXPECT_EQ(sent[3].query, (Pairs{{"action", "parse"},
                                    {"format", "json"},
                                    {"page", "Škoda Fabia"},
                                    {"prop", "sections"},
                                    {"redirects", "1"}}));
    EXPECT_EQ(value_of(sent[4].query, "titles"), "File:f2.png");
    EXPECT_EQ(answer["model"], "Škoda Fabia II");
    // Without extmetadata the credit is an empty string, not missing.
    EXPECT_EQ(answer["credit"], "");
    // A 640x480 four-band PNG is stored as a JPEG cropped to 640x400 and not enlarged.
    EXPECT_EQ(image::Image::open_bytes(read(cache() / "skoda-fabia-2010.jpg")).size(),
              (image::Size{640, 400}));
}

TEST_F(SearchTest, NothingFoundIsRememberedForThirtyDays) {
    // An optional holds the clock so it can be reset and rebuilt with a new time; two clocks are
    // never alive at once.
    std::optional<test::FixedClock> now;
    now.emplace("2026-12-04T09:00:00");
    const std::int64_t id = car("Lada", "Niva", nullptr);
    EXPECT_EQ(api->call("model_photo", {id}), nullptr);
    // No entity request after empty searches; the article is still asked,
    // since the model text names no generation.
    EXPECT_EQ(actions(),
              (std::vector<std::string>{"wbsearchentities", "wbsearchentities", "parse"}));
    // A miss records only the date, which is what the 30-day check counts from.
    EXPECT_EQ(read(cache() / "lada-niva.json"), "{\"miss\": true, \"at\": \"2026-12-04\"}");

    now.reset();
    // 2026-12-04 to 2027-01-02 is 29 days, so the miss still holds and nothing is sent.
    now.emplace("2027-01-02T09:00:00");  // 29 days on
    EXPECT_EQ(api->call("model_photo", {id}), nullptr);
    EXPECT_EQ(fake.requests().size(), 3u);
    now.reset();
    // At 30 days the three requests are sent again and the miss is rewritten with the new date.
    now.emplace("2027-01-03T09:00:00");  // 30 days on: searched again
    EXPECT_EQ(api->call("model_photo", {id}), nullptr);
    EXPECT_EQ(fake.requests().size(), 6u);
    EXPECT_EQ(read(cache() / "lada-niva.json"), "{\"miss\": true, \"at\": \"2027-01-03\"}");
}

// A failed search must leave no file at all, so the next call searches again instead of reading a
// miss.
TEST_F(SearchTest, AFailedSearchAnswersNullCachesNothingAndIsTriedAgain) {
    struct Case {
        const char* what;
        std::function<void(World&)> spoil;
        const char* last;  // the request the search ended with
    };
    const std::vector<Case> cases{
        {"search reply not JSON", [](World& w) { w.broken_action = "wbsearchentities"; },
         "wbsearchentities"},
        {"image reply not JSON", [](World& w) { w.broken_action = "query"; }, "query"},
        {"no image information", [](World& w) { w.info = nullptr; }, "query"},
        {"error page instead of the image",
         [](World& w) {
             // The 404 with an HTML body must not be stored as a photo.
             w.files["/thumb/octavia.jpg"] = {404, "<html>not found</html>"};
         },
         "/thumb/octavia.jpg"},
        {"plain http to the outside",
         [](World& w) { w.info["thumburl"] = "http://example.invalid/octavia.jpg"; }, "query"},
        {"more than 20 MiB",
         [](World& w) { w.files["/thumb/octavia.jpg"].second.resize(20 * 1024 * 1024 + 1, 'x'); },
         "/thumb/octavia.jpg"},
    };
    const std::int64_t id = car("Škoda", "Octavia III Combi", 2015);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // Rebuilding and spoiling under the lock keeps the server thread from seeing a
            // half-changed world.
            std::lock_guard lock(world_lock);
            octavia();
            c.spoil(world);
        }
        const std::size_t before = fake.requests().size();
        EXPECT_EQ(api->call("model_photo", {id}), nullptr);
        EXPECT_EQ(cache_files(), std::vector<std::string>{});
        EXPECT_GT(fake.requests().size(), before);
        // The last request shows how far each failing search got before stopping.
        EXPECT_EQ(actions().back(), c.last);
    }
    {
        std::lock_guard lock(world_lock);
        octavia();
    }
    // Once the world is unspoiled, the same vehicle succeeds, showing that no failure was cached.
    EXPECT_EQ(api->call("model_photo", {id})["model"], "Škoda Octavia III");
}

TEST_F(SearchTest, TheSwitchTheVehicleAndItsNamesComeFirst) {
    const std::int64_t id = car("Škoda", "Octavia III Combi", 2015);
    // With the setting at "0", every call answers null before its argument is even read, so a
    // non-number raises no error.
    db->set_setting("model_photos", "0");
    EXPECT_EQ(api->call("model_photo", {"not a number"}), nullptr);
    EXPECT_EQ(api->call("model_photo", {id}), nullptr);
    db->set_setting("model_photos", "1");
    // With photos on, a non-number id throws ValueError, while an unknown id, an empty make or a
    // blank model answers null.
    EXPECT_THROW(api->call("model_photo", {"not a number"}), ValueError);
    EXPECT_EQ(api->call("model_photo", {id + 100}), nullptr);
    EXPECT_EQ(api->call("model_photo", {car("", "Octavia", 2015)}), nullptr);
    EXPECT_EQ(api->call("model_photo", {car("Škoda", " ", 2015)}), nullptr);
    // None of these calls reaches the network or creates the cache folder.
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_FALSE(fs::exists(cache()));

    // Unlike cached(), the API call turns a broken side file into null, leaves the file unchanged
    // and does not search.
    write(cache() / "skoda-octavia-combi-iii.json", "{\"author\": ");  // a broken side file
    EXPECT_EQ(api->call("model_photo", {id}), nullptr);
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(read(cache() / "skoda-octavia-combi-iii.json"), "{\"author\": ");
}

// Four threads ask for the same key at the same time. Only five requests reach the server, the
// count of one search, so the calls share a single search.
TEST_F(SearchTest, OneKeySearchedOnceByCallsAtTheSameTime) {
    octavia();
    std::vector<Json> answers(4);
    std::vector<std::thread> calls;
    for (auto& answer : answers)
        calls.emplace_back([&] { answer = modelphoto::fetch("Škoda", "Octavia III Combi", 2015); });
    for (auto& t : calls) t.join();
    EXPECT_EQ(fake.requests().size(), 5u);
    for (const Json& answer : answers) EXPECT_EQ(answer, answers.front());
}

}  // namespace
}  // namespace temdix
