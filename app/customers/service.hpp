#pragma once
// Service deadlines of one vehicle: the inspection (STK), oil, timing belt,
// brake fluid and the vehicle's own items. Plain logic over rows the caller
// hands in: nothing here reads the store, so the vehicle list can compute every
// vehicle from two bulk reads. The rules work on plain values (Vehicle, Repair,
// Interval); the record forms below read records into them and write the
// results back as records, so both kinds of caller get the same deadlines.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.hpp"

namespace temdix {
class Database;
class Row;
}

namespace temdix::service {

// One built-in service kind. A repair belongs to it when its lower-cased title
// and parts text contain one of `words` and every one of `need`.
struct Kind {
    std::string_view key;
    std::string_view name;
    std::span<const std::string_view> words;
    std::span<const std::string_view> need;
    // Factory interval, used until the shop stores its own.
    std::optional<std::int64_t> every_km;
    std::optional<std::int64_t> every_months;
    std::string_view mode;
};

namespace detail {
inline constexpr std::array<std::string_view, 1> OIL_WORDS{"olej"};
inline constexpr std::array<std::string_view, 1> TIMING_WORDS{"rozvod"};
inline constexpr std::array<std::string_view, 1> BRAKE_WORDS{"brzdov"};
// Brake pads also say "brzdov"; only the fluid says "kapalin" too.
inline constexpr std::array<std::string_view, 1> BRAKE_NEED{"kapalin"};
}  // namespace detail

// In the order of the deadline list and of the repair form.
inline constexpr std::array<Kind, 3> KINDS{{
    {"oil", "Výměna oleje", detail::OIL_WORDS, {}, 15000, 12, "both"},
    {"timing", "Rozvody", detail::TIMING_WORDS, {}, 120000, 60, "both"},
    {"brake", "Brzdová kapalina", detail::BRAKE_WORDS, detail::BRAKE_NEED, std::nullopt, 24,
     "months"},
}};

// At most this many days or km left makes a deadline "soon".
inline constexpr std::int64_t SOON_DAYS = 30;
inline constexpr std::int64_t SOON_KM = 1500;
// Days before the inspection date from which it is "soon", unless the
// vehicle's "stk" row says otherwise.
inline constexpr std::int64_t STK_WARN_DAYS = 45;

// Answers the stored text of a settings key, or fallback when it has no row.
using SettingReader = std::function<std::string(std::string_view key, std::string_view fallback)>;

// The shop's interval rule per kind: {"oil": {every_km, every_months, mode}, …}.
// Settings interval_<kind> hold "km|months|mode". A stored value whose numbers
// cannot be read leaves that kind at its factory rule, so one bad value cannot
// break every screen that shows deadlines (and the settings page can still
// show it for repair).
Json defaults(const SettingReader& get_setting);
Json defaults(Database& db);

// ---- The rules on plain values ----

// A stored whole-number column as the rules read it: whether it holds
// anything at all, and its whole number when it is one (a fraction is cut).
struct Whole {
    bool set = false;
    std::optional<std::int64_t> n;
    bool nonzero() const { return n && *n != 0; }
};
Whole whole_of(const Json& v);
Whole whole_of(const Row& row, int column);

// A stored text such as a date or a mode: none when null or empty, else the
// text. A value that is no text at all counts as the empty text, which is no
// date either.
using Text = std::optional<std::string>;
Text text_of(const Json& v);
Text text_of(const Row& row, int column);

struct Vehicle {
    Text stk_until;
    Whole km;
};

struct Repair {
    Text day;
    Whole km;
    // Bit i is set when the title and parts name KINDS[i].
    unsigned kinds = 0;
};
// The KINDS a repair's title and parts name, as Repair::kinds.
unsigned kinds_named(std::string_view title, std::string_view parts);

// One interval row of the vehicle.
struct Interval {
    std::string kind;  // "" when it is no text
    Text mode;
    Whole every_km, every_months;
    Text last_day;
    Whole last_km, warn_days;
};

struct Rule {
    Whole every_km, every_months;
    Text mode;
};
// The rule of each KINDS entry, in order.
using Rules = std::array<Rule, KINDS.size()>;
// The answer of defaults() as plain rules; a kind it lacks has no interval.
Rules rules_of(const Json& defs);

struct StkDue {
    std::optional<std::int64_t> days;  // none without an STK date
    std::string when, left;
    std::string_view state;
    double pct = 0;
    std::int64_t warn_days = STK_WARN_DAYS;
};

// One item of a built-in kind or an own deadline.
struct Deadline {
    std::string_view kind;          // a KINDS key, or "custom"
    const Interval* row = nullptr;  // the own deadline's row, or the kind's first one
    bool own = false;
    Rule rule;
    // The last service used; repair is the one of the history that gave it.
    Text last_day;
    Whole last_km;
    const Repair* repair = nullptr;
    std::string mode, when, left;
    std::string_view state;
    double pct = 0;  // the whole number 0 while state is "unknown"
};
// "každých 15 000 km nebo každý rok": the item's rule in words.
std::string rule_text(const Deadline& d);

struct Dues {
    StkDue stk;
    std::vector<Deadline> deadlines;  // the KINDS in order, then the own deadlines
};

// The deadlines of one vehicle from its repairs (any order) and its interval
// rows (in the store's order): the STK item and at most `deadlines` more.
Dues dues(const Vehicle& car, std::span<const Repair> repairs, std::span<const Interval> rows,
          const Rules& defs, std::chrono::year_month_day today,
          std::size_t deadlines = static_cast<std::size_t>(-1));

// ---- The same rules on records ----

// The deadline list of one vehicle: the inspection item, then one item per
// KINDS entry, then the vehicle's "custom" rows in the given order.
//   car:       row with stk_until and km
//   repairs:   its repair rows (day, km, title, parts)
//   overrides: its interval rows
//   defs:      the answer of defaults()
//   today:     the reference date; the clock's today when none
//   items:     at most this many items, from the start of the list
// A stored date that is not ISO fails with a ValueError.
Json dues(const Json& car, const Json& repairs, const Json& overrides, const Json& defs,
          std::optional<std::chrono::year_month_day> today = std::nullopt,
          std::size_t items = static_cast<std::size_t>(-1));

// ---- Building blocks, exposed so their rules can be checked one by one ----

// Calendar months later (earlier when negative); the day is clipped to the
// target month, so 31 January + 1 month is the last day of February. None
// when the result lies beyond the calendar's years.
std::optional<std::chrono::year_month_day> add_months(std::chrono::year_month_day d,
                                                      std::int64_t months);

struct LastService {
    Json day = nullptr;  // ISO text or null
    Json km = nullptr;   // number or null
};
// The newest repair of the kind; among repairs of one day the earlier in the
// list wins.
LastService _last_from_repairs(const Kind& kind, const Json& repairs);

// "7. 3. 2026".
std::string _cz(std::chrono::year_month_day d);
// 120000 -> "120 000" (a plain blank: these texts are not money).
std::string _num(std::int64_t n);
// Czech plural: one for 1, few for 2 to 4, many for everything else.
std::string_view _plural(std::int64_t n, std::string_view one, std::string_view few,
                         std::string_view many);
// "prošlé", "dnes", "za 5 dní", "za 3 měsíce".
std::string _left_text(std::int64_t days);
// One item of a built-in kind or an own deadline.
Json _compute(std::string_view kind, std::string_view name, const Json& rule, const Json& last_day,
              const Json& last_km, const Json& km_now, std::chrono::year_month_day today, bool own);

}  // namespace temdix::service
