// The texts a banking app reads from a document's payment QR code.

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cstdlib>

#include "app/core/text.hpp"
#include "app/core/money.hpp"

namespace temdix::money {

namespace {

// The empty string is refused, so an empty prefix, number or bank fails.
bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Callers check that the length is at most width first. An empty prefix becomes six zeros.
std::string zeros(std::string_view digits, std::size_t width) {
    return std::string(width - digits.size(), '0') + std::string(digits);
}

// Each CR LF, CR or LF as one blank.
std::string one_line(std::string_view s) {
    // CR LF counts as one blank, so a Windows line break does not leave two blanks.
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
            out += ' ';
        } else if (s[i] == '\n') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> to_iban(std::string_view account) {
    const std::string s = text::upper(text::without(account, text::is_space));
    // An already Czech IBAN is returned without its check digits being recomputed.
    if (s.size() == 24 && s.starts_with("CZ") && all_digits(std::string_view(s).substr(2))) return s;
    const std::size_t slash = s.find('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::string_view bank = std::string_view(s).substr(slash + 1);
    std::string_view head = std::string_view(s).substr(0, slash), prefix;
    if (const std::size_t dash = head.find('-'); dash != std::string_view::npos) {
        prefix = head.substr(0, dash);
        head = head.substr(dash + 1);
        if (prefix.empty() || prefix.size() > 6 || !all_digits(prefix)) return std::nullopt;
    }
    if (head.size() < 2 || head.size() > 10 || !all_digits(head)) return std::nullopt;
    if (bank.size() != 4 || !all_digits(bank)) return std::nullopt;
    // The 20-digit domestic part: 4 bank digits, 6 prefix digits and 10 number digits.
    const std::string basic = std::string(bank) + zeros(prefix, 6) + zeros(head, 10);
    int rest = 0;
    // The ISO 13616 mod-97 check, with "CZ00" moved to the end as digits (C=12, Z=35, then 00).
    // Reducing digit by digit keeps the value inside an int.
    for (char c : basic + "123500") rest = (rest * 10 + (c - '0')) % 97;
    const int check = 98 - rest;
    return "CZ" + std::string(check < 10 ? "0" : "") + std::to_string(check) + basic;
}

std::string _ascii_upper(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    // NFKD splits accented letters into a base letter and combining marks. The marks are at or
    // above 0x80 and are dropped, so "Č" becomes "C".
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode decomposition is not available");
    const icu::UnicodeString decomposed =
        nfkd->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))), status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode decomposition failed");
    std::string out;
    for (int32_t i = 0; i < decomposed.length(); ++i) {
        const char16_t c = decomposed.charAt(i);
        if (c >= 0x80) continue;
        char a = static_cast<char>(c);
        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
        if (a == '*') a = ' ';
        out += a;
    }
    return out;
}

std::string qr_amount(std::int64_t total) {
    // The negation is done in unsigned arithmetic, so the magnitude of the most negative amount
    // still fits.
    const std::uint64_t abs = total < 0 ? 0 - static_cast<std::uint64_t>(total) : static_cast<std::uint64_t>(total);
    const std::uint64_t cents = abs % 100;
    // For example, -150 gives "-1.50" and 5 gives "0.05".
    return (total < 0 ? "-" : "") + std::to_string(abs / 100) + "." + (cents < 10 ? "0" : "") + std::to_string(cents);
}

std::string spayd(std::string_view iban, std::int64_t total, std::string_view variable_symbol,
                  std::string_view message) {
    std::string out = "SPD*1.0*ACC:" + std::string(iban) + "*AM:" + qr_amount(total) + "*CC:CZK";
    if (!variable_symbol.empty()) out += "*X-VS:" + std::string(variable_symbol);
    // The message is cut after it is converted to ASCII, so the 60 counts converted characters.
    if (!message.empty()) out += "*MSG:" + text::cut(_ascii_upper(message), 60);
    return out;
}

std::string epc_qr(std::string_view iban, std::string_view name, std::int64_t total,
                   std::string_view message) {
    // The lines are: BCD, 002, 1, SCT, an empty BIC, the name, the IBAN, the amount, two empty
    // lines for purpose and reference, and the free text.
    return "BCD\n002\n1\nSCT\n\n" + text::cut(one_line(name), 70) + "\n" + std::string(iban) + "\nEUR" +
           qr_amount(total) + "\n\n\n" + text::cut(one_line(message), 140);
}

}  // namespace temdix::money
