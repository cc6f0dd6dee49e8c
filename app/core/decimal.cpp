/*
 * Turns text into doubles and doubles into text with std::from_chars and std::to_chars, which
 * ignore the locale. read checks the whole grammar itself before handing the digits to from_chars,
 * and uses what its scan learned to settle values beyond a double's range. fixed and general both
 * go through one writer that grows its buffer as needed.
 */
#include "app/core/decimal.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "app/core/text.hpp"

namespace temdix::decimal {
namespace {

// to_chars fails only for want of room, so the buffer grows fourfold until the text fits: fixed
// 1e300 with two decimals needs about 304 characters, reached at 1024.
std::string written(double value, std::chars_format form, int precision) {
    // Room for any double with a short fraction; a long one asks for more.
    std::string out(64, '\0');
    for (;;) {
        const auto res = std::to_chars(out.data(), out.data() + out.size(), value, form, precision);
        if (res.ec == std::errc()) {
            out.resize(static_cast<std::size_t>(res.ptr - out.data()));
            return out;
        }
        out.resize(out.size() * 4);
    }
}

}  // namespace

std::optional<double> read(std::string_view text) {
    const std::string t = text::trim(text);
    const std::string_view s(t);
    std::size_t i = 0;
    const bool negative = !s.empty() && s[0] == '-';
    // The sign is stepped over here and applied at the end, since from_chars takes no leading
    // plus.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) ++i;
    const std::size_t start = i;
    // Decimal magnitude of the first significant digit, for telling an
    // overflow from an underflow below.
    std::int64_t magnitude = 0;
    bool any = false, significant = false, fraction = false;
    // Zeros after the point lower the magnitude: 0.005 gives -2 and 123.4 gives 3, so a value lies
    // below one exactly when magnitude plus exponent is at most zero.
    for (; i < s.size(); ++i) {
        if (s[i] == '.' && !fraction) {
            fraction = true;
            continue;
        }
        if (s[i] < '0' || s[i] > '9') break;
        any = true;
        if (significant) {
            if (!fraction) ++magnitude;
        } else if (s[i] != '0') {
            significant = true;
            if (!fraction) magnitude = 1;
        } else if (fraction) {
            --magnitude;
        }
    }
    if (!any) return std::nullopt;
    std::int64_t exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        const bool down = j < s.size() && s[j] == '-';
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        if (j == s.size() || s[j] < '0' || s[j] > '9') return std::nullopt;
        // The cap of a billion keeps a long run of exponent digits from overflowing; any such
        // exponent is out of range anyway.
        for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j)
            exponent = std::min<std::int64_t>(exponent * 10 + (s[j] - '0'), 1'000'000'000);
        if (down) exponent = -exponent;
        i = j;
    }
    // A second point, a comma or trailing text stops the scan early and is refused here.
    if (i != s.size()) return std::nullopt;
    double out = 0.0;
    const auto [ptr, ec] = std::from_chars(s.data() + start, s.data() + s.size(), out);
    if (ec == std::errc::result_out_of_range) {
        // Far below one reads as zero, far above as infinite.
        out = !significant || magnitude + exponent <= 0 ? 0.0 : HUGE_VAL;
    } else if (ec != std::errc() || ptr != s.data() + s.size()) {
        return std::nullopt;
    }
    return negative ? -out : out;
}

std::string fixed(double value, int decimals) {
    return written(value, std::chars_format::fixed, decimals);
}

std::string general(double value) {
    return written(value, std::chars_format::general, 6);
}

}  // namespace temdix::decimal
