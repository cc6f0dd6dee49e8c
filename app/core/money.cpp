/*
 * Does exact decimal money arithmetic. Text and JSON numbers are read into Decimal, a 128-bit
 * count of significant digits with a power-of-ten exponent. They are multiplied by 64-bit amounts
 * with overflow checks and rounded once by _round into a 64-bit amount; line_net and to_czk follow
 * exactly this path. compute_totals sums line nets per VAT rate in 128 bits and rounds each rate's
 * VAT. quantity_text and format_money render values with a decimal comma and no-break spaces
 * between thousands. Overflow and unreadable input are refused with a ValueError.
 */
#include "app/core/money.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "app/core/errors.hpp"
#include "app/core/text.hpp"
#include "app/core/values.hpp"

namespace temdix::money {
namespace {

using i128 = __int128;

// 36 significant digits times a 19-digit amount would overflow 128 bits, but
// no exact product needs more than a rate's or a quantity's handful of digits
// times an amount; the limit only keeps the arithmetic exact.
constexpr std::size_t MAX_DIGITS = 36;
// 10^38 is the largest power of ten in 128 bits.
constexpr std::int64_t MAX_POW10 = 38;

// Callers keep n at or below MAX_POW10, which keeps the result inside 128 bits.
constexpr i128 pow10(std::int64_t n) {
    i128 p = 1;
    for (std::int64_t i = 0; i < n; ++i) p *= 10;
    return p;
}

[[noreturn]] void out_of_range() {
    throw ValueError("Částka je mimo rozsah, se kterým doklad umí počítat.");
}

// Strings are shown as they are and other JSON by stored_json, cut to 40 characters for error
// messages.
std::string shown(const Json& v) {
    return text::cut(v.is_string() ? v.get<std::string>() : stored_json(v), 40);
}

// Returns none for text that is not a decimal number. For example, "-0.0250" collects digits
// "00250" with exponent -4, loses its leading zeros to "250", then its trailing zero to "25" with
// exponent -3, giving {-25, -3}.
std::optional<Decimal> read_decimal(std::string_view text) {
    std::size_t i = 0, n = text.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (i < n && blank(text[i])) ++i;
    while (n > i && blank(text[n - 1])) --n;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::string digits;
    std::int64_t exponent = 0;
    bool any = false;
    // any becomes true only after a digit is taken, so "5." and ".5" are accepted but a bare "."
    // or "-" is not.
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i, any = true) digits += text[i];
    if (i < n && text[i] == '.') {
        for (++i; i < n && text[i] >= '0' && text[i] <= '9'; ++i, any = true) {
            digits += text[i];
            --exponent;
        }
    }
    if (!any) return std::nullopt;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < n && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
        // "1e" and "1e-" are refused. "1e+x" reads no exponent digits and is then refused by the
        // end check below.
        if (i == n) return std::nullopt;
        std::int64_t e = 0;
        for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
            e = std::min<std::int64_t>(e * 10 + (text[i] - '0'), 1'000'000'000);
        exponent += exp_negative ? -e : e;
    }
    if (i != n) return std::nullopt;
    const auto first = digits.find_first_not_of('0');
    // Every form of zero ("0", "-0.00", "0e5") becomes {0, 0} with no sign.
    if (first == std::string::npos) return Decimal{0, 0};
    digits.erase(0, first);
    // After the leading zeros are erased the first digit is nonzero, so this loop stops before the
    // string empties.
    while (digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    // At most 36 digits stay below 10^36, so the accumulation below cannot overflow.
    if (digits.size() > MAX_DIGITS)
        throw ValueError("Číslo „" + text::cut(text, 40) + "“ má příliš mnoho platných číslic.");
    i128 value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return Decimal{negative ? -value : value, exponent};
}

Decimal times(const Decimal& d, std::int64_t factor) {
    i128 out;
    if (__builtin_mul_overflow(d.digits, static_cast<i128>(factor), &out)) out_of_range();
    return {out, d.exponent};
}

std::int64_t narrow(i128 v) {
    if (v > std::numeric_limits<std::int64_t>::max() ||
        v < std::numeric_limits<std::int64_t>::min())
        out_of_range();
    return static_cast<std::int64_t>(v);
}

// Integers keep exponent 0. Floats go through float_text, so 0.145 becomes {145, -3}. Booleans,
// null, arrays and objects, like unreadable text, reach the throw.
Decimal quantity_of(const Json& q) {
    switch (q.type()) {
        case Json::value_t::number_integer:
            return {q.get<std::int64_t>(), 0};
        case Json::value_t::number_unsigned:
            return {static_cast<i128>(q.get<std::uint64_t>()), 0};
        case Json::value_t::number_float:
        case Json::value_t::string: {
            const std::string t =
                q.is_string() ? q.get<std::string>() : float_text(q.get<double>());
            if (auto d = read_decimal(t)) return *d;
            break;
        }
        default:
            break;
    }
    throw ValueError("Množství „" + shown(q) + "“ není číslo.");
}

// An integral float is accepted (1500.0 gives 1500), but 1500.5 and anything at or beyond ±2^63
// are refused.
std::int64_t amount_of(const Json& v) {
    if (v.is_number_integer()) {
        if (v.is_number_unsigned() &&
            v.get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            out_of_range();
        return v.get<std::int64_t>();
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // 2^63 is the first double past the 64-bit range.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
    }
    throw ValueError("Cena „" + shown(v) + "“ není částka v haléřích.");
}

// A missing, empty or null rate is 0 %; digits as text count like the number.
std::int64_t vat_rate_of(const Json& line) {
    const auto it = line.find("vat_rate");
    if (it == line.end() || it->is_null()) return 0;
    const Json& v = *it;
    std::optional<i128> rate;
    if (v.is_number_unsigned()) {
        rate = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
        rate = v.get<std::int64_t>();
    } else if (v.is_number_float()) {
        const double d = v.get<double>();
        // The 1e18 bound keeps the cast inside 64 bits; the 0 to 100 check below does the real
        // limiting.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e18)
            rate = static_cast<std::int64_t>(d);
    } else if (v.is_string()) {
        const std::string t = text::trim(v.get<std::string>());
        if (t.empty()) return 0;
        try {
            // A ValueError from value::to_id leaves rate empty, so the refusal below names the
            // rate as written.
            rate = value::to_id(t);
        } catch (const ValueError&) {
        }
    }
    if (!rate) throw ValueError("Sazba DPH „" + shown(v) + "“ není celé číslo procent.");
    if (*rate < 0 || *rate > 100)
        throw ValueError("Sazba DPH „" + shown(v) + "“ je mimo rozsah 0 až 100 %.");
    return static_cast<std::int64_t>(*rate);
}

const Json& field(const Json& line, std::string_view key, std::string_view missing) {
    // Every line passes through here first, so a line that is not an object is refused before any
    // key is looked up.
    if (!line.is_object()) throw ValueError("Položka dokladu musí mít množství a cenu.");
    const auto it = line.find(key);
    if (it == line.end()) throw ValueError(std::string(missing));
    return *it;
}

constexpr std::string_view NBSP = "\u00A0";

// Whole units in digits, a no-break space between thousands.
std::string grouped(std::string_view digits) {
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // For "1234567" a space goes in before index 1 and index 4, because 6 and 3 digits remain
        // there: "1 234 567".
        if (i > 0 && (digits.size() - i) % 3 == 0) out += NBSP;
        out += digits[i];
    }
    return out;
}

// Digits a quantity may be written with: a double's shortest text stays
// within 17 digits and exponents of ±340.
constexpr std::int64_t MAX_QUANTITY_EXPONENT = 400;

}  // namespace

Decimal parse_decimal(std::string_view text) {
    if (auto d = read_decimal(text)) return *d;
    throw ValueError("Číslo „" + text::cut(text, 40) + "“ není desetinné číslo s tečkou.");
}

std::int64_t _round(const Decimal& value) {
    if (value.digits == 0) return 0;
    if (value.exponent >= 0) {
        if (value.exponent > MAX_POW10) out_of_range();
        i128 out;
        if (__builtin_mul_overflow(value.digits, pow10(value.exponent), &out)) out_of_range();
        return narrow(out);
    }
    // |digits| < 1.8 × 10^38, so below 10^-39 the value is under one half.
    if (-value.exponent > MAX_POW10) return 0;
    const i128 scale = pow10(-value.exponent);
    const bool negative = value.digits < 0;
    const i128 magnitude = negative ? -value.digits : value.digits;
    i128 whole = magnitude / scale;
    const i128 rest = magnitude % scale;
    // Comparing rest with scale - rest avoids doubling rest, which could pass the 128-bit range
    // when scale is 10^38.
    if (rest >= scale - rest) ++whole;
    return narrow(negative ? -whole : whole);
}

// Example: quantity 2.5 times price 33 gives {825, -1}, that is 82.5, which rounds to 83.
std::int64_t line_net(const Json& quantity, std::int64_t unit_price) {
    return _round(times(quantity_of(quantity), unit_price));
}

std::string quantity_text(const Json& quantity) {
    const Decimal d = quantity_of(quantity);
    // This bounds the zero padding below.
    if (d.exponent > MAX_QUANTITY_EXPONENT || d.exponent < -MAX_QUANTITY_EXPONENT)
        throw ValueError("Množství „" + shown(quantity) + "“ je mimo rozsah, se kterým doklad umí počítat.");
    const bool negative = d.digits < 0;
    i128 magnitude = negative ? -d.digits : d.digits;
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude > 0);
    std::string whole, fraction;
    if (d.exponent >= 0) {
        // A zero quantity is only ever "0" with exponent 0; a float such as 1200.0 read as {12, 2}
        // is padded to "1200".
        whole = digits == "0" ? digits : digits + std::string(static_cast<std::size_t>(d.exponent), '0');
    } else {
        const auto places = static_cast<std::size_t>(-d.exponent);
        // Pads so that at least one whole digit remains: {1, -5} becomes "000001", giving whole
        // "0" and fraction "00001".
        if (digits.size() <= places) digits.insert(0, places - digits.size() + 1, '0');
        whole = digits.substr(0, digits.size() - places);
        fraction = digits.substr(digits.size() - places);
    }
    return (negative ? "-" : "") + grouped(whole) + (fraction.empty() ? "" : "," + fraction);
}

Json compute_totals(const Json& items, bool vat_payer) {
    // Null items give an empty recap and zero totals.
    if (!items.is_array() && !items.is_null()) throw ValueError("Položky dokladu musí být seznam.");
    // Highest rate first; each base is a sum of 64-bit line amounts, which
    // 128 bits hold for any number of lines a document can have.
    std::map<std::int64_t, i128, std::greater<>> bases;
    if (items.is_array()) {
        for (const auto& line : items) {
            const auto& q = field(line, "quantity", "Položce dokladu chybí množství.");
            const auto& p = field(line, "unit_price", "Položce dokladu chybí cena za jednotku.");
            const std::int64_t amount = line_net(q, amount_of(p));
            // For a non-payer, vat_rate is never read, so a bad rate on such a line is not
            // refused.
            bases[vat_payer ? vat_rate_of(line) : 0] += amount;
        }
    }
    Json recap = Json::array();
    i128 net = 0, vat = 0;
    for (const auto& [rate, base] : bases) {
        const std::int64_t b = narrow(base);
        // VAT is base × rate hundredths, rounded: a base of 12345 at 21 gives 2592.45, which
        // becomes 2592.
        const std::int64_t v = _round(Decimal{static_cast<i128>(b) * rate, -2});
        recap.push_back(Json{{"rate", rate}, {"base", b}, {"vat", v}});
        net += b;
        vat += v;
    }
    return Json{{"recap", std::move(recap)},
                {"net", narrow(net)},
                {"vat", narrow(vat)},
                {"total", narrow(net + vat)}};
}

// The currency must be one of CURRENCIES. Example: -123456 in CZK gives cents 56 and whole "1234",
// so "-1 234,56 Kč".
std::string format_money(std::int64_t amount, std::string_view currency) {
    const Currency* found = nullptr;
    for (const auto& c : CURRENCIES)
        if (c.code == currency) found = &c;
    if (!found) throw ValueError("Neznámá měna „" + text::cut(currency, 20) + "“.");
    // The magnitude of the most negative amount does not fit its own type.
    const auto magnitude = amount < 0 ? -static_cast<i128>(amount) : static_cast<i128>(amount);
    const auto cents = static_cast<int>(magnitude % 100);
    std::string out = amount < 0 ? "-" : "";
    out += grouped(std::to_string(static_cast<std::uint64_t>(magnitude / 100)));
    out += ',';
    out += static_cast<char>('0' + cents / 10);
    out += static_cast<char>('0' + cents % 10);
    out += NBSP;
    out += found->symbol;
    return out;
}

std::int64_t to_czk(std::int64_t amount, std::string_view currency, std::string_view rate) {
    if (currency == "CZK") return amount;
    // Any other currency needs a readable rate. For example, 1000 cents at "25.125" gives
    // {25125000, -3}, which rounds to 25125 haléř.
    const auto r = read_decimal(rate);
    if (!r) throw ValueError("Kurz „" + text::cut(rate, 40) + "“ není desetinné číslo s tečkou.");
    return _round(times(*r, amount));
}

}  // namespace temdix::money
