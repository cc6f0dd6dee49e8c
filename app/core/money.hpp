#pragma once
// Money of the shop's documents. Amounts are signed integers in hundredths of
// the document's currency (haléř, or euro cents on a euro document); every
// product with a quantity, a VAT rate or an exchange rate is computed exactly in
// decimal and rounded once, half away from zero. No amount ever passes through
// a binary floating-point value.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/json.hpp"

namespace temdix::money {

struct Currency {
    std::string_view code;
    std::string_view symbol;
};

// The currencies a document may be kept in, with the symbol after an amount.
inline constexpr std::array<Currency, 2> CURRENCIES{{{"CZK", "Kč"}, {"EUR", "€"}}};

// An exact decimal number: digits × 10^exponent.
struct Decimal {
    __int128 digits = 0;
    std::int64_t exponent = 0;
};

// Reads decimal text with a point ("25.125", "-3.5", "1e1", blanks around
// allowed). Anything else, a decimal comma included, is refused with a
// ValueError; so is a number with more significant digits than the arithmetic
// carries exactly.
Decimal parse_decimal(std::string_view text);

// The nearest integer, a half going away from zero (2.5 -> 3, -2.5 -> -3).
// A value outside the 64-bit range is refused with a ValueError.
std::int64_t _round(const Decimal& value);

// quantity × unit_price, rounded to a whole hundredth. The quantity is an
// integer, a float (taken by its shortest decimal text, so 0.145 is 0.145) or
// decimal text.
std::int64_t line_net(const Json& quantity, std::int64_t unit_price);

// The quantity exactly as line_net reads it, with a decimal comma and no-break
// spaces between thousands as amounts have them: "1 234 567", "0,00001",
// "2,4444449", "-1,5". A number that is not a quantity, or one of more than
// a few hundred digits (no double comes near), is refused with a ValueError.
std::string quantity_text(const Json& quantity);

// The VAT recapitulation of document lines (quantity, unit_price, vat_rate):
// {recap: [{rate, base, vat}] highest rate first, net, vat, total}. VAT is
// computed once per rate from the rate's base. For a shop that is not a VAT
// payer every line counts at 0 %.
Json compute_totals(const Json& items, bool vat_payer);

// "-1 234,56 Kč": no-break spaces between thousands and before the symbol.
std::string format_money(std::int64_t amount, std::string_view currency = "CZK");

// A document amount in haléř: unchanged for CZK (rate not read), else amount ×
// rate (crowns for one unit, decimal text with a point) rounded to whole haléř.
std::int64_t to_czk(std::int64_t amount, std::string_view currency, std::string_view rate);

// ---- payment texts behind the QR code ----

// The shop's account as a compact Czech IBAN: an IBAN "CZ" + 22 digits is
// only cleaned (white space removed, upper case), a domestic account
// ([prefix-]number/bank) converted with its check digits. Anything else, a
// foreign IBAN included, gives none.
std::optional<std::string> to_iban(std::string_view account);

// Upper-case ASCII of a text: compatibility decomposition, everything outside
// ASCII dropped, "*" (the field separator of the Czech text) as a blank.
std::string _ascii_upper(std::string_view text);

// "-1.50", "905.00": the amount in hundredths with a point, no grouping.
std::string qr_amount(std::int64_t total);

// The largest totals (hundredths) the payment codes can carry: the Czech
// text's amount has at most 10 characters (9999999.99), the EPC code's at most
// 999999999.99 €. A larger total gets no code.
inline constexpr std::int64_t SPAYD_MAX_TOTAL = 999'999'999;
inline constexpr std::int64_t EPC_MAX_TOTAL = 99'999'999'999;

// The Czech short payment text; the symbol and the message are left out when
// empty, the message cleaned and cut to 60 characters.
std::string spayd(std::string_view iban, std::int64_t total, std::string_view variable_symbol,
                  std::string_view message);

// The EPC (SEPA credit transfer) text of eleven lines; the name cut to 70
// characters, the message to 140, each line break in them a blank first so
// the fixed lines stay in place.
std::string epc_qr(std::string_view iban, std::string_view name, std::int64_t total,
                   std::string_view message);

}  // namespace temdix::money
