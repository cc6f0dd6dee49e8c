/*
 * Derives the shop's document data from stored settings on each call. suggest_number scans the
 * existing numbers of the year's series, takes the highest serial as a digit text, adds one, lets
 * a stored jump-ahead number that is further along win, and pads the result to four digits. status
 * ranks cancelled, quote, paid and overdue in that order. The amount and quantity readers strip
 * spaces and turn commas into dots before reading a decimal. Stored JSON that does not parse is
 * refused with a ValueError, while JSON of the wrong shape falls back with a warning in the log.
 */
#include "app/documents/documents.hpp"

#include <cmath>

#include "app/core/clock.hpp"
#include "app/core/decimal.hpp"
#include "app/core/errors.hpp"
#include "app/core/log.hpp"
#include "app/core/text.hpp"
#include "app/core/values.hpp"

namespace temdix::documents {
namespace {

// Empty gives false, so "F 2026/" with nothing after the head yields no serial.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Serials are compared and counted as digit texts, so a number typed with
// twenty digits still moves its series on instead of overflowing.
std::optional<std::string> serial_of(std::string_view number, std::string_view head) {
    // With the head "F 2026/": "F 2026/0148" gives "148", "F 2026/0000" gives "0", and "F
    // 2026/12a" gives none.
    if (number.substr(0, head.size()) != head) return std::nullopt;
    std::string_view digits = number.substr(head.size());
    if (!all_digits(digits)) return std::nullopt;
    const auto first = digits.find_first_not_of('0');
    return std::string(first == std::string_view::npos ? "0" : digits.substr(first));
}

// Both texts are free of leading zeros, so the longer is larger ("1000" beats "999"), and texts of
// equal length compare character by character.
bool greater(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a > b;
}

// Carries from the right: "148" becomes "149", "199" becomes "200", and "999" grows to "1000".
std::string incremented(std::string digits) {
    for (auto i = digits.size(); i-- > 0;) {
        if (digits[i] != '9') {
            ++digits[i];
            return digits;
        }
        digits[i] = '0';
    }
    return "1" + digits;
}

// Only JSON parse errors become the given ValueError; other exceptions pass through unchanged.
Json parsed(const std::string& text, std::string_view refusal) {
    try {
        return parse_json_text(text);
    } catch (const Json::parse_error&) {
        throw ValueError(std::string(refusal));
    }
}

// Text typed into a form, in the form the readers work on: every false value
// (none, false, 0, "") is empty, a number is its decimal text.
std::string typed_text(const Json& v) {
    return value::text_or_empty(v);
}

// The search resumes after the inserted text, so a replacement is never scanned again.
std::string replaced(std::string s, std::string_view from, std::string_view to) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

}  // namespace

// Searches the three entries; the kind in the message is cut to 40 characters.
const DocType& type_of(std::string_view kind) {
    for (const auto& t : TYPES)
        if (t.kind == kind) return t;
    throw ValueError("Neznámý druh dokladu „" + text::cut(kind, 40) + "“.");
}

Json supplier(Database& db) {
    std::string accounts = db.get_setting("bank_accounts", "[]");
    Json out = Json::object();
    // A stored empty text counts as "[]", so no bank accounts is no error.
    Json parsed_accounts =
        parsed(accounts.empty() ? "[]" : accounts,
               "Uložené bankovní účty nelze přečíst, nejsou zapsané jako platný JSON.");
    if (!parsed_accounts.is_array()) {
        log::warning("Uložené bankovní účty nejsou seznam, doklady je neuvedou.");
        parsed_accounts = Json::array();
    }
    // Takes shop_name as the fallback value when supplier_name gives none.
    out["company_name"] = db.get_setting("supplier_name", db.get_setting("shop_name"));
    for (std::string_view key : {"street", "zip", "city", "ico", "dic", "phone", "email", "web"})
        out[std::string(key)] = db.get_setting("supplier_" + std::string(key));
    out["registry_note"] = db.get_setting("registry_note");
    out["accounts"] = std::move(parsed_accounts);
    // The shop counts as a VAT payer only for the exact value "1".
    out["vat_payer"] = db.get_setting("vat_payer", "0") == "1";
    return out;
}

Json works(Database& db) {
    const std::string stored = db.get_setting("work_catalog");
    if (!stored.empty()) {
        Json catalogue =
            parsed(stored, "Uložený katalog prací nelze přečíst, není zapsaný jako platný JSON.");
        if (catalogue.is_array()) return catalogue;
        log::warning("Uložený katalog prací není seznam, platí vestavěný.");
    }
    Json out = Json::array();
    // Each default becomes the pair [name, unit], the same shape as a stored catalogue.
    for (const auto& w : DEFAULT_WORKS) out.push_back(Json::array({w.name, w.unit}));
    return out;
}

// Example: existing "F 2026/0147" and "F 2026/0009" give highest "147" and next "148". A stored
// doc_next_invoice of "F 2026/0200" wins, giving "F 2026/0200". A jump number of another year
// fails serial_of and is ignored.
std::string suggest_number(Database& db, std::string_view doc_type,
                           std::optional<std::chrono::year_month_day> day) {
    const DocType& type = type_of(doc_type);
    const int year = static_cast<int>((day ? *day : clock::today()).year());
    const std::string head = std::string(type.prefix) + " " + std::to_string(year) + "/";
    std::string highest = "0";
    for (const auto& number : db.numbers_like(head))
        if (auto serial = serial_of(number, head); serial && greater(*serial, highest))
            highest = std::move(*serial);
    std::string next = incremented(highest);
    const std::string jump = text::trim(db.get_setting("doc_next_" + std::string(type.kind)));
    if (auto serial = serial_of(jump, head); serial && greater(*serial, next)) next = *serial;
    // Pads only up to four digits, so "12345" stays as it is.
    if (next.size() < 4) next.insert(0, 4 - next.size(), '0');
    return head + next;
}

std::string status(const Json& doc, std::optional<std::chrono::year_month_day> today) {
    // A document that is not an object, or lacks a key, gives null for that field.
    auto get = [&](std::string_view key) -> Json {
        if (!doc.is_object()) return nullptr;
        const auto it = doc.find(key);
        return it == doc.end() ? Json(nullptr) : *it;
    };
    return status(get("doc_type"), get("cancelled"), get("paid_date"), get("due_date"), today);
}

std::string status(const Json& kind, const Json& cancelled, const Json& paid_date,
                   const Json& due, std::optional<std::chrono::year_month_day> today) {
    // The order decides: a cancelled paid invoice is "cancelled", a quote is never paid or
    // overdue, and a payment date wins over any due date.
    if (value::truthy(cancelled)) return "cancelled";
    if (kind == "quote") return "quote";
    if (value::truthy(paid_date)) return "paid";
    if (kind == "invoice" && value::truthy(due)) {
        // A truthy due date must be an ISO date text; anything else is refused rather than
        // ignored. A delivery note with a due date stays "unpaid".
        const auto date =
            due.is_string() ? clock::parse_iso_date(due.get<std::string>()) : std::nullopt;
        if (!date)
            throw ValueError("Datum splatnosti „" + text::cut(value::text_of(due), 40) +
                             "“ není platné.");
        if (*date < (today ? *today : clock::today())) return "overdue";
    }
    return "unpaid";
}

std::int64_t to_haler(const Json& value) {
    std::string t = typed_text(value);
    // "1 290,00 Kč" becomes "1290.00" and so 129000 haléř. No-break spaces are removed as well.
    t = replaced(replaced(replaced(std::move(t), " ", ""), "\u00A0", ""), "Kč", "");
    t = replaced(std::move(t), ",", ".");
    // Empty or unreadable text gives 0, not a refusal.
    if (t.empty()) return 0;
    const auto number = decimal::read(t);
    if (!number) return 0;
    const double haler = std::nearbyint(*number * 100.0);
    // Beyond 2^53 haléř (some 90 000 billion crowns) doubles stop counting
    // whole haléř; no shop's document comes near it.
    if (!std::isfinite(haler) || std::fabs(haler) > 9007199254740992.0)
        throw ValueError("Částka „" + text::cut(typed_text(value), 40) + "“ je příliš velká.");
    return static_cast<std::int64_t>(haler);
}

double to_qty(const Json& value) {
    // Unlike to_haler, this strips neither no-break spaces nor "Kč", so "3,5" reads as 3.5 while
    // "3 Kč" gives 0.0.
    std::string t = replaced(replaced(typed_text(value), " ", ""), ",", ".");
    if (t.empty()) return 0.0;
    const auto number = decimal::read(t);
    if (!number) return 0.0;
    // A reading that is not finite is refused instead of being passed on.
    if (!std::isfinite(*number))
        throw ValueError("Množství „" + text::cut(typed_text(value), 40) + "“ je příliš velké.");
    return *number;
}

}  // namespace temdix::documents
