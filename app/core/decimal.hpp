#pragma once
// Decimal numbers as text, read and written with a point before the fraction
// whatever the process's locale. The window's toolkit sets the locale from the
// desktop at start, and a Czech desktop's writes a comma; the C library's
// number functions follow it, so no number the program reads or writes goes
// through them.

#include <optional>
#include <string>
#include <string_view>

namespace temdix::decimal {

// Sign, digits with an optional point and fraction, an optional exponent, white
// space around; anything else, a comma included, is none. Words such as inf or
// nan are not numbers here. A value beyond a double reads as the infinity of
// its sign, one too close to zero as zero.
std::optional<double> read(std::string_view text);

// The text printf's "%.Nf" writes in the C locale, N being `decimals`.
std::string fixed(double value, int decimals);

// The text printf's "%g" writes in the C locale: six significant digits,
// no trailing zeros, an exponent only for very large or small values.
std::string general(double value);

}  // namespace temdix::decimal
