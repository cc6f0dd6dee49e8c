/*
 * Tests the register lookup against a loopback fake server. The fixture points the configured
 * endpoint at the fake and restores the saved endpoints afterwards, so each test starts from the
 * same configuration. Each test walks a table of cases, changing the fake's answer or handler per
 * case. It calls either Api::ares_lookup or ares::lookup and checks the status string, the data
 * object and the warnings the log captured.
 */
#include "app/customers/ares.hpp"

#include <gtest/gtest.h>

#include "app/core/config.hpp"
#include "app/shell/api.hpp"
#include "fake_server.hpp"
#include "support.hpp"

namespace temdix {
namespace {
using namespace std::chrono_literals;

// Path prefix of every lookup; the cleaned eight-digit id is appended, so id 12345678 is asked as
// PATH + "12345678".
constexpr const char* PATH = "/ekonomicke-subjekty-v-be/rest/ekonomicke-subjekty/";

// The register on loopback for one test.
class AresTest : public ::testing::Test {
  protected:
    AresTest() {
        // A copy of the saved endpoints, so only the register's url and timeouts differ from the
        // configuration in force.
        auto e = saved;
        e.ares.url = fake.url();
        // The stall case below holds its answer for 3s and expects a timeout with these limits in
        // force.
        e.ares.timeouts = {2s, 1s, 3s};
        config::set_endpoints(e);
    }
    // Puts the saved endpoints back, so later tests do not inherit the fake's url.
    ~AresTest() override { config::set_endpoints(saved); }

    // Members are set up before the constructor body runs, so this holds the endpoints as they
    // were before the fixture changed them.
    config::Endpoints saved = config::endpoints();
    test::FakeServer fake;
    test::LogCapture log;
};

// Spaces, a CZ prefix and a JSON number all clean to 12345678. Seven or nine digits, an empty
// string and null give bad-ico without any request reaching the server.
TEST_F(AresTest, TypedIdIsCleanedAndOnlyEightDigitsAreAsked) {
    fake.answer(200, R"({"obchodniJmeno": "Firma s.r.o."})");
    struct Case {
        Json typed;
        std::string status;
    } cases[] = {
        {"12 345 678", "ok"}, {"12345678", "ok"},     {"CZ12345678", "ok"},
        {12345678, "ok"},     {"1234567", "bad-ico"}, {"123456789", "bad-ico"},
        {"", "bad-ico"},      {nullptr, "bad-ico"},
    };
    test::TempDir dir;
    Database db(dir.path() / "temdix.db");
    Api api(db);
    for (const auto& c : cases) {
        // The request count before the call tells whether this case sent exactly one request or
        // none.
        const auto before = fake.requests().size();
        const Json a = api.ares_lookup(c.typed);
        EXPECT_EQ(a["status"], c.status) << c.typed;
        if (c.status == "ok") {
            ASSERT_EQ(fake.requests().size(), before + 1);
            const auto seen = fake.requests().back();
            EXPECT_EQ(seen.target, std::string(PATH) + "12345678");
            EXPECT_EQ(seen.header("Accept"), "application/json");
            // A lookup must send no User-Agent header at all.
            EXPECT_FALSE(seen.has("User-Agent"));
            EXPECT_EQ(a["data"]["ico"], "12345678");
        } else {
            EXPECT_EQ(fake.requests().size(), before) << c.typed;
            // A rejected id answers an empty object as data, not a missing field.
            EXPECT_EQ(a["data"], Json::object());
        }
    }
    // Rejected ids are a status only and log no warning.
    EXPECT_TRUE(log.warnings().empty());
}

// Answers 400 and 404 give not-found; 500, 429 and a redirect to another origin give offline
// without a warning. Bodies that are not JSON or not UTF-8, oversized bodies, malformed addresses
// and a stall give offline with one warning naming the cause.
TEST_F(AresTest, EveryOutcomeIsAStatusAndOnlyFailuresAreLogged) {
    struct Case {
        std::string name;
        std::function<void(const httplib::Request&, httplib::Response&)> serve;
        std::string status;
        std::string warning;  // "" for none
    };
    const auto plain = [](int code, std::string body) {
        return [=](const httplib::Request&, httplib::Response& res) {
            res.status = code;
            res.set_content(body, "application/json");
        };
    };
    // A URL on a port nothing listens at, used as a redirect target outside the fake's origin.
    const std::string other_origin =
        "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/x";
    const Case cases[] = {
        {"found", plain(200, R"({"obchodniJmeno": "A"})"), "ok", ""},
        {"404", plain(404, "{}"), "not-found", ""},
        {"400", plain(400, "{}"), "not-found", ""},
        {"500", plain(500, "{}"), "offline", ""},
        {"429", plain(429, ""), "offline", ""},
        {"redirect elsewhere",
         [=](const httplib::Request&, httplib::Response& res) { res.set_redirect(other_origin); },
         "offline", ""},
        {"redirect within",
         [](const httplib::Request& req, httplib::Response& res) {
             // A redirect within the same path prefix is followed: the request for 12345678 is
             // sent on to 00000001, which answers a record, so the status is ok.
             if (req.path.ends_with("12345678"))
                 res.set_redirect(std::string(PATH) + "00000001");
             else
                 res.set_content(R"({"obchodniJmeno": "B"})", "application/json");
         },
         "ok", ""},
        {"not json", plain(200, "<html>"), "offline", "ARES nedostupný: json"},
        {"not utf-8", plain(200, "{\"obchodniJmeno\": \"\xff\"}"), "offline",
         "ARES nedostupný: utf8"},
        {"json but no object", plain(200, "[1, 2]"), "offline", "ARES nedostupný: json"},
        {"office no object", plain(200, R"({"sidlo": "Praha"})"), "offline",
         "ARES nedostupný: json"},
        {"office nested without end",
         plain(200, R"({"sidlo": {"nazevUlice": )" + test::nested_arrays(100'000) + "}}"),
         "offline", "ARES nedostupný: json"},
        {"too big", plain(200, std::string(2 * 1024 * 1024, ' ') + "{}"), "offline",
         "ARES nedostupný: too-large"},
        {"stall",
         [this](const httplib::Request&, httplib::Response& res) {
             // Holds the handler for 3s before any answer is sent.
             fake.stall(3s);
             res.set_content("{}", "application/json");
         },
         "offline", "ARES nedostupný: timeout"},
    };
    for (const auto& c : cases) {
        fake.on(c.serve);
        const auto before = log.warnings().size();
        const auto [status, data] = ares::lookup("12345678");
        EXPECT_EQ(status, c.status) << c.name;
        if (status != "ok") {
            EXPECT_EQ(data, Json::object()) << c.name;
        }
        const auto warnings = log.warnings();
        // Failure cases add exactly one warning, all others add none.
        ASSERT_EQ(warnings.size(), before + (c.warning.empty() ? 0 : 1)) << c.name;
        if (!c.warning.empty()) {
            EXPECT_EQ(warnings.back(), c.warning) << c.name;
        }
    }

    // Nobody listening.
    auto e = config::endpoints();
    // With nothing listening, the lookup fails to connect and logs the connect cause.
    e.ares.url = "http://127.0.0.1:" + std::to_string(test::closed_port());
    config::set_endpoints(e);
    EXPECT_EQ(ares::lookup("12345678").first, "offline");
    EXPECT_EQ(log.warnings().back(), "ARES nedostupný: connect");
}

// Builds street from the street name, or failing that the part-of-town name, followed by
// house/orientation numbers. Strings are trimmed, and zero, blank or non-string parts are dropped.
// A five-digit psc is split 3+2 (11000 gives "110 00"), other lengths stay as given, and 0 gives
// "".
TEST_F(AresTest, OfficeBecomesStreetZipAndCity) {
    struct Case {
        std::string record;
        std::string street, zip, city;
    } cases[] = {
        {R"({"sidlo": {"nazevUlice": "Dlouhá", "cisloDomovni": 1234, "cisloOrientacni": 5,
             "psc": 11000, "nazevObce": "Praha"}})",
         "Dlouhá 1234/5", "110 00", "Praha"},
        {R"({"sidlo": {"nazevUlice": "Dlouhá", "cisloDomovni": 1234}})", "Dlouhá 1234", "", ""},
        {R"({"sidlo": {"nazevCastiObce": "Lhotka", "cisloDomovni": 12, "psc": "39601"}})",
         "Lhotka 12", "396 01", ""},
        {R"({"sidlo": {"nazevUlice": "", "nazevCastiObce": "Lhotka", "cisloOrientacni": 0}})",
         "Lhotka", "", ""},
        {R"({"sidlo": {"nazevUlice": "Dlouhá", "psc": "1100"}})", "Dlouhá", "1100", ""},
        {R"({"sidlo": {"cisloDomovni": 1234, "cisloOrientacni": 5, "psc": 0}})", "1234/5", "", ""},
        {R"({"sidlo": {"nazevUlice": 7, "cisloDomovni": "12", "nazevObce": ["Praha"]}})", "12", "",
         ""},
        {R"({"sidlo": {"nazevUlice": "Dlouhá", "cisloDomovni": " 1234 ",
             "cisloOrientacni": "5a"}})",
         "Dlouhá 1234/5a", "", ""},
        {R"({"sidlo": {"nazevUlice": "Dlouhá", "cisloDomovni": "000", "cisloOrientacni": "  "}})",
         "Dlouhá", "", ""},
        {R"({"sidlo": {"nazevCastiObce": "Lhotka", "cisloDomovni": "", "cisloOrientacni": "0"}})",
         "Lhotka", "", ""},
        {R"({"sidlo": {"cisloDomovni": null, "cisloOrientacni": "012"}})", "012", "", ""},
        {R"({"sidlo": null})", "", "", ""},
        {R"({"sidlo": {}})", "", "", ""},
        {R"({})", "", "", ""},
    };
    for (const auto& c : cases) {
        fake.answer(200, c.record);
        const auto [status, data] = ares::lookup("12345678");
        ASSERT_EQ(status, "ok") << c.record;
        // Only ico comes from the query; name, dic and absent address parts are empty strings,
        // never missing.
        EXPECT_EQ(data, Json({{"name", ""},
                              {"ico", "12345678"},
                              {"dic", ""},
                              {"street", c.street},
                              {"zip", c.zip},
                              {"city", c.city}}))
            << c.record;
    }
    // Name and dic are passed through unchanged, including the CZ prefix of dic.
    fake.answer(200, R"({"obchodniJmeno": "Autoservis Novák s.r.o.", "dic": "CZ12345678"})");
    const auto data = ares::lookup("12345678").second;
    EXPECT_EQ(data["name"], "Autoservis Novák s.r.o.");
    EXPECT_EQ(data["dic"], "CZ12345678");
}

}  // namespace
}  // namespace temdix
