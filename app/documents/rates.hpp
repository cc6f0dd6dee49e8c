#pragma once
// The central bank's daily euro rate: reading its rate file, and fetching it.
// Nothing is kept between calls.

#include <string>
#include <string_view>

namespace temdix::rates {

// Where the daily rate file lies on the bank's host.
inline constexpr std::string_view CNB_PATH =
    "/cs/financni_trhy/devizovy_trh/kurzy_devizoveho_trhu/denni_kurz.txt";

struct EurRate {
    std::string rate;  // crowns for one euro, a point for the decimal comma: "24.335"
    std::string date;  // the day the rate is valid for, ISO
};

// The euro of a daily rate file; a file that does not read, or whose euro rate
// is not a positive decimal number, fails with a ValueError ("Na kurzovním
// lístku chybí euro" when the euro line is missing).
EurRate parse_eur(std::string_view text);

// Today's file from the bank (config's cnb entry), read by parse_eur. Fails
// with the HTTP client's Failure, on an error status, as parse_eur does, or
// when the file's day is after today or more than 14 days back.
EurRate fetch_eur();

}  // namespace temdix::rates
