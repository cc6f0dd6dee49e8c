/*
 * Tests the settings side of Api: what app_info shows, how set_setting checks and stores values,
 * mirroring of the supplier name, profile uploads once setup is done, the settings listing, the
 * backup list and mechanic columns. SettingsTest points TEMDIX_HOME at the test's folder, so the
 * data and backup folders resolve there, and it fixes the clock. Pushes hooks the online module's
 * profile observer to collect uploads that arrive from other threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "app/core/errors.hpp"
#include "app/net/online.hpp"
#include "app/shell/api.hpp"
#include "support.hpp"

namespace temdix::test {
namespace {
namespace fs = std::filesystem;

// A store whose folders (data, backups) lie in the test's own folder.
class SettingsTest : public StoreTest {
  protected:
    // Data, logo and backup paths read by Api follow TEMDIX_HOME, and TEMDIX_NAHLED is removed
    // before any test runs.
    SettingsTest() {
        setenv("TEMDIX_HOME", dir.path().c_str(), 1);
        unsetenv("TEMDIX_NAHLED");
    }
    // Removed again so the home folder does not carry over to other tests.
    ~SettingsTest() override { unsetenv("TEMDIX_HOME"); }

    // The backup folder that settings() must report and list.
    fs::path backups() const { return dir.path() / "dokumenty" / u8"Zálohy"; }
    // The "<no row>" default tells a missing row apart from a stored empty text.
    std::string stored(std::string_view key) { return db->get_setting(key, "<no row>"); }

    FixedClock clock_{"2026-12-14T10:00:00"};
    Api api{*db};
};

// Defaults of a store with no settings rows; passing true as the second constructor argument turns
// preview on.
TEST_F(SettingsTest, AppInfoOnAnEmptyStore) {
    EXPECT_EQ(api.app_info(), (Json{{"shop", "Můj servis"},
                                    {"preview", false},
                                    {"navy", ""},
                                    {"amber", ""},
                                    {"size", "normal"},
                                    {"background", "mrizka"},
                                    {"modules", Json::object()},
                                    {"work_start", "7:00"},
                                    {"work_end", "17:00"},
                                    {"setup_done", false}}));
    Api preview(*db, true);
    EXPECT_EQ(preview.app_info()["preview"], true);
}

// Each stored value shows up in its app_info field. Broken modules texts written straight to the
// store (bad syntax, null, an array, a number past double range) fall back to an empty object.
TEST_F(SettingsTest, AppInfoFollowsWhatIsStored) {
    struct Case {
        const char* key;
        Json value;
        const char* field;
        Json shown;
    };
    const Case cases[] = {
        {"supplier_name", "", "shop", ""},  // an emptied name is not the placeholder
        {"supplier_name", "Autoservis Novák", "shop", "Autoservis Novák"},
        {"modules", Json{{"eura", true}}, "modules", Json{{"eura", true}}},
        {"ui_size", "large", "size", "large"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(api.set_setting(c.key, c.value)) << c.key;
        EXPECT_EQ(api.app_info()[c.field], c.shown) << c.key << " " << c.value.dump();
    }
    // A broken value written before the page could refuse it still lets the page start.
    for (const char* broken : {"{eura: true", "null", "[1]", R"({"eura": true, "x": 1e400})"}) {
        db->set_setting("modules", broken);
        EXPECT_EQ(api.app_info()["modules"], Json::object()) << broken;
    }
    // finish_setup flips setup_done.
    api.finish_setup();
    EXPECT_EQ(api.app_info()["setup_done"], true);
}

// shop_name, setup_done, home_overview and non-string keys are refused. Objects and arrays are
// written with ", " and ": " separators, while JSON given as text is kept verbatim once it parses
// to the key's shape: an object for modules, arrays for the others. An empty text resets the lists
// but is refused for modules. Deep nesting is refused, null stores "", numbers stay as text,
// booleans become "True"/"False", and other text is not trimmed.
TEST_F(SettingsTest, SetSettingStoresEachKindOfValueInItsTextForm) {
    constexpr const char* REFUSED = nullptr;
    struct Case {
        Json key;
        Json value;
        const char* stored;  // REFUSED: answers false and leaves no row
    };
    const Case cases[] = {
        {"shop_name", "X", REFUSED},
        {"setup_done", "1", REFUSED},
        {"home_overview", "1", REFUSED},
        {7, "x", REFUSED},
        {nullptr, "x", REFUSED},
        {"modules", Json{{"eura", true}, {"mechanici", false}},
         R"({"eura": true, "mechanici": false})"},
        {"bank_accounts", Json::array({Json{{"účet", "123/0100"}, {"měna", "CZK"}}}),
         R"([{"účet": "123/0100", "měna": "CZK"}])"},
        {"modules", R"({"eura":true})", R"({"eura":true})"},
        {"work_catalog", "[\n [\"Pneu\", \"ks\"]\n]", "[\n [\"Pneu\", \"ks\"]\n]"},
        {"modules", "{eura: true}", REFUSED},
        {"work_catalog", "[", REFUSED},
        {"bank_accounts", "žádný", REFUSED},
        {"work_catalog", "", ""},  // back to the built-in catalogue
        {"bank_accounts", "", ""},
        {"bank_accounts", Json::array(), "[]"},
        {"work_catalog", R"(["Pneu"])", R"(["Pneu"])"},
        // JSON of another shape than the key's.
        {"bank_accounts", Json{{"a", 1}}, REFUSED},
        {"bank_accounts", R"({"a": 1})", REFUSED},
        {"bank_accounts", "\"text\"", REFUSED},
        {"bank_accounts", 5, REFUSED},
        {"work_catalog", "5", REFUSED},
        {"work_catalog", true, REFUSED},
        {"modules", Json::array(), REFUSED},
        {"modules", "[]", REFUSED},
        {"modules", "", REFUSED},
        {"modules", nullptr, REFUSED},
        {"modules", "null", REFUSED},
        {"bank_accounts", test::nested_arrays(100'000), REFUSED},
        {"registry_note", nullptr, ""},
        {"due_days", 30, "30"},
        {"due_days", 7.5, "7.5"},
        {"vat_payer", true, "True"},
        {"auto_backup", false, "False"},
        {"supplier_web", " www.novak.cz ", " www.novak.cz "},
    };
    for (const auto& c : cases) {
        // Emptied so that each case starts with no row.
        db->run("DELETE FROM settings");
        // A non-string key is looked up as "", which never has a row.
        const std::string key = c.key.is_string() ? c.key.get<std::string>() : "";
        EXPECT_EQ(api.set_setting(c.key, c.value), c.stored != REFUSED)
            << c.key.dump() << " " << c.value.dump();
        EXPECT_EQ(stored(key), c.stored ? c.stored : "<no row>")
            << c.key.dump() << " " << c.value.dump();
    }
}

// Each value of supplier_name is copied into shop_name too, and null stores "" in both.
TEST_F(SettingsTest, SupplierNameIsMirroredAsShopName) {
    const std::pair<Json, const char*> cases[] = {
        {"Autoservis Novák", "Autoservis Novák"}, {"", ""}, {nullptr, ""}};
    for (const auto& [value, text] : cases) {
        ASSERT_TRUE(api.set_setting("supplier_name", value));
        EXPECT_EQ(stored("supplier_name"), text);
        EXPECT_EQ(stored("shop_name"), text);
    }
}

// Every profile upload asked for, as the server module sees it.
class Pushes {
  public:
    // Every upload is appended under the lock and wakes any waiter.
    Pushes() {
        online::observe_profile_updates([this](const Json& shop, const Json& stats) {
            std::lock_guard g(lock_);
            seen_.push_back({{"shop", shop}, {"stats", stats}});
            changed_.notify_all();
        });
    }
    // Clearing the observer keeps later uploads from reaching this object after it is destroyed.
    ~Pushes() { online::observe_profile_updates({}); }

    // The first n uploads, in the order they arrived (they run on threads of
    // their own); fewer when they do not come.
    std::vector<Json> wait_for(std::size_t n) {
        // Waits at most ten seconds, then returns everything seen, which may be fewer or more than
        // n.
        std::unique_lock g(lock_);
        changed_.wait_for(g, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
        return seen_;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Json> seen_;
};

// Only finish_setup and the email change should upload. Stats count the one unarchived customer,
// the one unarchived car and both invoices. The cancelled invoice is still counted, and the name
// is empty because supplier_name was never set.
TEST_F(SettingsTest, ProfileIsUploadedOnceTheSetupIsDone) {
    const std::string now = db::now_iso();
    const auto shown = db->run("INSERT INTO customers(name, created_at) VALUES('Jan', ?)", {now});
    const auto gone = db->run(
        "INSERT INTO customers(name, archived_at, created_at) VALUES('Eva', ?, ?)", {now, now});
    for (auto [owner, archived] : {std::pair{shown, false}, {shown, true}, {gone, true}})
        db->run("INSERT INTO cars(customer_id, archived_at, created_at) VALUES(?, ?, ?)",
                {owner, archived ? Json(now) : Json(nullptr), now});
    for (const char* number : {"F 2026/0001", "F 2026/0002"})
        db->run(
            "INSERT INTO documents(doc_type, number, snapshot, issue_date, cancelled, "
            "created_at) VALUES('invoice', ?, '{}', '2026-12-01', ?, ?)",
            {number, number[10] == '2', now});

    Pushes pushes;
    // Each change that must not upload carries values of its own, so an upload
    // it started wrongly cannot pass for one of the two expected below.
    ASSERT_TRUE(api.set_setting("supplier_phone", "111"));
    ASSERT_TRUE(api.set_setting("supplier_ico", "999"));
    ASSERT_TRUE(api.set_setting("supplier_ico", "12345678"));
    ASSERT_TRUE(api.finish_setup());
    ASSERT_TRUE(api.set_setting("supplier_city", "Brno"));
    ASSERT_TRUE(api.set_setting("supplier_web", "novak.cz"));
    ASSERT_TRUE(api.set_setting("supplier_email", "dilna@novak.cz"));

    const Json stats{{"customers", 1}, {"cars", 1}, {"documents", 2}};
    const std::vector<Json> expected{
        {{"shop",
          {{"name", ""}, {"phone", "111"}, {"email", ""}, {"ico", "12345678"}, {"city", ""}}},
         {"stats", stats}},
        {{"shop",
          {{"name", ""},
           {"phone", "111"},
           {"email", "dilna@novak.cz"},
           {"ico", "12345678"},
           {"city", "Brno"}}},
         {"stats", stats}}};
    std::vector<Json> seen = pushes.wait_for(2);
    // Uploads come from separate threads in any order; sorting by email puts the empty one first.
    std::sort(seen.begin(), seen.end(), [](const Json& a, const Json& b) {
        return a["shop"]["email"].get<std::string>() < b["shop"]["email"].get<std::string>();
    });
    EXPECT_EQ(seen, expected);
}

// Keys come in SETTING_KEYS order followed by the derived ones. Stored texts are returned raw.
// next gives each document type's next number, an interval text "10000|12|both" is split into
// fields, and the version gains a suffix in preview.
TEST_F(SettingsTest, SettingsAnswersTheStoredTextsAndWhatTheyFeed) {
    db->set_setting("supplier_city", "Brno");
    db->set_setting("vat_payer", "");
    db->set_setting("interval_oil", "10000|12|both");
    db->set_setting("shop_name", "Dílna");

    const Json s = api.settings();

    std::vector<std::string> keys;
    for (const auto& [k, v] : s.items()) keys.push_back(k);
    std::vector<std::string> expected(Api::SETTING_KEYS.begin(), Api::SETTING_KEYS.end());
    for (const char* k : {"shop_name", "mechanics", "works", "next", "intervals", "logo",
                          "logo_data", "backups", "backup_folder", "version"})
        expected.push_back(k);
    EXPECT_EQ(keys, expected);
    // Raw texts: no row is "", whatever default a reader would apply.
    EXPECT_EQ(s["supplier_city"], "Brno");
    EXPECT_EQ(s["vat_payer"], "");
    EXPECT_EQ(s["ui_size"], "");
    EXPECT_EQ(s["shop_name"], "Dílna");
    EXPECT_EQ(s["mechanics"], Json::array());
    EXPECT_EQ(s["works"].size(), 11u);
    EXPECT_EQ(s["next"], (Json{{"invoice", "F 2026/0001"},
                               {"delivery", "DL 2026/0001"},
                               {"quote", "CN 2026/0001"}}));
    EXPECT_EQ(s["intervals"]["oil"],
              (Json{{"every_km", 10000}, {"every_months", 12}, {"mode", "both"}}));
    EXPECT_EQ(s["logo"], false);
    EXPECT_EQ(s["logo_data"], "");
    EXPECT_EQ(s["backups"], Json::array());
    EXPECT_EQ(s["backup_folder"], backups().string());
    EXPECT_EQ(s["version"], "0.1");
    EXPECT_EQ(Api(*db, true).settings()["version"], "0.1 (náhled)");

    // Five bytes including the NUL, which the length argument keeps.
    std::ofstream(dir.path() / "data" / "logo.png", std::ios::binary)
        << std::string("\x89PNG\0", 5);
    const Json with_logo = api.settings();
    EXPECT_EQ(with_logo["logo"], true);
    EXPECT_EQ(with_logo["logo_data"], "data:image/png;base64,iVBORwA=");
}

// Only .db files whose stem has a date where ours has it are listed, newest first and at most
// four. Size is in MB with one decimal: 1572864 bytes is 1.5 MB, and 52428 bytes is 0.05 MB, shown
// as "0.0". The time comes from the name.
TEST_F(SettingsTest, BackupListShowsTheNewestFromTheirNames) {
    fs::create_directories(backups());
    auto file = [&](const std::string& name, std::uintmax_t size = 1) {
        std::ofstream(backups() / name) << "x";
        fs::resize_file(backups() / name, size);
    };
    EXPECT_EQ(api.settings()["backups"], Json::array());

    for (char day = '1'; day <= '7'; ++day)
        file(std::string("temdix-2026-12-0") + day + "-093015.db");
    file("temdix-a.db");  // sorts first, dropped for its short stem, not replaced
    file("poznamky.txt");
    file("temdix-2026-12-08-093015.db.bak");
    std::vector<std::string> names;
    const Json listed = api.settings()["backups"];
    for (const auto& b : listed) names.push_back(b["name"]);
    EXPECT_EQ(names,
              (std::vector<std::string>{"temdix-2026-12-07-093015", "temdix-2026-12-06-093015",
                                        "temdix-2026-12-05-093015", "temdix-2026-12-04-093015"}));

    fs::remove_all(backups());
    fs::create_directories(backups());
    file("temdix-2026-12-14-093015.db", 1'572'864);
    file("temdix-2026-12-13-180000 (kopie).db", 52'428);
    file("temdix-zaloha-pred-opravou.db");  // long enough, but no date where ours has it
    EXPECT_EQ(api.settings()["backups"],
              Json::array({Json{{"name", "temdix-2026-12-14-093015"},
                                {"size", "1.5 MB"},
                                {"at", "14. 12. 2026 v 09:30"}},
                           Json{{"name", "temdix-2026-12-13-180000 (kopie)"},
                                {"size", "0.0 MB"},
                                {"at", "13. 12. 2026 v 18:00"}}}));
}

// The name is checked before the id is parsed, so "abc" with a blank name gets the sentence, and
// with a real name it throws. The name is trimmed and a null colour stores "". A text id updates,
// while 0 or null creates. A column with appointments is only set inactive, and the last active
// column cannot be removed, which is also checked before the id is parsed.
TEST_F(SettingsTest, MechanicRefusalsComeBeforeTheIdIsRead) {
    const Json no_name{{"ok", false}, {"error", "Napište jméno nebo název sloupce."}};
    for (const Json& name : {Json(nullptr), Json(false), Json(""), Json(" \t ")})
        EXPECT_EQ(api.save_mechanic("abc", name, "#fff"), no_name) << name.dump();
    EXPECT_EQ(db->mechanics(), Json::array());
    EXPECT_THROW(api.save_mechanic("abc", "Petr", ""), ValueError);

    const Json made = api.save_mechanic(nullptr, "  Petr  ", nullptr);
    ASSERT_EQ(made["ok"], true);
    const auto petr = made["id"].get<value::Id>();
    EXPECT_EQ(db->mechanics(), (Json::array({{{"id", petr}, {"name", "Petr"}, {"color", ""}}})));
    EXPECT_EQ(api.save_mechanic(std::to_string(petr), "Petr N.", "#123"),
              (Json{{"ok", true}, {"id", petr}}));

    // A column with appointments only hides, and hidden ones do not count.
    const auto karel = api.save_mechanic(0, "Karel", "")["id"].get<value::Id>();
    db->run(
        "INSERT INTO appointments(mechanic_id, day, start_min, end_min, created_at) "
        "VALUES(?, '2026-12-14', 480, 540, ?)",
        {karel, db::now_iso()});
    const Json last{{"ok", false}, {"error", "Kalendář potřebuje aspoň jeden sloupec."}};
    // With two active columns the last-column check passes, so the bad id is read and throws.
    EXPECT_THROW(api.remove_mechanic("abc"), ValueError);
    EXPECT_EQ(api.remove_mechanic(karel), (Json{{"ok", true}}));
    EXPECT_EQ(api.remove_mechanic("abc"), last);
    EXPECT_EQ(api.remove_mechanic(petr), last);
    EXPECT_EQ(db->mechanics(),
              (Json::array({{{"id", petr}, {"name", "Petr N."}, {"color", "#123"}}})));
    EXPECT_EQ(db->one("SELECT active FROM mechanics WHERE id = ?", {karel})["active"], 0);
}

}  // namespace
}  // namespace temdix::test
