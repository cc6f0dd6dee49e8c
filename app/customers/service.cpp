/*
 * Computes a vehicle's service deadlines: its STK date, one item for each kind in KINDS, and its
 * custom intervals. The JSON dues converts car, repairs, per-vehicle interval rows and default
 * rules into typed values, calls the typed dues, and maps each Deadline back to its source JSON
 * through pointer offsets into the converted vectors. A kind's rule comes from its own row when
 * that row sets an interval, and otherwise from the defaults. Its last service comes from the row,
 * or else from the newest repair whose text names the kind. reckon turns rule and last service
 * into texts, state and progress share.
 */
#include "app/customers/service.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "app/core/clock.hpp"
#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/core/text.hpp"
#include "app/core/values.hpp"

namespace temdix::service {
namespace {

using std::chrono::sys_days;
using std::chrono::year_month_day;

// STK progress runs over this window: 730 or more days before the date the share is 0, and on the
// date it is 1.
constexpr std::int64_t STK_WINDOW_DAYS = 730;
constexpr std::int64_t NEW_WINDOW_DAYS = 30;
// From 60 days on, _left_text counts in months rather than days.
constexpr std::int64_t MONTHS_FROM_DAYS = 60;
// A month counts as 30.4 days in _left_text: 91 days give 91/30.4 ≈ 2.99, which rounds to 3
// months.
constexpr double DAYS_PER_MONTH = 30.4;
constexpr double DAYS_PER_YEAR = 365.0;

// A whole number of a row value; rows hold integers or null, never text.
std::optional<std::int64_t> whole(double d) {
    // 2^63 is the first double past the largest int64.
    d = std::trunc(d);
    if (std::isfinite(d) && d < 9223372036854775808.0 && d >= -9223372036854775808.0)
        return static_cast<std::int64_t>(d);
    return std::nullopt;
}

year_month_day date_of(const std::string& s) {
    const auto d = clock::parse_iso_date(s);
    // A malformed stored date throws ValueError quoting the text, rather than producing a
    // deadline.
    if (!d) throw ValueError("„" + s + "“ není platné datum.");
    return *d;
}

std::int64_t days_between(year_month_day from, year_month_day to) {
    // Positive when to lies after from: from 2024-01-30 to 2024-02-01 is 2.
    return (sys_days(to) - sys_days(from)).count();
}

// Python-style rounding, an exact half going to the even neighbour.
std::int64_t round_half_even(double x) {
    const double lo = std::floor(x);
    const double diff = x - lo;
    auto r = static_cast<std::int64_t>(lo);
    // 2.5 rounds to 2 and 3.5 to 4, while 2.51 goes to 3.
    if (diff > 0.5 || (diff == 0.5 && r % 2 != 0)) ++r;
    return r;
}

const Json& field(const Json& row, std::string_view key) {
    // Non-objects and missing keys both give one static null, so the returned reference stays
    // valid.
    static const Json none;
    if (!row.is_object()) return none;
    const auto it = row.find(key);
    return it == row.end() ? none : *it;
}

// A stored "km" or "months" part: a whole decimal number, blanks around it
// and a sign allowed; empty is none. Anything else is unreadable.
struct Part {
    bool ok = true;
    Json value = nullptr;
};
Part read_part(std::string_view raw) {
    const std::string t = text::trim(raw);
    // A blank part is readable and means none: ok with a null value.
    if (t.empty()) return {};
    std::string_view digits(t);
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    std::int64_t n = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // A second sign ("+-5"), a bare sign, trailing text ("12km") or a value past int64 all make
    // the part unreadable.
    if (digits.empty() || digits.front() == '-' || ec != std::errc() ||
        ptr != digits.data() + digits.size())
        return {false, nullptr};
    // "-12" reads as -12 here, and stored_rule then rejects it as below zero.
    return {true, negative ? -n : n};
}

Json opt_json(const std::optional<std::int64_t>& v) {
    return v ? Json(*v) : Json();
}

Json factory_rule(const Kind& k) {
    return Json{{"every_km", opt_json(k.every_km)},
                {"every_months", opt_json(k.every_months)},
                {"mode", k.mode}};
}

Json stored_rule(const Kind& k, const std::string& raw) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t bar = raw.find('|', start);
        // Splits on '|': "15000|12|km" gives three parts and "15000" gives one. With npos, bar -
        // start still takes the rest of the text.
        parts.emplace_back(std::string_view(raw).substr(start, bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    // Missing parts become empty views, so "15000" reads as 15000 km, no months, and the kind's
    // own mode.
    parts.resize(std::max<std::size_t>(parts.size(), 3));
    const Part km = read_part(parts[0]);
    const Part months = read_part(parts[1]);
    // A number no vehicle's own interval could hold is as unreadable as a word.
    const auto within = [](const Part& p, std::int64_t max) {
        return p.ok && (p.value.is_null() || (p.value >= 0 && p.value <= max));
    };
    // If either number is unreadable or out of range, the whole stored rule, mode included, gives
    // way to the factory rule: "abc|12|km" yields the factory values.
    if (!within(km, value::MAX_KM) || !within(months, value::MAX_MONTHS)) return factory_rule(k);
    return Json{{"every_km", km.value},
                {"every_months", months.value},
                {"mode", parts[2].empty() ? k.mode : parts[2]}};
}

std::string months_rule(std::int64_t emo) {
    const auto n = [](std::int64_t v) { return std::to_string(v); };
    // Whole years are written as years: 24 gives "každé 2 roky" and 60 gives "každých 5 let",
    // while 18 stays "každých 18 měsíců".
    if (emo % 12 == 0) {
        const std::int64_t y = emo / 12;
        if (y == 1) return "každý rok";
        if (y >= 2 && y <= 4) return "každé " + n(y) + " roky";
        return "každých " + n(y) + " let";
    }
    if (emo == 1) return "každý měsíc";
    if (emo >= 2 && emo <= 4) return "každé " + n(emo) + " měsíce";
    return "každých " + n(emo) + " měsíců";
}

std::string_view day_key(const Repair& r) {
    // A repair without a day sorts as the empty string, which puts it after every dated repair
    // when the newest come first.
    return r.day ? std::string_view(*r.day) : std::string_view();
}

// The repairs newest first; repairs of one day keep the order they came in.
std::vector<const Repair*> newest_first(std::span<const Repair> repairs) {
    std::vector<const Repair*> order;
    order.reserve(repairs.size());
    for (const Repair& r : repairs) order.push_back(&r);
    // ISO dates compare correctly as text, so the greater string is the newer day.
    const auto newer = [](const Repair* a, const Repair* b) { return day_key(*a) > day_key(*b); };
    // The vehicle list hands them in this order already.
    if (!std::is_sorted(order.begin(), order.end(), newer))
        std::stable_sort(order.begin(), order.end(), newer);
    return order;
}

const Repair* newest_of_kind(std::size_t kind, const std::vector<const Repair*>& newest) {
    for (const Repair* r : newest)
        if (r->kinds & (1u << kind)) return r;
    return nullptr;
}

const Interval* first_of_kind(std::span<const Interval> rows, std::string_view kind) {
    // Only the first row of a kind counts; later rows of that kind are passed over.
    for (const Interval& o : rows)
        if (o.kind == kind) return &o;
    return nullptr;
}

std::string_view name_of(std::string_view key) {
    for (const Kind& k : KINDS)
        if (k.key == key) return k.name;
    throw std::logic_error("not one of the service kinds");
}

std::size_t index_of(const Kind& kind) {
    // Matches by address, so kind must be an element of KINDS itself, not a copy of one.
    for (std::size_t i = 0; i < KINDS.size(); ++i)
        if (&KINDS[i] == &kind) return i;
    throw std::logic_error("not one of the service kinds");
}

constexpr bool lower_ascii(std::string_view stem) {
    return std::all_of(stem.begin(), stem.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}
constexpr bool stems_are_lower_ascii() {
    for (const Kind& k : KINDS)
        if (!std::all_of(k.words.begin(), k.words.end(), lower_ascii) ||
            !std::all_of(k.need.begin(), k.need.end(), lower_ascii))
            return false;
    return true;
}
// Checked at compile time: a stem with an upper-case or non-ASCII letter fails the build.
static_assert(stems_are_lower_ascii(), "kinds_named reads a repair's text for such stems only");

bool names(const Kind& kind, std::string_view hay) {
    const auto has = [&](std::string_view stem) { return hay.find(stem) != std::string::npos; };
    // A kind matches when any of its words and every one of its need stems occur, and an empty
    // need list always passes. Matching is by substring, so a stem also matches inside longer
    // words.
    return std::any_of(kind.words.begin(), kind.words.end(), has) &&
           std::all_of(kind.need.begin(), kind.need.end(), has);
}

StkDue stk_due(const Vehicle& car, std::span<const Interval> rows, year_month_day today) {
    StkDue out;
    // Without a stored STK date, days stays unset, so stk_item writes null days, pct 0 and an
    // empty stk_until.
    if (!car.stk_until) {
        out.when = "neznámá";
        out.left = "doplňte datum";
        out.state = "unknown";
        return out;
    }
    const year_month_day date = date_of(*car.stk_until);
    const std::int64_t days = days_between(today, date);
    // A "stk" row with a nonzero warn_days replaces StkDue's own warning window.
    if (const Interval* row = first_of_kind(rows, "stk"); row && row->warn_days.nonzero())
        out.warn_days = *row->warn_days.n;
    out.days = days;
    out.when = "do " + _cz(date);
    out.left = _left_text(days);
    // With warn_days 30: 20 days gives "soon", 0 gives "soon" and -1 gives "over".
    out.state = days < 0 ? "over" : days <= out.warn_days ? "soon" : "ok";
    out.pct = std::clamp(1.0 - static_cast<double>(days) / STK_WINDOW_DAYS, 0.0, 1.0);
    return out;
}

// The texts, state and share of one item, from its rule and last service.
// (The rule's own text is rule_text's.)
void reckon(Deadline& d, const Whole& km_now, year_month_day today) {
    // A rule without a mode counts as "both", where the time limit and the mileage limit may each
    // set the deadline.
    d.mode = d.rule.mode ? *d.rule.mode : "both";
    const std::string& mode = d.mode;
    const Whole& ekm = d.rule.every_km;
    const Whole& emo = d.rule.every_months;

    const bool has_day = d.last_day.has_value();
    // Neither a last day nor a last mileage: there is nothing to count from.
    if (!has_day && !d.last_km.set) {
        d.when = "neznámé";
        d.left = "zadejte poslední výměnu";
        d.state = "unknown";
        d.pct = 0;
        return;
    }

    std::optional<std::int64_t> days_left, km_left;
    double fr_t = 0.0, fr_k = 0.0;
    std::optional<std::string> date_text, km_text;
    const std::optional<year_month_day> last =
        has_day ? std::optional(date_of(*d.last_day)) : std::nullopt;

    // A limit whose deadline lies beyond the calendar or past any number is
    // one the vehicle never reaches: it sets no deadline.
    const auto due_day =
        mode != "km" && emo.nonzero() && last ? add_months(*last, *emo.n) : std::nullopt;
    if (due_day) {
        const year_month_day due = *due_day;
        days_left = days_between(today, due);
        // span is at least 1 day, so the share never divides by zero.
        const std::int64_t span = std::max<std::int64_t>(1, days_between(*last, due));
        // Last 2024-01-01 with 12 months, today 2024-07-01: due 2025-01-01, span 366, 184 days
        // left, share 1 - 184/366 ≈ 0.50.
        fr_t = 1.0 - static_cast<double>(*days_left) / static_cast<double>(span);
        date_text = "do " + std::to_string(static_cast<unsigned>(due.month())) + ". " +
                    std::to_string(static_cast<int>(due.year()));
    }
    std::int64_t due_km = 0;
    // The mileage limit is dropped when last_km + every_km would overflow int64, just as the time
    // limit is when its month lies past the calendar.
    if (mode != "months" && ekm.nonzero() && d.last_km.n &&
        !__builtin_add_overflow(*d.last_km.n, *ekm.n, &due_km)) {
        km_text = "při " + _num(due_km) + " km";
        std::int64_t left_km = 0;
        if (km_now.n && !__builtin_sub_overflow(due_km, *km_now.n, &left_km)) {
            km_left = left_km;
            // The share already driven: every 15000 km with 3000 left gives 0.8.
            fr_k = 1.0 - static_cast<double>(left_km) / static_cast<double>(*ekm.n);
        }
    }

    const bool over = (days_left && *days_left < 0) || (km_left && *km_left < 0);
    // Either limit being close makes the item soon, and being over wins over being soon.
    const bool soon = (days_left && *days_left <= SOON_DAYS) || (km_left && *km_left <= SOON_KM);

    d.left.clear();
    // Shows the relatively closer limit: km left as a share of the km interval against days left
    // as a share of a year. 1500 of 15000 km (0.1) against 100 days (≈0.27) shows the km.
    if (km_left &&
        (!days_left ||
         static_cast<double>(*km_left) / static_cast<double>(std::max<std::int64_t>(*ekm.n, 1)) <=
             static_cast<double>(*days_left) / DAYS_PER_YEAR))
        d.left = *km_left < 0 ? "přejeto" : "zbývá " + _num(*km_left) + " km";
    else if (days_left)
        d.left = _left_text(*days_left);

    // Within 30 days of the last service, the left text becomes a "just done" note; state and
    // share stay as computed.
    if (last && days_between(*last, today) < NEW_WINDOW_DAYS)
        d.left = d.kind == "custom" ? "nově hotovo" : "nově vyměněno";

    // The mileage target is preferred for when, then the month target, and otherwise a dash.
    d.when = km_text ? *km_text : date_text ? *date_text : "–";
    d.state = over ? "over" : soon ? "soon" : "ok";
    // The share is the larger of time progress and km progress, clamped to 0..1.
    d.pct = std::clamp(std::max(fr_t, fr_k), 0.0, 1.0);
}

// ---- records in and out ----

Repair repair_of(const Json& r) {
    // A Repair keeps day, km and the bitmask of kinds that its title and parts name.
    return {text_of(field(r, "day")), whole_of(field(r, "km")),
            kinds_named(value::text_or_empty(field(r, "title")),
                        value::text_or_empty(field(r, "parts")))};
}

std::vector<Repair> repairs_of(const Json& repairs) {
    std::vector<Repair> out;
    // A non-array gives no repairs. Otherwise the output's indices match the JSON array's, and the
    // JSON dues relies on that.
    if (repairs.is_array())
        for (const Json& r : repairs) out.push_back(repair_of(r));
    return out;
}

Interval interval_of(const Json& o) {
    const Json& kind = field(o, "kind");
    // A non-string kind becomes "", which matches no service kind and not "custom" either.
    return {kind.is_string() ? kind.get<std::string>() : std::string(),
            text_of(field(o, "mode")),
            whole_of(field(o, "every_km")),
            whole_of(field(o, "every_months")),
            text_of(field(o, "last_day")),
            whole_of(field(o, "last_km")),
            whole_of(field(o, "warn_days"))};
}

Rule rule_of(const Json& rule) {
    return {whole_of(field(rule, "every_km")), whole_of(field(rule, "every_months")),
            text_of(field(rule, "mode"))};
}

// days, pct and stk_until are filled only when a date was known; otherwise they are null, 0 and
// "".
Json stk_item(const StkDue& i, const Json& stk_until) {
    Json item{{"kind", "stk"}, {"name", "STK"}};
    item["when"] = i.when;
    item["left"] = i.left;
    item["days"] = i.days ? Json(*i.days) : Json();
    item["state"] = i.state;
    item["pct"] = i.days ? Json(i.pct) : Json(0);
    item["rule"] = "podle data STK";
    item["own"] = false;
    item["warn_days"] = i.warn_days;
    item["stk_until"] = i.days ? stk_until : Json("");
    return item;
}

// The computed item; the rule's numbers and the last mileage as stored.
Json deadline_item(const Deadline& d, std::string_view name, const Json& every_km,
                   const Json& every_months, const Json& last_km) {
    Json item{{"kind", d.kind},
              {"name", name},
              {"rule", rule_text(d)},
              {"own", d.own},
              {"mode", d.mode},
              {"every_km", every_km},
              {"every_months", every_months},
              {"last_day", d.last_day ? *d.last_day : std::string()},
              {"last_km", last_km}};
    item["when"] = d.when;
    item["left"] = d.left;
    item["state"] = d.state;
    // An unknown item reports pct 0 whatever reckon left there.
    item["pct"] = d.state == "unknown" ? Json(0) : Json(d.pct);
    return item;
}

}  // namespace

Whole whole_of(const Json& v) {
    // Null gives an unset Whole; a non-numeric value is set but has no number. A float is
    // truncated (12.9 gives 12), and one outside int64 has no number.
    if (v.is_null()) return {};
    if (v.is_number_integer()) return {true, v.get<std::int64_t>()};
    if (v.is_number_float()) return {true, whole(v.get<double>())};
    return {true, std::nullopt};
}

Whole whole_of(const Row& row, int column) {
    return whole_of(row.value(column));
}

Text text_of(const Json& v) {
    if (v.is_null()) return std::nullopt;
    // A non-text value gives an empty string, while null or an empty text gives none.
    if (!v.is_string()) return std::string();
    const auto& s = v.get_ref<const std::string&>();
    return s.empty() ? Text() : Text(s);
}

Text text_of(const Row& row, int column) {
    if (row.is_null(column)) return std::nullopt;
    if (!row.is_text(column)) return std::string();
    const std::string_view s = row.text(column);
    return s.empty() ? Text() : Text(std::string(s));
}

std::string rule_text(const Deadline& d) {
    const Whole& ekm = d.rule.every_km;
    const Whole& emo = d.rule.every_months;
    std::string out;
    // Limits are joined with " nebo ": "každých 15 000 km nebo každý rok".
    const auto part = [&](const std::string& p) { out += (out.empty() ? "" : " nebo ") + p; };
    if (d.mode != "months" && ekm.nonzero()) part("každých " + _num(*ekm.n) + " km");
    if (d.mode != "km" && emo.nonzero()) part(months_rule(*emo.n));
    // When neither limit is nonzero for the mode, the rule reads "bez intervalu".
    if (out.empty()) out = "bez intervalu";
    if (d.own) out += ", nastaveno pro toto auto";
    return out;
}

unsigned kinds_named(std::string_view title, std::string_view parts) {
    // The stems are lower-case ASCII, and only ASCII bytes can take part in
    // an ASCII match, so the text need not be lower-cased whole: its ASCII
    // letters in lower case and a byte no stem holds for everything else find
    // the stems Unicode lower-casing finds. Outside ASCII only two characters
    // lower to an ASCII letter: U+0130 (to "i" and a combining dot) and the
    // Kelvin sign U+212A (to "k"). A byte that is not UTF-8 is no letter.
    constexpr char OTHER = '\x80';
    std::string hay;
    hay.reserve(title.size() + 1 + parts.size());
    // Title and parts are searched as one text with a space between them, so a stem cannot run
    // from one field into the other.
    for (const std::string_view part : {title, std::string_view(" "), parts}) {
        for (std::size_t i = 0; i < part.size(); ++i) {
            const char c = part[i];
            if (static_cast<unsigned char>(c) < 0x80) {
                hay += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            } else if (part.substr(i, 2) == "\xC4\xB0") {
                hay += 'i';
                hay += OTHER;
                ++i;
            } else if (part.substr(i, 3) == "\xE2\x84\xAA") {
                hay += 'k';
                i += 2;
            } else {
                // Each other non-ASCII byte becomes one OTHER byte, which breaks any stem that
                // runs across it.
                hay += OTHER;
            }
        }
    }
    unsigned bits = 0;
    for (std::size_t i = 0; i < KINDS.size(); ++i)
        if (names(KINDS[i], hay)) bits |= 1u << i;
    return bits;
}

Rules rules_of(const Json& defs) {
    Rules out;
    // A kind missing from defs gets a rule of unset values, through field's null.
    for (std::size_t i = 0; i < KINDS.size(); ++i) out[i] = rule_of(field(defs, KINDS[i].key));
    return out;
}

Dues dues(const Vehicle& car, std::span<const Repair> repairs, std::span<const Interval> rows,
          const Rules& defs, year_month_day today, std::size_t deadlines) {
    Dues out;
    out.stk = stk_due(car, rows, today);
    // The newest-first order is built only when some kind has no last service of its own.
    std::optional<std::vector<const Repair*>> history;
    for (std::size_t i = 0; i < KINDS.size(); ++i) {
        // deadlines caps the item count; once it is reached, the remaining kinds and custom rows
        // are skipped.
        if (out.deadlines.size() >= deadlines) return out;
        Deadline d;
        d.kind = KINDS[i].key;
        d.row = first_of_kind(rows, d.kind);
        const Interval* o = d.row;
        // The row counts as own only when it sets an interval; a row holding only a last service
        // still uses the default rule.
        d.own = o && (o->every_km.set || o->every_months.set);
        d.rule = d.own ? Rule{o->every_km, o->every_months, o->mode} : defs[i];
        // A stored last day or a nonzero last km on the row wins over the repair history.
        if (o && (o->last_day || o->last_km.nonzero())) {
            d.last_day = o->last_day;
            d.last_km = o->last_km;
        } else {
            if (!history) history = newest_first(repairs);
            if ((d.repair = newest_of_kind(i, *history))) {
                d.last_day = d.repair->day;
                d.last_km = d.repair->km;
            }
        }
        reckon(d, car.km, today);
        out.deadlines.push_back(std::move(d));
    }
    for (const Interval& o : rows) {
        if (out.deadlines.size() >= deadlines) return out;
        // Custom rows follow the kinds in row order, each with its own rule and last service.
        if (o.kind != "custom") continue;
        Deadline d;
        d.kind = "custom";
        d.row = &o;
        d.own = true;
        d.rule = {o.every_km, o.every_months, o.mode};
        d.last_day = o.last_day;
        d.last_km = o.last_km;
        reckon(d, car.km, today);
        out.deadlines.push_back(std::move(d));
    }
    return out;
}

Json defaults(const SettingReader& get_setting) {
    Json out = Json::object();
    for (const Kind& k : KINDS) {
        const std::string raw = get_setting("interval_" + std::string(k.key), "");
        // An empty setting uses the factory rule; otherwise stored_rule parses it and falls back
        // to the factory rule when it cannot read it.
        out[std::string(k.key)] = raw.empty() ? factory_rule(k) : stored_rule(k, raw);
    }
    return out;
}

Json defaults(Database& db) {
    return defaults([&db](std::string_view key, std::string_view fallback) {
        return db.get_setting(key, fallback);
    });
}

std::optional<year_month_day> add_months(year_month_day d, std::int64_t months) {
    std::int64_t m = 0;
    if (__builtin_add_overflow(static_cast<std::int64_t>(static_cast<unsigned>(d.month())) - 1,
                               months, &m))
        return std::nullopt;
    // Floor division, so negative counts step back across year ends.
    std::int64_t years = m / 12;
    // January is month index 0, so January minus one month gives m = -1, years -1 and rem 11:
    // December of the year before.
    std::int64_t rem = m % 12;
    if (rem < 0) {
        rem += 12;
        --years;
    }
    const std::int64_t year = static_cast<int>(d.year()) + years;  // |years| < 2^60
    if (year < static_cast<int>(std::chrono::year::min()) ||
        year > static_cast<int>(std::chrono::year::max()))
        return std::nullopt;
    const std::chrono::year y{static_cast<int>(year)};
    const std::chrono::month mon{static_cast<unsigned>(rem + 1)};
    const std::chrono::day last = (y / mon / std::chrono::last).day();
    // The day is clamped to the target month's length: 31 January 2024 plus one month gives 29
    // February.
    return y / mon / std::min(d.day(), last);
}


LastService _last_from_repairs(const Kind& kind, const Json& repairs) {
    const std::vector<Repair> rs = repairs_of(repairs);
    const Repair* r = newest_of_kind(index_of(kind), newest_first(rs));
    if (!r) return {};
    // rs was built one-to-one from repairs, so the pointer's offset is the JSON index, and day and
    // km come back as stored.
    const Json& row = repairs[static_cast<std::size_t>(r - rs.data())];
    return {field(row, "day"), field(row, "km")};
}

std::string _cz(year_month_day d) {
    // Day and month have no leading zeros: 2024-03-05 gives "5. 3. 2024".
    return std::to_string(static_cast<unsigned>(d.day())) + ". " +
           std::to_string(static_cast<unsigned>(d.month())) + ". " +
           std::to_string(static_cast<int>(d.year()));
}

std::string _num(std::int64_t n) {
    const bool negative = n < 0;
    // Through unsigned, so the smallest int64 has a magnitude too.
    std::uint64_t mag =
        negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    const std::string digits = std::to_string(mag);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A space goes before every third digit from the right: 1234567 gives "1 234 567".
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
        out += digits[i];
    }
    return negative ? "-" + out : out;
}

std::string_view _plural(std::int64_t n, std::string_view one, std::string_view few,
                         std::string_view many) {
    // Czech forms: 1, then 2 to 4, then everything else, including 0, 5 and up, and 22.
    if (n == 1) return one;
    if (n >= 2 && n <= 4) return few;
    return many;
}

std::string _left_text(std::int64_t days) {
    if (days < 0) return "prošlé";
    if (days == 0) return "dnes";
    // Under 60 days the text counts days ("za 45 dní"); 75 days gives 75/30.4 ≈ 2.47, which rounds
    // to "za 2 měsíce".
    if (days < MONTHS_FROM_DAYS)
        return "za " + std::to_string(days) + " " + std::string(_plural(days, "den", "dny", "dní"));
    const std::int64_t months = round_half_even(static_cast<double>(days) / DAYS_PER_MONTH);
    return "za " + std::to_string(months) + " " +
           std::string(_plural(months, "měsíc", "měsíce", "měsíců"));
}


Json _compute(std::string_view kind, std::string_view name, const Json& rule, const Json& last_day,
              const Json& last_km, const Json& km_now, year_month_day today, bool own) {
    Deadline d;
    d.kind = kind;
    d.own = own;
    d.rule = rule_of(rule);
    d.last_day = text_of(last_day);
    d.last_km = whole_of(last_km);
    reckon(d, whole_of(km_now), today);
    // The item repeats the rule's numbers and the last km as JSON given, not the parsed values.
    return deadline_item(d, name, field(rule, "every_km"), field(rule, "every_months"), last_km);
}

Json dues(const Json& car, const Json& repairs, const Json& overrides, const Json& defs,
          std::optional<year_month_day> today, std::size_t items) {
    Json out = Json::array();
    // items counts the STK item too, so 0 gives an empty list and 1 gives STK alone.
    if (items == 0) return out;
    const std::vector<Repair> rs = repairs_of(repairs);
    std::vector<Interval> os;
    if (overrides.is_array())
        for (const Json& o : overrides) os.push_back(interval_of(o));
    const Vehicle vehicle{text_of(field(car, "stk_until")), whole_of(field(car, "km"))};
    const Dues d =
        dues(vehicle, rs, os, rules_of(defs), today ? *today : clock::today(), items - 1);

    out.push_back(stk_item(d.stk, field(car, "stk_until")));
    static const Json none;
    for (const Deadline& x : d.deadlines) {
        const Json* row =
            x.row ? &overrides[static_cast<std::size_t>(x.row - os.data())] : nullptr;
        // last_km is repeated from wherever the last service came from: the repair's km, the row's
        // last_km, or null.
        const Json& last_km = x.repair
                                  ? field(repairs[static_cast<std::size_t>(x.repair - rs.data())], "km")
                              : row && x.last_km.set ? field(*row, "last_km")
                                                     : none;
        if (x.kind != "custom") {
            // Own kinds repeat the row's numbers, and the others repeat defs' entry for the kind.
            const Json& rule = x.own ? *row : field(defs, x.kind);
            out.push_back(deadline_item(x, name_of(x.kind),
                                        field(rule, "every_km"), field(rule, "every_months"),
                                        last_km));
            continue;
        }
        // A custom row also gives its name and id; an empty or missing name shows "Vlastní
        // termín".
        const std::string name = value::text_or_empty(field(*row, "name"));
        Json item = deadline_item(x, name.empty() ? "Vlastní termín" : name,
                                  field(*row, "every_km"), field(*row, "every_months"), last_km);
        item["id"] = field(*row, "id");
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace temdix::service
