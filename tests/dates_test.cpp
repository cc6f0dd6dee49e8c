/*
 * Checks the shell api's date helpers. _iso reads typed day.month.year text into an ISO date or
 * null. _cz writes an ISO date back as day, month and year without leading zeros and throws
 * ValueError on anything else. The last test fixes the Czech month and weekday name tables.
 */
#include <gtest/gtest.h>

#include "app/shell/api.hpp"

namespace temdix {
namespace {

TEST(Dates, IsoReadsWhatTheUserTyped) {
    // Each pair is the input and the expected result, with null meaning refused. Years below 100
    // land in the 2000s, so 0 gives 2000 and 027 gives 2027, while 100 stays 0100. Repeated dots,
    // a trailing dot and a number after the year are tolerated, but a letter after it is not. The
    // missing year, 29.2.2027, five-digit years and non-text input all give null.
    const std::vector<std::pair<Json, Json>> cases{
        {"6.1.27", "2027-01-06"},       {"6. 1. 27", "2027-01-06"},
        {"06.01.2027", "2027-01-06"},   {"6.1.0", "2000-01-06"},
        {"6.1.027", "2027-01-06"},      {"6.1.2027.", "2027-01-06"},
        {"6..1..2027", "2027-01-06"},   {"6.1.2027.15", "2027-01-06"},
        {"6.1.2027.x", nullptr},        {"6.1.", nullptr},
        {"6.1", nullptr},               {"31.2.2027", nullptr},
        {"29.2.2027", nullptr},         {"29.2.2028", "2028-02-29"},
        {"0.1.2027", nullptr},          {"6.13.2027", nullptr},
        {"6-1-2027", nullptr},          {"2027-1-6", nullptr},
        {" 2027-01-06 ", "2027-01-06"}, {"6/1/2027", nullptr},
        {"6,1,2027", nullptr},          {nullptr, nullptr},
        {"", nullptr},                  {"   ", nullptr},
        {false, nullptr},               {0, nullptr},
        {"6.1.99999999999999999999999", nullptr},
        {"6.1.10000", nullptr},         {"1.1.100", "0100-01-01"},
    };
    for (const auto& [in, out] : cases) {
        const auto got = api::_iso(in);
        // A missing result is compared as JSON null so it matches the nullptr entries, and the
        // dump names the failing input.
        EXPECT_EQ(got ? Json(*got) : Json(nullptr), out) << in.dump();
    }
}

TEST(Dates, CzShowsDayMonthYearWithoutZeros) {
    EXPECT_EQ(api::_cz("2027-01-06"), "6. 1. 2027");
    EXPECT_EQ(api::_cz("2028-02-29"), "29. 2. 2028");
    EXPECT_EQ(api::_cz("2026-12-31"), "31. 12. 2026");
    for (const char* bad : {"", "2027-02-30", "2027-01-06T10:00:00", "6. 1. 2027"})
        EXPECT_THROW(api::_cz(bad), ValueError) << bad;
}

TEST(Dates, CalendarNames) {
    EXPECT_EQ(api::MONTHS[0], "ledna");
    EXPECT_EQ(api::MONTHS_IN[6], "v červenci");
    EXPECT_EQ(api::MONTHS_NOM[11], "prosince");
    EXPECT_EQ(api::DAYS[0], "pondělí");
    EXPECT_EQ(api::DAYS[6], "neděle");
}

}  // namespace
}  // namespace temdix
