/*
 * Tests the vehicle-register client against a loopback FakeServer. RegistryTest sets short
 * timeouts and zero retry delays, and script() queues replies so one test can drive several
 * attempts. The tests run from one _attempt through lookup's repeats, key cleaning and log
 * contents to the Api methods vin_lookup and rsv_test. Then come the helpers and parse, which turn
 * a register record into form fields, and last the bridge with register URLs taken from the
 * environment.
 */
#include "app/customers/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "app/core/config.hpp"
#include "app/core/text.hpp"
#include "app/shell/api.hpp"
#include "fake_server.hpp"
#include "support.hpp"

namespace temdix {
namespace {
using namespace std::chrono_literals;

constexpr const char* PATH = "/api/vehicletechnicaldata/v2";

// The register on loopback, without waits between attempts.
class RegistryTest : public test::StoreTest {
  protected:
    // Zero retry delays let lookup repeat at once; the built-in delays are checked in
    // RefusedKeyIsAskedAgainTwice.
    RegistryTest() {
        auto e = saved;
        e.rsv.url = fake.url();
        e.rsv.timeouts = {2s, 1s, 3s};
        e.rsv.retry_delays = {0ms, 0ms};
        config::set_endpoints(e);
    }
    ~RegistryTest() override { config::set_endpoints(saved); }

    // Answers the scripted replies in turn, the last one from then on.
    void script(std::vector<std::pair<int, std::string>> replies) {
        // The handler holds its own reference to the counter, which outlives this call; it is
        // atomic so each request takes a distinct index.
        auto next = std::make_shared<std::atomic<std::size_t>>(0);
        fake.on([replies, next](const httplib::Request&, httplib::Response& res) {
            // fetch_add returns the count before adding, clamped to the last index: replies {A, B}
            // answer A, B, B, B and so on. The list must hold at least one reply.
            const auto& [status, body] = replies[std::min(next->fetch_add(1), replies.size() - 1)];
            res.status = status;
            res.set_content(body, "application/json");
        });
    }

    config::Endpoints saved = config::endpoints();
    test::FakeServer fake;
    test::LogCapture log;
};

TEST_F(RegistryTest, DecisionOrderOfOneAttempt) {
    // The cases fix how one reply is judged. Status 429, or a Message containing maximální počet
    // even on 200 with data, is limit. 401 or 403 otherwise is bad-key, with a warning quoting
    // status and message. A Data object with a field is ok. Empty, missing, non-object or
    // unparsable data (deep nesting included) and 404 are not-found with no warning. Any other
    // status, 204 too, is offline with a warning.
    struct Case {
        int status;
        std::string body;
        std::string expect;
        std::string warning;
    } cases[] = {
        {200, R"({"Data": {"TovarniZnacka": "ŠKODA"}})", "ok", ""},
        {429, R"({"Data": {"TovarniZnacka": "ŠKODA"}})", "limit", ""},
        {403, R"({"Message": "Byl překročen maximální počet dotazů"})", "limit", ""},
        {200, R"({"Message": "maximální počet", "Data": {"a": 1}})", "limit", ""},
        {401, R"({"Message": "Neplatný klíč"})", "bad-key",
         "Registr klíč nepřijal: HTTP 401, Neplatný klíč"},
        {403, "", "bad-key", "Registr klíč nepřijal: HTTP 403, "},
        {200, R"({"Data": null})", "not-found", ""},
        {200, R"({"Data": {}})", "not-found", ""},
        {200, R"({"Data": false})", "not-found", ""},
        {200, R"({"Data": [1]})", "not-found", ""},  // data of another shape
        {200, R"({})", "not-found", ""},
        {200, "[1, 2]", "not-found", ""},  // JSON but no object
        {200, "<html>", "not-found", ""},  // no JSON at all
        {200, R"({"Data": {"a": )" + test::nested_arrays(100'000) + "}}", "not-found", ""},
        {404, "", "not-found", ""},
        {500, R"({"Message": "Chyba"})", "offline", "Registr vrátil HTTP 500, Chyba"},
        {204, "", "offline", "Registr vrátil HTTP 204, "},
    };
    for (const auto& c : cases) {
        script({{c.status, c.body}});
        const auto before = log.warnings().size();
        const auto [status, data] = registry::_attempt("VIN", "key");
        EXPECT_EQ(status, c.expect) << c.status << " " << c.body;
        if (status != "ok") {
            EXPECT_EQ(data, Json::object());
        }
        const auto warnings = log.warnings();
        ASSERT_EQ(warnings.size(), before + (c.warning.empty() ? 0 : 1))
            << c.status << " " << c.body;
        if (!c.warning.empty()) {
            EXPECT_EQ(warnings.back(), c.warning);
        }
    }
}

TEST_F(RegistryTest, RefusedKeyIsAskedAgainTwice) {
    const std::string refused = R"({"Message": "Neplatný klíč"})";
    const std::string found = R"({"Data": {"TovarniZnacka": "DAF"}})";
    // A refused key is asked three times in all, with one warning per refusal; the first other
    // answer ends the repeats and decides the result. limit and offline answers are not repeated.
    struct Case {
        std::vector<std::pair<int, std::string>> replies;
        std::string status;
        std::size_t requests;
        std::size_t warnings;
    } cases[] = {
        {{{401, refused}}, "bad-key", 3, 3},
        {{{401, refused}, {200, found}}, "ok", 2, 1},
        {{{401, refused}, {401, refused}, {404, ""}}, "not-found", 3, 2},
        {{{429, ""}}, "limit", 1, 0},
        {{{500, ""}}, "offline", 1, 1},
    };
    for (const auto& c : cases) {
        script(c.replies);
        const auto requests = fake.requests().size();
        const auto warnings = log.warnings().size();
        EXPECT_EQ(registry::lookup("VIN", "key").first, c.status);
        EXPECT_EQ(fake.requests().size() - requests, c.requests) << c.status;
        EXPECT_EQ(log.warnings().size() - warnings, c.warnings) << c.status;
    }
    // The built-in waits between those attempts are one and two seconds; the fixture's zeros
    // replace them only in the endpoints it sets.
    EXPECT_EQ(config::builtin().rsv.retry_delays, (std::vector<config::milliseconds>{1s, 2s}));
}

TEST_F(RegistryTest, KeyIsCleanedSentAsASecretAndNeverLogged) {
    // Whitespace goes wherever it stands, including the tab between abc and the hyphen; hyphen and
    // underscore stay.
    EXPECT_EQ(registry::clean_key(" abc\t-DEF_1\r\n"), "abc-DEF_1");
    EXPECT_EQ(registry::clean_key("ab\xC2\xA0"
                                  "cd\xE2\x80\x8B"
                                  "ef"),
              "abcdef");  // no-break, zero-width
    EXPECT_EQ(registry::clean_key(""), "");

    const std::string key = "K3y-42";
    // The refusal message repeats the key, carries CR LF and runs past 300 characters.
    script({{401, R"({"Message": "Klíč K3y-42 neplatí\r\n)" + std::string(300, 'x') + R"("})"}});
    EXPECT_EQ(registry::lookup("VIN",
                               " K3y-\xC2\xA0"
                               "42\n")
                  .first,
              "bad-key");
    const auto seen = fake.requests().back();
    EXPECT_EQ(seen.header("API_KEY"), key);
    EXPECT_EQ(seen.header("Accept"), "application/json");
    // Each warning leaves out the key and CR, and its text::length is at most the prefix's byte
    // size plus 200.
    for (const auto& w : log.warnings()) {
        EXPECT_EQ(w.find(key), std::string::npos) << w;
        EXPECT_EQ(w.find('\r'), std::string::npos);
        EXPECT_LE(text::length(w),
                  std::string_view("Registr klíč nepřijal: HTTP 401, ").size() + 200);
    }

    // Blank or invisible keys ask nothing.
    const auto before = fake.requests().size();
    // Keys that clean to nothing, invisible characters included, give no-key from lookup,
    // vin_lookup and rsv_test, and no request is made.
    for (const std::string blank : {"", "   ", "\xC2\xA0\xE2\x80\x8B\n"}) {
        EXPECT_EQ(registry::lookup("VIN", blank), (registry::Answer{"no-key", Json::object()}));
        db->set_setting("rsv_key", blank);
        Api api(*db);
        EXPECT_EQ(api.vin_lookup("VIN"), Json({{"status", "no-key"}, {"data", Json::object()}}));
        // rsv_test judges the key it is given, not the stored setting.
        EXPECT_EQ(api.rsv_test(blank), Json::array({"Vložte klíč.", false}));
    }
    EXPECT_EQ(fake.requests().size(), before);
}

TEST_F(RegistryTest, VinLookupForTheForm) {
    db->set_setting("rsv_key", "key");
    Api api(*db);
    script({{200, R"({"Data": {"TovarniZnacka": "ŠKODA", "ObchodniOznaceni": "OCTAVIA",
                     "DatumPrvniRegistrace": "2015-06-30T00:00:00",
                     "PravidelnaTechnickaProhlidkaDo": "2026-05-31T00:00:00"}})"}});
    // Typed VINs lose blanks and are upper-cased, and & and = are percent-encoded so they cannot
    // add query parameters. Empty and null input still send a request with an empty vin.
    struct Case {
        Json typed;
        std::string sent;
    } cases[] = {
        {"tmb jj7 ne8 j0123456", "TMBJJ7NE8J0123456"},
        {"vin&x=1", "VIN%26X%3D1"},
        {"", ""},
        {nullptr, ""},
    };
    for (const auto& c : cases) {
        const Json a = api.vin_lookup(c.typed);
        EXPECT_EQ(fake.requests().back().target, std::string(PATH) + "?vin=" + c.sent);
        EXPECT_EQ(a["status"], "ok");
        // vin_lookup gives stk_until as a day-first Czech date, unlike the ISO form parse returns
        // below; first registration stays ISO and year is a number.
        EXPECT_EQ(a["data"]["stk_until"], "31. 5. 2026");
        EXPECT_EQ(a["data"]["first_registration"], "2015-06-30");
        EXPECT_EQ(a["data"]["year"], 2015);
    }
}

TEST_F(RegistryTest, KeyTestSentences) {
    Api api(*db);
    // rsv_test asks about the fixed test VIN and turns the outcome into a sentence and a flag: ok
    // and not-found both mean the register took the key.
    struct Case {
        int status;
        std::string body;
        Json answer;
    } cases[] = {
        {200, R"({"Data": {"a": 1}})",
         Json::array({"Klíč funguje, údaje o autech se budou doplňovat.", true})},
        {404, "", Json::array({"Klíč funguje, údaje o autech se budou doplňovat.", true})},
        {401, "",
         Json::array({"Registr klíč nepřijal. Zkontrolujte, že je zkopírovaný celý.", false})},
        {429, "", Json::array({"Registr je chvíli přetížený, zkuste to za minutu.", false})},
        {500, "", Json::array({"Registr teď nejde spojit. Zkontrolujte internet.", false})},
    };
    for (const auto& c : cases) {
        script({{c.status, c.body}});
        EXPECT_EQ(api.rsv_test("key"), c.answer) << c.status;
        EXPECT_EQ(fake.requests().back().target,
                  std::string(PATH) + "?vin=" + std::string(registry::KEY_TEST_VIN));
    }
    EXPECT_EQ(db->get_setting("rsv_key"), "");
    EXPECT_EQ(registry::KEY_TEST_VIN.size(), 17u);
}

TEST(Registry, TextConversions) {
    // nice_make trims and title-cases each word, Czech capitals included. Some makes come out
    // fully upper-case whatever the input case, while other short ones are title-cased. Non-string
    // JSON gives empty text.
    struct Make {
        Json in;
        std::string out;
    } makes[] = {{"ŠKODA", "Škoda"},
                 {"MERCEDES-BENZ", "Mercedes-Benz"},
                 {"ALFA ROMEO", "Alfa Romeo"},
                 {" bmw ", "BMW"},
                 {"VW", "Vw"},
                 {"ds", "DS"},
                 {nullptr, ""},
                 {false, ""},
                 {"ŘÍMSKÝ ČEŘ", "Římský Čeř"}};
    for (const auto& m : makes) EXPECT_EQ(registry::nice_make(m.in), m.out) << m.in;

    // nice_model title-cases words starting with a letter, leaves words starting with a digit,
    // upper-cases some short forms and collapses runs of blanks.
    const std::pair<std::string, std::string> models[] = {
        {"FELICIA COMBI", "Felicia Combi"}, {"320D", "320D"},          {"cx-5", "CX-5"},
        {"GOLF GTI", "Golf Gti"},           {"  XF   480 ", "Xf 480"}, {"", ""},
    };
    for (const auto& [in, out] : models) EXPECT_EQ(registry::nice_model(in), out) << in;

    // fuel_name maps register codes to shop words and puts petrol first in a pair, whatever the
    // order given.
    const std::pair<std::string, std::string> fuels[] = {
        {"LPG + BA", "benzin + LPG"}, {"BA+CNG", "benzin + CNG"},  {"NM NAFTA", "nafta"},
        {"Vodík", "vodík"},           {"ELEKTROMOTOR", "elektro"}, {"", ""},
    };
    for (const auto& [in, out] : fuels) EXPECT_EQ(registry::fuel_name(in), out) << in;

    // engine_text gives litres to one decimal from cubic centimetres, then fuel, then kW; a
    // missing or zero part drops out with its separator.
    struct Engine {
        std::optional<double> ccm;
        std::string fuel;
        std::optional<double> kw;
        std::string out;
    } engines[] = {
        {1968, "nafta", 110, "2.0 nafta, 110 kW"},
        {1598, "", 77, "1.6, 77 kW"},
        {std::nullopt, "benzin", std::nullopt, "benzin"},
        {std::nullopt, "", 70.5, "70.5 kW"},
        {0, "", 0, ""},
    };
    for (const auto& e : engines)
        EXPECT_EQ(registry::engine_text(e.ccm, e.fuel, e.kw), e.out) << e.out;

    // _number takes the figure before a slash, reads a decimal comma and outer blanks, and refuses
    // units, text, nan and values past double range.
    const std::pair<std::string, std::optional<double>> numbers[] = {
        {"110/4000", 110},       {"85,5", 85.5},         {" 12 ", 12},
        {"", std::nullopt},      {"abc", std::nullopt},  {"nan", std::nullopt},
        {"1e999", std::nullopt}, {"12kW", std::nullopt},
    };
    for (const auto& [in, out] : numbers) EXPECT_EQ(registry::_number(in), out) << in;

    // _tyres keeps the tyre part before each rim, drops repeats and empty entries, and joins
    // distinct sizes with a plus.
    const std::pair<std::string, std::string> tyres[] = {
        {"165/70 R 13 79 T/ 4.5J X 13;165/70 R 13 79 T/ 4.5J X 13;/ ;", "165/70 R 13 79 T"},
        {"205/55 R 16 91 V/ 6.5J;225/45 R 17 94 W/ 7.5J", "205/55 R 16 91 V + 225/45 R 17 94 W"},
        {"", ""},
    };
    for (const auto& [in, out] : tyres) EXPECT_EQ(registry::_tyres(in), out) << in;

    // _date accepts only real ISO dates, with or without a time; other forms and non-strings give
    // empty text.
    const std::pair<Json, std::string> dates[] = {
        {"2015-06-30T00:00:00", "2015-06-30"},
        {"2015-06-30", "2015-06-30"},
        {"", ""},
        {nullptr, ""},
        {"30.06.2015", ""},
        {"2015-13-45T00:00", ""},
        {20150630, ""},
    };
    for (const auto& [in, out] : dates) EXPECT_EQ(registry::_date(in), out) << in;
}

TEST(Registry, ParseMakesTheFormFields) {
    const Json truck = registry::parse(Json::parse(R"({
        "TovarniZnacka": "DAF", "ObchodniOznaceni": "XF 480", "Palivo": "NM",
        "MotorZdvihObjem": 12902, "MotorMaxVykon": "355/1600", "MotorTyp": " MX-13 ",
        "VozidloKaroserieBarva": "BÍLÁ", "KaroserieDruh": " TAHAČ NÁVĚSŮ ",
        "NapravyPneuRafky": "315/70 R 22.5/ 9.00;", "DatumPrvniRegistrace": "2019-03-01T00:00:00",
        "PravidelnaTechnickaProhlidkaDo": "2027-02-28T00:00:00"})"));
    // parse runs the helpers above on the register fields: NM becomes nafta, 12902 ccm becomes
    // 12.9 litres and 355/1600 gives 355 kW. The engine code is trimmed, colour and body are
    // sentence-cased, and the year is taken from the first registration.
    EXPECT_EQ(truck, Json::parse(R"({"make": "DAF", "model": "Xf 480", "year": 2019,
        "engine": "12.9 nafta, 355 kW", "engine_code": "MX-13", "color": "Bílá", "body": "Tahač návěsů",
        "tyres": "315/70 R 22.5", "first_registration": "2019-03-01", "stk_until": "2027-02-28"})"));

    // Odd values never throw: nan, out-of-range, zero or object figures drop out of engine, an
    // unreadable date leaves year null, and each record still yields all ten fields.
    struct Odd {
        std::string record;
        std::string engine;
        Json year;
    } odd[] = {
        {R"({})", "", nullptr},
        {R"({"MotorZdvihObjem": "nan", "MotorMaxVykon": "1e999"})", "", nullptr},
        {R"({"MotorZdvihObjem": 0, "MotorMaxVykon": null, "Palivo": "BA"})", "benzin", nullptr},
        {R"({"MotorZdvihObjem": {"x": 1}, "DatumPrvniRegistrace": "neznámé datum"})", "", nullptr},
        {R"({"DatumPrvniRegistrace": "1999-12-31"})", "", 1999},
    };
    for (const auto& o : odd) {
        const Json fields = registry::parse(Json::parse(o.record));
        EXPECT_EQ(fields["engine"], o.engine) << o.record;
        EXPECT_EQ(fields["year"], o.year) << o.record;
        EXPECT_EQ(fields.size(), 10u);
    }
}

}  // namespace
}  // namespace temdix

namespace temdix {
namespace {

// Both registers as the page reaches them through temdix-bridge, pointed at
// fakes by the environment.
TEST(RegistersBridge, OverridesReachTheFakes) {
    test::FakeServer ares, rsv;
    ares.answer(200, R"({"obchodniJmeno": "Firma", "sidlo": {"nazevObce": "Brno"}})");
    rsv.answer(200, R"({"Data": {"TovarniZnacka": "BMW"}})");
    // The ares override ends with a slash, yet the target checked below has no doubled slash.
    setenv("TEMDIX_ARES_URL", (ares.url() + "/").c_str(), 1);
    setenv("TEMDIX_RSV_URL", rsv.url().c_str(), 1);
    test::TempDir home;
    const auto out =
        test::run_bridge(home.path(), {
                                          R"({"method": "ares_lookup", "args": ["CZ 1234 5678"]})",
                                          R"({"method": "rsv_test", "args": [" key\n"]})",
                                      });
    unsetenv("TEMDIX_ARES_URL");
    unsetenv("TEMDIX_RSV_URL");
    ASSERT_EQ(out.size(), 2u);
    const Json company = Json::parse(out[0])["result"];
    EXPECT_EQ(company["status"], "ok");
    EXPECT_EQ(company["data"]["city"], "Brno");
    // The typed number loses its country letters and blanks before it reaches the path.
    EXPECT_EQ(ares.requests().at(0).target,
              "/ekonomicke-subjekty-v-be/rest/ekonomicke-subjekty/12345678");
    EXPECT_EQ(Json::parse(out[1])["result"],
              Json::array({"Klíč funguje, údaje o autech se budou doplňovat.", true}));
    EXPECT_EQ(rsv.requests().at(0).target,
              std::string(PATH) + "?vin=" + std::string(registry::KEY_TEST_VIN));
    EXPECT_EQ(rsv.requests().at(0).header("API_KEY"), "key");
}

}  // namespace
}  // namespace temdix
