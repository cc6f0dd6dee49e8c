// The links tab's page methods, opening addresses, the radio's stored state
// and the parts-car picker.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vips/vips8>

#include <cstdlib>
#include <fstream>

#include "app/core/clock.hpp"
#include "app/links/links.hpp"
#include "app/photos/image.hpp"
#include "app/shell/api.hpp"
#include "support.hpp"

namespace temdix {
namespace {

namespace fs = std::filesystem;
using value::Id;

// Stands in for the native window. open_files records the filters and the multiple flag it was
// called with and returns whatever paths answer holds, so a test chooses the picked file;
// save_file picks nothing and the other overrides do nothing.
class FakeWindow : public platform::Window {
  public:
    std::vector<fs::path> answer;
    std::vector<platform::FileFilter> filters;
    bool multiple = true;

    Json evaluate(const std::string&) override { return nullptr; }
    std::vector<fs::path> open_files(const std::vector<platform::FileFilter>& f, bool m) override {
        filters = f;
        multiple = m;
        return answer;
    }
    std::optional<fs::path> save_file(const std::string&, const std::vector<platform::FileFilter>&) override {
        return std::nullopt;
    }
    void close() override {}
};

// Encodes a real 2x2 four-band sRGB picture, every sample at 255, as PNG bytes: a file the icon
// picker must accept, unlike text saved under a .png name.
std::string tiny_png() {
    const vips::VImage im = (vips::VImage::black(2, 2, vips::VImage::option()->set("bands", 4)) + 255)
                                .cast(VIPS_FORMAT_UCHAR)
                                .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    return image::take_blob(im.pngsave_buffer());
}

class LinksPage : public test::StoreTest {
  protected:
    Api api{*db};
    // The valid icon used throughout. Its bytes begin with the PNG signature but make no whole
    // picture, and save still takes it.
    std::string icon = links::data_url("\x89PNG fake bytes");

    // The link id goes as the second call argument; null saves a new link.
    Json save(const Json& form, const Json& lid = nullptr) { return api.call("save_link", {form, lid}); }
    Json listed() { return api.call("links", Json::array()); }
};

// Every refused form answers ok false with its message and writes no row. The cases pin which
// check wins: a missing form, then a non-web scheme, then spaces, then an icon that is not text or
// not a PNG data URL with fit content.
TEST_F(LinksPage, SaveRefusesInTheFixedOrderAndWritesNothing) {
    const std::pair<Json, const char*> cases[] = {
        {nullptr, "Napiš adresu stránky, například autokelly.cz."},
        {{{"url", "ftp://x.cz"}, {"icon", icon}}, "Tohle nevypadá jako adresa stránky. Napiš ji třeba jako autokelly.cz."},
        // The address is judged before the icon.
        {{{"url", "x.cz/a b"}, {"icon", "data:image/jpeg;base64,AAAA"}}, "Adresa stránky nesmí obsahovat mezery."},
        {{{"url", "x.cz"}, {"icon", "data:image/jpeg;base64,AAAA"}}, "Ikona musí být obrázek PNG."},
        {{{"url", "x.cz"}, {"icon", 5}}, "Ikona musí být obrázek PNG."},
        {{{"url", "x.cz"}, {"icon", "data:image/png;base64,QQ"}}, "Ikona musí být obrázek PNG."},
    };
    for (const auto& [form, error] : cases)
        EXPECT_EQ(save(form), (Json{{"ok", false}, {"error", error}})) << form;
    // A link id given as non-numeric text throws ValueError instead of answering an error, while
    // digit text is accepted.
    EXPECT_THROW(save({{"url", "x.cz"}}, "abc"), ValueError);
    EXPECT_EQ(listed(), Json::array());
}

TEST_F(LinksPage, SavedLinksListWithHostGroupAndIcon) {
    const Json a = save({{"url", "https://www.autokelly.cz/dily"}, {"name", "  "}, {"grp", " "}, {"icon", icon}});
    ASSERT_EQ(a["ok"], true);
    // A link id of 0 saves a new row. The text 'ano' counts as a favourite, while 0 does not.
    const Json b = save({{"url", "shop.cz"}, {"name", " Díly "}, {"grp", "Katalogy"}, {"favorite", "ano"}}, 0);
    const Json c = save({{"url", "c.cz"}, {"favorite", 0}});
    EXPECT_EQ(listed(), (Json::array({
                            {{"id", b["id"]}, {"name", "Díly"}, {"url", "https://shop.cz"}, {"host", "shop.cz"},
                             {"grp", "Katalogy"}, {"favorite", true}, {"icon", ""}},
                            {{"id", a["id"]}, {"name", "autokelly.cz"}, {"url", "https://www.autokelly.cz/dily"},
                             {"host", "autokelly.cz"}, {"grp", "Ostatní"}, {"favorite", false}, {"icon", icon}},
                            {{"id", c["id"]}, {"name", "c.cz"}, {"url", "https://c.cz"}, {"host", "c.cz"},
                             {"grp", "Ostatní"}, {"favorite", false}, {"icon", ""}},
                        })));

    // Marking a favourite moves it up without changing its place among them.
    EXPECT_EQ(api.call("favorite_link", {c["id"], true}), true);
    EXPECT_EQ(listed()[1]["id"], c["id"]);
    // Empty text unmarks the link, and it drops back to last place.
    EXPECT_EQ(api.call("favorite_link", {c["id"], ""}), true);
    EXPECT_EQ(listed()[2]["id"], c["id"]);
}

// Written straight from the rows, the list gives the bytes of the list built
// as records, also for values the forms never store.
TEST_F(LinksPage, ListTextForOddRows) {
    // These rows are written past the forms: a binary icon with PNG-signature bytes, a text icon
    // and a null one, favorite stored as 1, '1', 1.0 and 2, a name with an invalid UTF-8 byte, and
    // an address that does not parse.
    const std::vector<std::pair<std::string, Params>> rows{
        {"INSERT INTO links(name, url, grp, favorite, position, icon, created_at) VALUES(?, ?, ?, ?, ?, ?, '')",
         {"Pepa \"Díly\" \\ \tTab", "https://WWW.Example.cz:8080/x?y", "Katalogy", 1, 1,
          Json::binary({0x89, 'P', 'N', 'G'})}},
        {"INSERT INTO links(name, url, grp, favorite, position, icon, created_at) VALUES(?, ?, ?, ?, ?, ?, '')",
         {"Bad \xC3( byte", "not an address", "", "1", 2, "text icon"}},
        {"INSERT INTO links(name, url, grp, favorite, position, icon, created_at) VALUES(?, ?, ?, ?, ?, ?, '')",
         {"Real", "http://a.cz", "G", 1.0, 3, nullptr}},
        {"INSERT INTO links(name, url, grp, favorite, position, icon, created_at) VALUES(?, ?, ?, ?, ?, ?, '')",
         {"Two", "https://b.cz", "G", 2, 4, ""}},
    };
    for (const auto& [sql, args] : rows) db->run(sql, args);
    // Recorded from the list built as records.
    const std::string expected =
        R"([{"id":4,"name":"Two","url":"https://b.cz","host":"b.cz","grp":"G","favorite":false,"icon":""},)"
        R"({"id":1,"name":"Pepa \"Díly\" \\ \tTab","url":"https://WWW.Example.cz:8080/x?y","host":"example.cz","grp":"Katalogy","favorite":true,"icon":"data:image/png;base64,iVBORw=="},)"
        R"({"id":2,"name":"Bad �( byte","url":"not an address","host":"","grp":"","favorite":true,"icon":"data:image/png;base64,dGV4dCBpY29u"},)"
        R"({"id":3,"name":"Real","url":"http://a.cz","host":"a.cz","grp":"G","favorite":true,"icon":""}])";
    // answer() keeps the list as finished text, and both it and page_json of the plain call must
    // match the recorded bytes exactly.
    const Answer answer = api.answer("links", Json::array());
    EXPECT_TRUE(answer.is_text());
    EXPECT_EQ(answer.dump(), expected);
    EXPECT_EQ(page_json(api.call("links", Json::array())), expected);
}

TEST_F(LinksPage, EditingKeepsOrDropsTheIconByItsKey) {
    const Json id = save({{"url", "a.cz"}, {"icon", icon}})["id"];
    auto icon_now = [&] { return listed()[0]["icon"]; };

    // A form with no icon key keeps the stored icon and answers the same id.
    EXPECT_EQ(save({{"url", "a.cz"}, {"name", "Nové"}}, id), (Json{{"ok", true}, {"id", id}}));
    EXPECT_EQ(icon_now(), icon);
    // A GIF icon refuses the whole save, so neither the icon nor the name set just before changes.
    EXPECT_EQ(save({{"url", "a.cz"}, {"icon", "data:image/gif;base64,AAAA"}}, id)["ok"], false);
    EXPECT_EQ(icon_now(), icon);
    EXPECT_EQ(listed()[0]["name"], "Nové");
    // An icon key set to null, like empty text below, clears the icon.
    EXPECT_EQ(save({{"url", "a.cz"}, {"icon", nullptr}}, id)["ok"], true);
    EXPECT_EQ(icon_now(), "");
    EXPECT_EQ(save({{"url", "a.cz"}, {"icon", icon}}, std::to_string(id.get<Id>()))["ok"], true);
    EXPECT_EQ(icon_now(), icon);
    EXPECT_EQ(save({{"url", "a.cz"}, {"icon", ""}}, id)["ok"], true);
    EXPECT_EQ(icon_now(), "");

    // A link that is gone changes nothing and still answers its id.
    EXPECT_EQ(save({{"url", "b.cz"}}, 999), (Json{{"ok", true}, {"id", 999}}));
    // Deleting an unknown id also answers true and removes nothing.
    EXPECT_EQ(api.call("delete_link", Json::array({999})), true);
    EXPECT_EQ(listed().size(), 1u);
    EXPECT_EQ(api.call("delete_link", Json::array({id})), true);
    EXPECT_EQ(listed(), Json::array());
}

TEST_F(LinksPage, SuggestAndPickAnswerEmptyTextOnEveryFailure) {
    EXPECT_EQ(api.call("link_suggest", Json::array({"https://www.Shop.cz/x"})), "shop.cz");
    EXPECT_EQ(api.call("link_suggest", Json::array({"shop"})), "");
    EXPECT_EQ(api.call("link_suggest", Json::array()), "");

    // With no window attached, the picker answers empty text and asks nothing.
    EXPECT_EQ(api.call("pick_link_icon", Json::array()), "");
    FakeWindow window;
    api._attach_window(&window);
    // The fake window returns no path, so the answer is again empty text, yet the window was asked
    // once, with a single image filter and for one file only.
    EXPECT_EQ(api.call("pick_link_icon", Json::array()), "");
    ASSERT_EQ(window.filters.size(), 1u);
    EXPECT_EQ(window.filters[0].name, "Obrázky");
    EXPECT_EQ(window.filters[0].patterns,
              (std::vector<std::string>{"*.png", "*.jpg", "*.jpeg", "*.webp", "*.ico"}));
    EXPECT_FALSE(window.multiple);

    std::ofstream(dir.path() / "text.png") << "not a picture";
    std::ofstream(dir.path() / "real.png", std::ios::binary) << tiny_png();
    // What a chosen name may lead to besides a file: neither waits for a
    // writer nor reads without end.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.png").c_str(), 0600), 0);
    // One link points at a device that never ends, the other at the real picture, which must be
    // followed through the link.
    fs::create_symlink("/dev/zero", dir.path() / "zero.png");
    fs::create_symlink(dir.path() / "real.png", dir.path() / "link.png");
    const std::pair<fs::path, bool> picks[] = {
        {dir.path() / "text.png", false}, {dir.path() / "missing.png", false},
        {dir.path() / "fifo.png", false}, {dir.path() / "zero.png", false},
        {dir.path() / "real.png", true},  {dir.path() / "link.png", true}};
    // A pick either becomes a PNG data URL or, on any failure, empty text; none of these cases
    // throws.
    for (const auto& [path, works] : picks) {
        window.answer = {path};
        const Json answer = api.call("pick_link_icon", Json::array());
        EXPECT_EQ(answer.get<std::string>().starts_with("data:image/png;base64,"), works) << path;
        if (!works) {
            EXPECT_EQ(answer, "") << path;
        }
    }
}

TEST(OpenUrl, TheSwitchComesFirstThenTheAddress) {
    test::TempDir dir;
    Database db(dir.path() / "temdix.db");
    Api api(db);
    // The switch's prior value is kept so the test can restore it at the end.
    const char* before = std::getenv("TEMDIX_NO_OPEN");
    const std::string saved = before ? before : "";
    setenv("TEMDIX_NO_OPEN", "1", 1);
    // With the switch at 1 the call answers 'test' before the address is looked at, so a missing
    // or bad address makes no difference.
    EXPECT_EQ(api.call("open_url", Json::array()), "test");
    EXPECT_EQ(api.call("open_url", Json::array({"no address"})), "test");
    setenv("TEMDIX_NO_OPEN", "true", 1);
    // Any other switch value lets the call go on to the address, and the failing addresses answer
    // empty text.
    EXPECT_EQ(api.call("open_url", Json::array()), "");
    EXPECT_EQ(api.call("open_url", Json::array({"shop"})), "");
    if (before) setenv("TEMDIX_NO_OPEN", saved.c_str(), 1);
    else unsetenv("TEMDIX_NO_OPEN");
}

TEST(OpenInBrowser, ChromeWhenFoundElseTheDesktop) {
    std::vector<std::vector<std::string>> started;
    std::vector<std::string> handed;
    std::optional<std::string> chrome = "/opt/google/chrome/chrome";
    // Injected actions let the test record which way open_in_browser takes instead of starting a
    // program.
    const links::Browser fake{
        .find_chrome = [&] { return chrome; },
        .start = [&](const std::vector<std::string>& argv) { started.push_back(argv); },
        .open_address = [&](const std::string& url) { handed.push_back(url); },
    };
    EXPECT_EQ(links::open_in_browser("shop.cz", fake), "Chrome");
    chrome.reset();
    // With no browser path, the address goes unchanged to open_address.
    EXPECT_EQ(links::open_in_browser("http://shop.cz/a?b=1", fake), "prohlížeč");
    // Text that is not an address throws LinkError, and neither recorded list grows.
    EXPECT_THROW(links::open_in_browser("shop", fake), links::LinkError);
    EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{"/opt/google/chrome/chrome", "https://shop.cz"}}));
    EXPECT_EQ(handed, (std::vector<std::string>{"http://shop.cz/a?b=1"}));
}

// ---- Radio state ----

class RadioState : public test::StoreTest {
  protected:
    Api api{*db};
    Json state() { return api.call("radio_state", Json::array()); }
};

TEST_F(RadioState, FreshStoredAndBrokenStates) {
    // A store with no radio settings gives an empty list, no current station and volume 60.
    EXPECT_EQ(state(), (Json{{"stations", Json::array()}, {"current", ""}, {"volume", 60}}));

    const Json stations = Json::array({{{"id", 7}, {"name", "Český rozhlas"}}, {{"id", "b"}}});
    // radio_save takes the stations, the current station and the volume as positional arguments;
    // null or missing ones leave their stored value alone.
    EXPECT_EQ(api.call("radio_save", Json::array({stations})), true);
    // Stations are stored as JSON text with a space after each comma and colon.
    EXPECT_EQ(db->get_setting("radio_stations"), R"([{"id": 7, "name": "Český rozhlas"}, {"id": "b"}])");
    // No current station is stored yet, so the first station's id, 7, is current.
    EXPECT_EQ(state(), (Json{{"stations", stations}, {"current", 7}, {"volume", 60}}));
    EXPECT_EQ(api.call("radio_save", {nullptr, ""}), true);
    EXPECT_EQ(state()["current"], "");
    // The volume 55.7 is stored as the whole number 55.
    EXPECT_EQ(api.call("radio_save", {nullptr, "b", 55.7}), true);
    EXPECT_EQ(db->get_setting("radio_volume"), "55");
    EXPECT_EQ(state()["current"], "b");
    EXPECT_EQ(state()["stations"], stations);
    // The text '250' is read as a number and kept, even though it is above 100.
    EXPECT_EQ(api.call("radio_save", {nullptr, nullptr, "250"}), true);
    EXPECT_EQ(state()["volume"], 250);
    EXPECT_EQ(api.call("radio_save", Json::array({Json::array()})), true);
    EXPECT_EQ(db->get_setting("radio_stations"), "[]");

    // A volume that is no number refuses the whole save before any write.
    EXPECT_THROW(api.call("radio_save", {stations, "x", "hlasitě"}), ValueError);
    EXPECT_EQ(db->get_setting("radio_stations"), "[]");
    // The station list and the current station still hold their earlier values.
    EXPECT_EQ(db->get_setting("radio_station"), "b");

    // One bad value costs only itself.
    db->set_setting("radio_stations", "[{\"name\": \"bez id\"}");
    db->set_setting("radio_volume", "");
    // Stations that fail to parse read as an empty list and an empty volume reads as 60, while the
    // current station stays.
    EXPECT_EQ(state(), (Json{{"stations", Json::array()}, {"current", "b"}, {"volume", 60}}));
    db->run("DELETE FROM settings WHERE key = 'radio_station'");
    db->set_setting("radio_stations", "[{\"name\": \"bez id\"}]");
    db->set_setting("radio_volume", "hlasitě");
    // With no current station stored and a first station lacking an id, current is empty; a volume
    // that is not a number reads as 60.
    EXPECT_EQ(state(), (Json{{"stations", Json::array({{{"name", "bez id"}}})}, {"current", ""}, {"volume", 60}}));
}

// ---- Parts-car picker ----

class PartsCars : public test::StoreTest {
  protected:
    // clock_ is declared before api, so the fixed day is set before any call.
    PartsCars() : clock_("2026-03-10T08:00:00") {}
    test::FixedClock clock_;
    Api api{*db};

    Id customer(const std::string& name, const std::string& phone = "") {
        return db->run("INSERT INTO customers(name, phone, city, created_at) VALUES(?, ?, 'Brno', ?)",
                       {name, phone, db::now_iso()});
    }
    Id car(Id owner, const std::string& make, const std::string& model, const std::string& spz,
           const std::string& vin = "") {
        return db->run("INSERT INTO cars(customer_id, make, model, spz, vin, created_at) VALUES(?, ?, ?, ?, ?, ?)",
                       {owner, make, model, spz, vin, db::now_iso()});
    }
    void opened(Id cid, const std::string& when) {
        db->run("UPDATE customers SET opened_at = ? WHERE id = ?", {when, cid});
    }
    // Inserts a 30-minute appointment with no mechanic; car_id may be null or point at no car.
    void appointment(const Json& car_id, int start, const std::string& day = "2026-03-10") {
        db->run("INSERT INTO appointments(day, start_min, end_min, car_id, name, status, created_at) "
                "VALUES(?, ?, ?, ?, 'X', 'planned', ?)",
                {day, start, start + 30, car_id, db::now_iso()});
    }
    std::vector<Id> picked(const Json& text) {
        std::vector<Id> out;
        for (const Json& c : api.call("parts_cars", Json::array({text}))) out.push_back(c["id"].get<Id>());
        return out;
    }
};

TEST_F(PartsCars, WithoutTextTodaysCarsThenRecentOwnersSixAtMost) {
    EXPECT_TRUE(picked("").empty());
    const Id jana = customer("Jana Nová"), petr = customer("Petr Starý");
    const Id fabia = car(jana, "Škoda", "Fabia", "1A1 1111"), golf = car(petr, "VW", "Golf", "2B2 2222");
    const Id octavia = car(jana, "Škoda", "Octavia", "3C3 3333");
    const Id archived = car(petr, "", "", "4D4 4444");
    db->run("UPDATE cars SET archived_at = ? WHERE id = ?", {db::now_iso(), archived});
    appointment(golf, 600);
    appointment(archived, 540);
    appointment(nullptr, 500);
    appointment(9999, 510);
    appointment(golf, 700);
    appointment(fabia, 480, "2026-03-11");
    opened(jana, "2026-03-09T10:00:00");
    // For blank text, cars booked today come first by start: the archived one at 540, then the 600
    // one, whose second booking adds no duplicate. Cars of recently opened owners follow. Null or
    // unknown car ids and the next day's booking add nothing.
    EXPECT_EQ(picked(" "), (std::vector<Id>{archived, golf, fabia, octavia}));
    // null and false act as empty text.
    EXPECT_EQ(picked(nullptr), picked(false));

    const Json answer = api.call("parts_cars", Json::array());
    // An entry with no make or model has an empty name, and owner holds the owner's name.
    EXPECT_EQ(answer[0], (Json{{"id", archived}, {"name", ""}, {"spz", "4D4 4444"}, {"vin", ""}, {"owner", "Petr Starý"}}));
    EXPECT_EQ(answer[1]["name"], "VW Golf");

    // Six more cars booked today fill every place, so only six come back and the recently opened
    // owner's car drops out.
    for (int i = 0; i < 6; ++i) appointment(car(petr, "Fiat", "Punto " + std::to_string(i), ""), 800 + i);
    const auto six = picked("");
    ASSERT_EQ(six.size(), 6u);
    EXPECT_EQ(std::count(six.begin(), six.end(), fabia), 0);
}

TEST_F(PartsCars, WithTextMatchingCarsElseAllCarsOfAMatchingOwner) {
    const Id novak = customer("Karel Novák", "603 111 222"), malik = customer("Eva Malíková");
    const Id felicia = car(novak, "Škoda", "Felicia", "3C2 7741", "TMBAAA");
    const Id transit = car(novak, "Ford", "Transit", "5E5 5555");
    const Id clio = car(malik, "Renault", "Clio", "", "VF1XYZ");
    const Id gone = car(malik, "Renault", "Thalia", "7G7 7777");
    db->run("UPDATE cars SET archived_at = ? WHERE id = ?", {db::now_iso(), gone});
    const Id only_archived = customer("Jiří Novák");
    db->run("UPDATE cars SET archived_at = ? WHERE id = ?",
            {db::now_iso(), car(only_archived, "Tatra", "613", "")});

    // Plates match ignoring case and spaces. A name or phone digits match the owner and give all
    // their cars still in use. A city, punctuation alone, or words matching owner and car
    // separately give nothing, and with text an archived car never matches.
    const std::pair<const char*, std::vector<Id>> cases[] = {
        {"3C2 7741", {felicia}},
        {"3c27741", {felicia}},
        {"Novák", {felicia, transit}},
        {"603111", {felicia, transit}},
        {"Novák Felicia", {}},
        {"Brno", {}},
        {"---", {}},
        {",", {}},
        {"clio", {clio}},
        {"vf1", {clio}},
        {"Thalia", {}},
    };
    for (const auto& [text, ids] : cases) EXPECT_EQ(picked(text), ids) << text;
    EXPECT_EQ(api.call("parts_cars", Json::array({"felicia"}))[0],
              (Json{{"id", felicia}, {"name", "Škoda Felicia"}, {"spz", "3C2 7741"}, {"vin", "TMBAAA"},
                    {"owner", "Karel Novák"}}));
}

}  // namespace
}  // namespace temdix
