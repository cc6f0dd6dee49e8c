#include "app/core/errors.hpp"
#include "app/documents/rates.hpp"
#include "support.hpp"

namespace temdix {
namespace {

const std::string HEAD = "12.01.2026 #8\nzemě|měna|množství|kód|kurz\n";
const std::string EURO = "EMU|euro|1|EUR|24,335\n";

TEST(ParseEur, ReadsTheEuroLine) {
    struct Case {
        const char* what;
        std::string text;
        std::string rate, date;
    };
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
            ADD_FAILURE() << "read";
        } catch (const ValueError& e) {
            if (!message.empty()) EXPECT_EQ(e.what(), message);
            else EXPECT_NE(e.what(), missing);
        }
    }
}

}  // namespace
}  // namespace temdix
