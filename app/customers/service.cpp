#include "app/customers/service.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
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

constexpr std::int64_t STK_WINDOW_DAYS = 730;
constexpr std::int64_t NEW_WINDOW_DAYS = 30;
constexpr std::int64_t MONTHS_FROM_DAYS = 60;
constexpr double DAYS_PER_MONTH = 30.4;
constexpr double DAYS_PER_YEAR = 365.0;

// A whole number of a row value; rows hold integers or null, never text.
std::optional<std::int64_t> whole(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        // 2^63 is the first double past the largest int64.
        const double d = std::trunc(v.get<double>());
        if (std::isfinite(d) && d < 9223372036854775808.0 && d >= -9223372036854775808.0)
            return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

bool nonzero(const Json& v) {
    const auto n = whole(v);
    return n && *n != 0;
}

bool empty_text(const Json& v) {
    return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
}

std::string text(const Json& v) {
    return v.is_string() ? v.get<std::string>() : std::string();
}

year_month_day date_of(const Json& v) {
    const std::string s = text(v);
    const auto d = clock::parse_iso_date(s);
    if (!d) throw ValueError("„" + s + "“ není platné datum.");
    return *d;
}

std::int64_t days_between(year_month_day from, year_month_day to) {
    return (sys_days(to) - sys_days(from)).count();
}

// Python-style rounding, an exact half going to the even neighbour.
std::int64_t round_half_even(double x) {
    const double lo = std::floor(x);
    const double diff = x - lo;
    auto r = static_cast<std::int64_t>(lo);
    if (diff > 0.5 || (diff == 0.5 && r % 2 != 0)) ++r;
    return r;
}

const Json* first_of_kind(const Json& overrides, std::string_view kind) {
    if (!overrides.is_array()) return nullptr;
    for (const Json& o : overrides)
        if (o.is_object() && o.value("kind", Json()).is_string() &&
            o["kind"].get_ref<const std::string&>() == kind)
            return &o;
    return nullptr;
}

Json field(const Json& row, std::string_view key) {
    if (!row.is_object()) return nullptr;
    const auto it = row.find(key);
    return it == row.end() ? Json() : *it;
}

// A stored "km" or "months" part: a whole decimal number, blanks around it
// and a sign allowed; empty is none. Anything else is unreadable.
struct Part {
    bool ok = true;
    Json value = nullptr;
};
Part read_part(std::string_view raw) {
    const std::string t = text::trim(raw);
    if (t.empty()) return {};
    std::string_view digits(t);
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    std::int64_t n = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || digits.front() == '-' || ec != std::errc() ||
        ptr != digits.data() + digits.size())
        return {false, nullptr};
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
        parts.emplace_back(std::string_view(raw).substr(start, bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    parts.resize(std::max<std::size_t>(parts.size(), 3));
    const Part km = read_part(parts[0]);
    const Part months = read_part(parts[1]);
    // A number no vehicle's own interval could hold is as unreadable as a word.
    const auto within = [](const Part& p, std::int64_t max) {
        return p.ok && (p.value.is_null() || (p.value >= 0 && p.value <= max));
    };
    if (!within(km, value::MAX_KM) || !within(months, value::MAX_MONTHS)) return factory_rule(k);
    return Json{{"every_km", km.value},
                {"every_months", months.value},
                {"mode", parts[2].empty() ? k.mode : parts[2]}};
}

std::string months_rule(std::int64_t emo) {
    const auto n = [](std::int64_t v) { return std::to_string(v); };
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

Json stk_item(const Json& car, const Json& overrides, year_month_day today) {
    const Json until = field(car, "stk_until");
    Json item{{"kind", "stk"}, {"name", "STK"}};
    if (empty_text(until)) {
        item["when"] = "neznámá";
        item["left"] = "doplňte datum";
        item["days"] = nullptr;
        item["state"] = "unknown";
        item["pct"] = 0;
        item["rule"] = "podle data STK";
        item["own"] = false;
        item["warn_days"] = STK_WARN_DAYS;
        item["stk_until"] = "";
        return item;
    }
    const year_month_day date = date_of(until);
    const std::int64_t days = days_between(today, date);
    std::int64_t warn = STK_WARN_DAYS;
    if (const Json* row = first_of_kind(overrides, "stk"))
        if (const auto w = whole(field(*row, "warn_days")); w && *w != 0) warn = *w;
    item["when"] = "do " + _cz(date);
    item["left"] = _left_text(days);
    item["days"] = days;
    item["state"] = days < 0 ? "over" : days <= warn ? "soon" : "ok";
    item["pct"] = std::clamp(1.0 - static_cast<double>(days) / STK_WINDOW_DAYS, 0.0, 1.0);
    item["rule"] = "podle data STK";
    item["own"] = false;
    item["warn_days"] = warn;
    item["stk_until"] = until;
    return item;
}

}  // namespace

Json defaults(const SettingReader& get_setting) {
    Json out = Json::object();
    for (const Kind& k : KINDS) {
        const std::string raw = get_setting("interval_" + std::string(k.key), "");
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
    return y / mon / std::min(d.day(), last);
}

LastService _last_from_repairs(const Kind& kind, const Json& repairs) {
    if (!repairs.is_array()) return {};
    std::vector<const Json*> order;
    order.reserve(repairs.size());
    for (const Json& r : repairs) order.push_back(&r);
    // Stable: repairs of one day keep the order the caller gave them.
    std::stable_sort(order.begin(), order.end(), [](const Json* a, const Json* b) {
        return text(field(*a, "day")) > text(field(*b, "day"));
    });
    for (const Json* r : order) {
        const std::string hay = text::lower(value::text_or_empty(field(*r, "title")) + " " +
                                            value::text_or_empty(field(*r, "parts")));
        const auto has = [&](std::string_view stem) { return hay.find(stem) != std::string::npos; };
        if (std::any_of(kind.words.begin(), kind.words.end(), has) &&
            std::all_of(kind.need.begin(), kind.need.end(), has))
            return {field(*r, "day"), field(*r, "km")};
    }
    return {};
}

std::string _cz(year_month_day d) {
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
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
        out += digits[i];
    }
    return negative ? "-" + out : out;
}

std::string_view _plural(std::int64_t n, std::string_view one, std::string_view few,
                         std::string_view many) {
    if (n == 1) return one;
    if (n >= 2 && n <= 4) return few;
    return many;
}

std::string _left_text(std::int64_t days) {
    if (days < 0) return "prošlé";
    if (days == 0) return "dnes";
    if (days < MONTHS_FROM_DAYS)
        return "za " + std::to_string(days) + " " + std::string(_plural(days, "den", "dny", "dní"));
    const std::int64_t months = round_half_even(static_cast<double>(days) / DAYS_PER_MONTH);
    return "za " + std::to_string(months) + " " +
           std::string(_plural(months, "měsíc", "měsíce", "měsíců"));
}

Json _compute(std::string_view kind, std::string_view name, const Json& rule, const Json& last_day,
              const Json& last_km, const Json& km_now, year_month_day today, bool own) {
    const Json mode_value = field(rule, "mode");
    const std::string mode = empty_text(mode_value) ? "both" : text(mode_value);
    const Json ekm = field(rule, "every_km");
    const Json emo = field(rule, "every_months");

    std::vector<std::string> parts;
    if (mode != "months" && nonzero(ekm)) parts.push_back("každých " + _num(*whole(ekm)) + " km");
    if (mode != "km" && nonzero(emo)) parts.push_back(months_rule(*whole(emo)));
    std::string rule_text;
    for (const auto& p : parts) rule_text += (rule_text.empty() ? "" : " nebo ") + p;
    if (rule_text.empty()) rule_text = "bez intervalu";
    if (own) rule_text += ", nastaveno pro toto auto";

    const bool has_day = !empty_text(last_day);
    Json item{{"kind", kind},        {"name", name},
              {"rule", rule_text},   {"own", own},
              {"mode", mode},        {"every_km", ekm},
              {"every_months", emo}, {"last_day", has_day ? text(last_day) : ""},
              {"last_km", last_km}};
    if (!has_day && last_km.is_null()) {
        item["when"] = "neznámé";
        item["left"] = "zadejte poslední výměnu";
        item["state"] = "unknown";
        item["pct"] = 0;
        return item;
    }

    std::optional<std::int64_t> days_left, km_left;
    double fr_t = 0.0, fr_k = 0.0;
    std::optional<std::string> date_text, km_text;

    // A limit whose deadline lies beyond the calendar or past any number is
    // one the vehicle never reaches: it sets no deadline.
    const auto due_day = mode != "km" && nonzero(emo) && has_day
                             ? add_months(date_of(last_day), *whole(emo))
                             : std::nullopt;
    if (due_day) {
        const year_month_day last = date_of(last_day), due = *due_day;
        days_left = days_between(today, due);
        const std::int64_t span = std::max<std::int64_t>(1, days_between(last, due));
        fr_t = 1.0 - static_cast<double>(*days_left) / static_cast<double>(span);
        date_text = "do " + std::to_string(static_cast<unsigned>(due.month())) + ". " +
                    std::to_string(static_cast<int>(due.year()));
    }
    const auto last_km_n = whole(last_km);
    std::int64_t due_km = 0;
    if (mode != "months" && nonzero(ekm) && last_km_n &&
        !__builtin_add_overflow(*last_km_n, *whole(ekm), &due_km)) {
        const std::int64_t every = *whole(ekm);
        km_text = "při " + _num(due_km) + " km";
        std::int64_t left_km = 0;
        if (const auto now = whole(km_now); now && !__builtin_sub_overflow(due_km, *now, &left_km)) {
            km_left = left_km;
            fr_k = 1.0 - static_cast<double>(left_km) / static_cast<double>(every);
        }
    }

    const bool over = (days_left && *days_left < 0) || (km_left && *km_left < 0);
    const bool soon = (days_left && *days_left <= SOON_DAYS) || (km_left && *km_left <= SOON_KM);

    std::string left;
    if (km_left &&
        (!days_left || static_cast<double>(*km_left) /
                               static_cast<double>(std::max<std::int64_t>(*whole(ekm), 1)) <=
                           static_cast<double>(*days_left) / DAYS_PER_YEAR))
        left = *km_left < 0 ? "přejeto" : "zbývá " + _num(*km_left) + " km";
    else if (days_left)
        left = _left_text(*days_left);

    if (has_day && days_between(date_of(last_day), today) < NEW_WINDOW_DAYS)
        left = kind == "custom" ? "nově hotovo" : "nově vyměněno";

    item["when"] = km_text ? *km_text : date_text ? *date_text : "–";
    item["left"] = left;
    item["state"] = over ? "over" : soon ? "soon" : "ok";
    item["pct"] = std::clamp(std::max(fr_t, fr_k), 0.0, 1.0);
    return item;
}

Json dues(const Json& car, const Json& repairs, const Json& overrides, const Json& defs,
          std::optional<year_month_day> today) {
    const year_month_day ref = today ? *today : clock::today();
    Json out = Json::array();
    out.push_back(stk_item(car, overrides, ref));
    const Json km_now = field(car, "km");

    for (const Kind& k : KINDS) {
        const Json* o = first_of_kind(overrides, k.key);
        const bool own =
            o && (!field(*o, "every_km").is_null() || !field(*o, "every_months").is_null());
        const Json rule = own ? Json{{"every_km", field(*o, "every_km")},
                                     {"every_months", field(*o, "every_months")},
                                     {"mode", field(*o, "mode")}}
                              : field(defs, k.key);
        LastService last;
        if (o && (!empty_text(field(*o, "last_day")) || nonzero(field(*o, "last_km"))))
            last = {field(*o, "last_day"), field(*o, "last_km")};
        else
            last = _last_from_repairs(k, repairs);
        out.push_back(_compute(k.key, k.name, rule, last.day, last.km, km_now, ref, own));
    }

    if (overrides.is_array()) {
        for (const Json& o : overrides) {
            if (text(field(o, "kind")) != "custom") continue;
            const std::string name = value::text_or_empty(field(o, "name"));
            const Json rule{{"every_km", field(o, "every_km")},
                            {"every_months", field(o, "every_months")},
                            {"mode", field(o, "mode")}};
            Json item = _compute("custom", name.empty() ? "Vlastní termín" : name, rule,
                                 field(o, "last_day"), field(o, "last_km"), km_now, ref, true);
            item["id"] = field(o, "id");
            out.push_back(std::move(item));
        }
    }
    return out;
}

}  // namespace temdix::service
