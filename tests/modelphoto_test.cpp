// Model photos: names, keys, the cache's three answers, the crop, the
// candidates' generations and the strict choice among them.

#include <gtest/gtest.h>
#include <vips/vips8>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/photos/image.hpp"
#include "app/photos/modelphoto.hpp"
#include "support.hpp"

namespace temdix {
namespace {
namespace fs = std::filesystem;
using namespace modelphoto;

// TEMDIX_HOME pointed at a fresh folder for one test.
class HomeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* h = std::getenv("TEMDIX_HOME")) saved_ = h;
        setenv("TEMDIX_HOME", dir.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved_)
            setenv("TEMDIX_HOME", saved_->c_str(), 1);
        else
            unsetenv("TEMDIX_HOME");
    }
    fs::path cache() const { return dir.path() / "data" / "modelphotos"; }
    void write(const fs::path& p, const std::string& bytes) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    test::TempDir dir;

  private:
    std::optional<std::string> saved_;
};

TEST(ModelNameTest, FoldingAndSlugs) {
    for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"", ""}, {"ŠKODA Fabia", "skoda fabia"}, {"Straße", "strae"},
             {"Ελληνικά", ""}, {"ﬁat ½", "fiat 12"}, {"Citroën C4\u00a0Picasso", "citroen c4 picasso"}})
        EXPECT_EQ(_ascii(in), out) << in;

    EXPECT_EQ(slug({"Škoda", "", nullptr, "Fabia"}), "skoda-fabia");
    EXPECT_EQ(slug({"Golf", 7, 0, false}), "golf-7");
    EXPECT_EQ(slug({"!!!", " -- a  b -- ", "?"}), "a-b");
    EXPECT_EQ(slug({"", nullptr, 0}), "");
}

TEST(ModelNameTest, SplitFindsTheFirstGenerationMarkOnly) {
    struct Case {
        const char* model;
        const char* base;
        const char* gen;
    };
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
        EXPECT_EQ(split_model(c.model), (ModelName{c.base, c.gen})) << c.model;
    }
}

TEST(ModelNameTest, KeysOfMakeModelAndYear) {
    struct Case {
        const char* make;
        const char* model;
        std::optional<int> year;
        const char* key;
    };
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
        EXPECT_EQ(_key(c.make, c.model, c.year), c.key) << c.make << " " << c.model;
    }
}

TEST(ModelNameTest, StripLeavesPlainWords) {
    EXPECT_EQ(_strip("<a href=\"//x\">Jan</a>\n  Novák\u00a0&amp;\u2003co <br/>"),
              "Jan Novák &amp; co");
    EXPECT_EQ(_strip(" 1 < 2 "), "1 < 2");
    EXPECT_EQ(_strip("a <> b"), "a <> b");
    EXPECT_EQ(_strip("1 < 2 > 3"), "1 3");
    EXPECT_EQ(_strip(""), "");
}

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
        const vips::VImage grey = (vips::VImage::black(c.w, c.h, vips::VImage::option()->set("bands", 3)) + 90)
                                      .cast(VIPS_FORMAT_UCHAR);
        const std::string png = [&] {
            VipsBlob* blob = grey.pngsave_buffer();
            std::size_t n = 0;
            const void* p = vips_blob_get(blob, &n);
            std::string s(static_cast<const char*>(p), n);
            vips_area_unref(VIPS_AREA(blob));
            return s;
        }();
        EXPECT_EQ(_crop(image::Image::open_bytes(png)).size(), c.stored);
    }
}

TEST_F(HomeTest, CacheAnswersRecordMissOrSearch) {
    test::FixedClock now("2026-12-04T14:30:05");
    const Json MISS{{"miss", true}};
    EXPECT_EQ(cached("", "Octavia", 2015), MISS);
    EXPECT_EQ(cached("Škoda", "", 2015), MISS);
    EXPECT_FALSE(fs::exists(cache()));

    const fs::path side = cache() / "skoda-octavia-2015.json";
    const fs::path photo = cache() / "skoda-octavia-2015.jpg";
    EXPECT_EQ(cached("Škoda", "Octavia", 2015), nullptr);  // never searched
    EXPECT_TRUE(fs::is_directory(cache()));

    for (const auto& [at, answer] : std::vector<std::pair<std::string, Json>>{
             {"2026-12-04", MISS}, {"2026-11-05", MISS}, {"2026-11-04", nullptr},
             {"2026-12-05", MISS}}) {
        write(side, "{\"miss\": true, \"at\": \"" + at + "\"}");
        EXPECT_EQ(cached("Škoda", "Octavia", 2015), answer) << at;
    }

    write(side,
          "{\"author\": \"Jan Novák\", \"license\": \"CC BY-SA 4.0\", \"page\": \"https://x\", "
          "\"model\": \"Škoda Octavia II\", \"at\": \"2026-01-02T10:11\"}");
    EXPECT_EQ(cached("Škoda", "Octavia", 2015), nullptr);  // the photo is gone
    write(photo, "jpeg");
    EXPECT_EQ(cached("  Škoda", "Octavia", 2015).dump(),
              (Json{{"file", photo.string()}, {"author", "Jan Novák"}, {"license", "CC BY-SA 4.0"},
                    {"page", "https://x"}, {"model", "Škoda Octavia II"},
                    {"at", "2026-01-02T10:11"}})
                  .dump());

    for (const char* broken : {"{\"author\": ", "[1, 2]", "{\"miss\": true}",
                               "{\"miss\": true, \"at\": \"4. 12. 2026\"}", "\"\xC3\""}) {
        write(side, broken);
        EXPECT_ANY_THROW(cached("Škoda", "Octavia", 2015)) << broken;
        EXPECT_TRUE(fs::exists(side));
    }
}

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

TEST(ChoiceTest, HeadingsGiveTheGenerationList) {
    const std::vector<Generation> gens = _gens_of_headings({
        "Third generation (PD; 2016)",
        "History",
        "<i>First</i> generation (1J; 1996-2003)",
        "First generation facelift (1999)",  // the same number again
        "Second generation (1996\u20132003)",  // the dash folds away: no year
        "Second generation (Mk2, 2004)",
        "Fourth generationx (2020)",
        "Mark III",
    });
    EXPECT_EQ(gens, (std::vector<Generation>{{1, 1996, {"1j"}}, {2, 2004, {"mk2"}}, {3, 2016, {"pd"}}}));
}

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
    const auto cand = [](const char* label, std::optional<std::string> gen = std::nullopt) {
        return Candidate{label, std::string(label) + ".jpg", std::move(gen)};
    };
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
    const std::vector<Case> cases{
        {"generation, shortest label",
         {cand("Škoda Octavia III Combi", "iii"), cand("Škoda Octavia III", "iii"),
          cand("Škoda Octavia", std::nullopt), cand("Š Octavia II", "ii")},
         "iii", 2005, series, "Octavia III", "Škoda Octavia III"},
        {"generation nobody has, whatever the year",
         {cand("Škoda Octavia II", "ii")}, "iv", 2005, series, "Octavia IV", std::nullopt},
        {"equal lengths: the first",
         {cand("Golf Mk7 B", "vii"), cand("Golf Mk7 A", "vii")}, "vii", {}, {}, "Golf Mk7",
         "Golf Mk7 B"},
        {"series code",
         {cand("Audi A4 B8"), cand("Audi A4"), cand("Audi A6")}, "", 2005, series, "A4 Avant",
         "Audi A4"},
        {"series code nobody has: the year is not tried",
         {cand("Audi A4", "ii")}, "", 2005, series, "A5 Sportback", std::nullopt},
        {"mk is no series code",
         {cand("Golf Mk7")}, "", {}, {}, "Golf mk7", std::nullopt},
        {"year: the generation's number",
         {cand("Škoda Fabia II RS", "ii"), cand("Škoda Fabia III", "iii"),
          cand("Škoda Fabia Mk II", "ii")},
         "", 2005, series, "Fabia", "Škoda Fabia Mk II"},
        {"year: sport words count as whole words only",
         {cand("Opel Corsa II", "ii")}, "", 2005, series, "Corsa", "Opel Corsa II"},
        {"year: a code after make and model",
         {cand("Ford Focus (Mk2)"), cand("Mk2 Focus Ford")}, "", 2007, series, "Focus",
         "Ford Focus (Mk2)"},
        {"year: gti, gt, scout and cup are dropped",
         {cand("VW Golf II GTI", "ii"), cand("VW Golf GT II", "ii"), cand("Škoda Octavia Scout II", "ii"),
          cand("Seat Leon Cup II", "ii")},
         "", 2005, series, "Golf", std::nullopt},
        {"year in which a generation starts", {cand("Golf II", "ii")}, "", 2004, series, "Golf",
         std::nullopt},
        {"no year", {cand("Golf II", "ii")}, "", {}, series, "Golf", std::nullopt},
        {"no series", {cand("Golf II", "ii")}, "", 2005, {}, "Golf", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = _wd_pick(c.cands, c.gen, c.year, c.series, c.model);
        EXPECT_EQ(got ? std::optional<std::string>(got->label) : std::nullopt, c.picked) << c.what;
    }
}

}  // namespace
}  // namespace temdix
