/*
 * Checks the euro-rate reader and its download path. parse_eur takes a whole rate file (a day
 * line, a column line, then pipe-separated rows) and returns the euro rate with a decimal point
 * and the day in ISO form, or throws ValueError. FetchEurTest points the bank endpoint at a
 * loopback FakeServer and freezes the clock. With that setup, fetch_eur and the page method
 * eur_rate run against scripted answers, and their use of the eur_rate_last setting can be
 * checked.
 */
#include "app/core/config.hpp"
#include "app/core/errors.hpp"
#include "app/shell/api.hpp"
#include "app/documents/rates.hpp"
#include "fake_server.hpp"
#include "support.hpp"

namespace temdix {
namespace {

// Later cases read their day from this line; the text after the day is ignored.
const std::string HEAD = "12.01.2026 #8\nzemě|měna|množství|kód|kurz\n";
// The row parse_eur must find: amount 1, code EUR, and a comma decimal mark that comes back as a
// point.
const std::string EURO = "EMU|euro|1|EUR|24,335\n";

TEST(ParseEur, ReadsTheEuroLine) {
    struct Case {
        const char* what;
        std::string text;
        std::string rate, date;
    };
    // Rows start at the third line: in the fourth case both earlier lines look like euro rows, yet
    // the rate comes from the third. Reading stops at the first euro row with amount 1, so an
    // amount-100 row before it is passed over and bad lines after it go unchecked. CR LF and a
    // lone CR both end lines.
    const Case cases[] = {
        {"plain file", HEAD + "Austrálie|dolar|1|AUD|14,123\n" + EURO, "24.335", "2026-01-12"},
        {"short date", "1.2.2026 #22\nhlavička\n" + EURO, "24.335", "2026-02-01"},
        {"leading blanks", " \t1.2.2026\nhlavička\n" + EURO, "24.335", "2026-02-01"},
        {"euro as third line, five fields above",
         "12.01.2026 a|b|1|EUR|1,1\nx|y|1|EUR|2,2\n" + EURO, "24.335", "2026-01-12"},
        {"amount 100 passed over", HEAD + "EMU|euro|100|EUR|2433,5\n" + EURO, "24.335", "2026-01-12"},
        {"bad lines after the euro", HEAD + EURO + "\nfour|fields|only|x\n", "24.335", "2026-01-12"},
        {"CR LF", "12.01.2026 #8\r\nhlavička\r\nEMU|euro|1|EUR|24,335\r\n", "24.335", "2026-01-12"},
        {"CR alone", "12.01.2026 #8\rhlavička\rEMU|euro|1|EUR|24,335", "24.335", "2026-01-12"},
        {"rate with a point", HEAD + "EMU|euro|1|EUR|24.335\n", "24.335", "2026-01-12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rates::EurRate r;
        EXPECT_NO_THROW(r = rates::parse_eur(c.text));
        EXPECT_EQ(r.rate, c.rate);
        EXPECT_EQ(r.date, c.date);
    }
}

TEST(ParseEur, Refusals) {
    const std::string missing = "Na kurzovním lístku chybí euro";
    // An empty message means any ValueError except the missing-euro one. The day must open the
    // first line after blanks, have four year digits, exist in the calendar and be followed by a
    // blank or the line end. Code and amount match exactly, with no trimming or case folding. A
    // blank or four-field line before the euro row, or a sixth field on it, is a format error.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"   \n", ""},
        {"12.1.26 #8\nh\n" + EURO, ""},
        {"31.2.2026 #8\nh\n" + EURO, ""},
        {"12.01.2026x\nh\n" + EURO, ""},
        {"kurzy 12.01.2026\nh\n" + EURO, ""},
        {HEAD + "EMU|euro|100|EUR|2433,5\n", missing},
        {HEAD + "EMU|euro|1|eur|24,335\n", missing},
        {HEAD + "EMU|euro|1| EUR|24,335\n", missing},
        {HEAD + "EMU|euro| 1|EUR|24,335\n", missing},
        {HEAD, missing},
        {HEAD + "\n" + EURO, ""},
        {HEAD + "Austrálie|dolar|1|AUD\n" + EURO, ""},
        {HEAD + "EMU|euro|1|EUR|24,335|navíc\n", ""},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        try {
            rates::parse_eur(text);
            // Reached only when parse_eur returns; any exception other than ValueError escapes the
            // try and fails the test as well.
            ADD_FAILURE() << "read";
        } catch (const ValueError& e) {
            // what() is a C string, so EXPECT_EQ and EXPECT_NE compare its text with the
            // std::string, not pointers.
            if (!message.empty()) EXPECT_EQ(e.what(), message);
            else EXPECT_NE(e.what(), missing);
        }
    }
}

}  // namespace
}  // namespace temdix

namespace temdix {
namespace {

// The bank's host is a loopback fake.
class FetchEurTest : public test::StoreTest {
protected:
    // Redirects the bank endpoint to the fake; the destructor puts back the endpoints held in
    // saved.
    FetchEurTest() {
        config::Endpoints e = saved;
        e.cnb.url = bank.url();
        config::set_endpoints(e);
    }
    ~FetchEurTest() override { config::set_endpoints(saved); }

    // Members initialise before the constructor body runs, so this holds the endpoints as they
    // were before the change.
    const config::Endpoints saved = config::endpoints();
    test::FakeServer bank;
    test::FixedClock clock{"2026-01-14T09:00:00"};
};

TEST_F(FetchEurTest, Answers) {
    const std::string file = HEAD + "Austr\xE1lie|dolar|1|AUD|14,123\n" + EURO;
    // The bank's path answers a redirect and only its target serves the file, so two requests show
    // that fetch_eur follows it.
    bank.on([&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == rates::CNB_PATH) {
            res.status = 302;
            res.set_header("Location", "/jinde/denni_kurz.txt");
        } else {
            // Declared ISO-8859-2, with a byte that is not UTF-8 in the row before the euro; the
            // rate still reads.
            res.set_content(file, "text/plain; charset=iso-8859-2");
        }
    });
    const auto r = rates::fetch_eur();
    EXPECT_EQ(r.rate, "24.335");
    EXPECT_EQ(r.date, "2026-01-12");
    ASSERT_EQ(bank.requests().size(), 2u);
    EXPECT_EQ(bank.requests()[0].target, rates::CNB_PATH);

    // A 500 status throws even with a readable file as its body.
    bank.answer(500, HEAD + EURO, "text/plain");
    EXPECT_THROW(rates::fetch_eur(), std::exception);
}

TEST_F(FetchEurTest, PageMethodFallsBackOnTheLastRate) {
    Api api(*db);
    bank.answer(503);
    EXPECT_EQ(api.call("eur_rate", Json::array()), Json({{"ok", false}}));

    bank.answer(200, HEAD + EURO, "text/plain");
    EXPECT_EQ(api.call("eur_rate", Json::array()),
              Json({{"ok", true}, {"rate", "24.335"}, {"date", "2026-01-12"}, {"date_cz", "12. 1. 2026"}}));
    // A good download is stored as rate-and-date JSON, which is the fallback read below.
    EXPECT_EQ(Json::parse(db->get_setting("eur_rate_last")),
              Json({{"rate", "24.335"}, {"date", "2026-01-12"}}));

    bank.answer(200, "nic\n", "text/plain");
    EXPECT_EQ(api.call("eur_rate", Json::array()),
              Json({{"ok", true}, {"old", true}, {"rate", "24.335"}, {"date", "2026-01-12"},
                    {"date_cz", "12. 1. 2026"}}));

    // A stored record without a date makes the call throw instead of answering.
    db->set_setting("eur_rate_last", "{\"rate\": \"25.1\"}");
    EXPECT_THROW(api.call("eur_rate", Json::array()), std::exception);
}

// A file that reads but whose rate or day cannot be today's rate is a failed
// download: the stored rate serves and stays as it was.
TEST_F(FetchEurTest, OnlyAPositiveRateOfRecentDaysCounts) {
    Api api(*db);
    const Json old{{"ok", true}, {"old", true}, {"rate", "25.1"}, {"date", "2026-01-09"},
                   {"date_cz", "9. 1. 2026"}};
    const std::string stored = Json{{"rate", "25.1"}, {"date", "2026-01-09"}}.dump();
    const auto file = [](const std::string& day, const std::string& rate) {
        return day + " #8\nzemě|měna|množství|kód|kurz\nEMU|euro|1|EUR|" + rate + "\n";
    };
    struct Case {
        const char* what;
        std::string text;
        std::string rate, date;  // empty: refused
    };
    // Refused: a rate that is empty, signed, zero, marked up, has two marks, an exponent, a blank,
    // no digits after the mark or 5000 digits; also a day after the fixed clock's or more than
    // fourteen days before it.
    const Case cases[] = {
        {"empty rate", file("12.01.2026", ""), "", ""},
        {"negative", file("12.01.2026", "-1"), "", ""},
        {"zero", file("12.01.2026", "0,000"), "", ""},
        {"markup", file("12.01.2026", "<b>24,3</b>"), "", ""},
        {"two decimal marks", file("12.01.2026", "24,3,1"), "", ""},
        {"exponent", file("12.01.2026", "2e1"), "", ""},
        {"blank inside", file("12.01.2026", "24 335"), "", ""},
        {"point without digits after", file("12.01.2026", "24,"), "", ""},
        {"endless digits", file("12.01.2026", std::string(5000, '9')), "", ""},
        {"year 1999", file("12.01.1999", "24,335"), "", ""},
        {"year 2099", file("12.01.2099", "24,335"), "", ""},
        {"tomorrow", file("15.01.2026", "24,335"), "", ""},
        {"fifteen days back", file("30.12.2025", "24,335"), "", ""},
        {"today", file("14.01.2026", "24,335"), "24.335", "2026-01-14"},
        {"fourteen days back", file("31.12.2025", "24,335"), "24.335", "2025-12-31"},
        {"no fraction", file("12.01.2026", "25"), "25", "2026-01-12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Restored every case, so an accepted case's new rate cannot feed the next case's
        // fallback.
        db->set_setting("eur_rate_last", stored);
        bank.answer(200, c.text, "text/plain");
        const Json answer = api.call("eur_rate", Json::array());
        if (c.rate.empty()) {
            EXPECT_EQ(answer, old);
            EXPECT_EQ(db->get_setting("eur_rate_last"), stored);
        } else {
            EXPECT_FALSE(answer.contains("old")) << answer.dump();
            EXPECT_EQ(answer.value("rate", ""), c.rate);
            EXPECT_EQ(answer.value("date", ""), c.date);
        }
    }
}

}  // namespace
}  // namespace temdix
