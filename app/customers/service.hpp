#pragma once
// Service deadlines of one vehicle: the inspection (STK), oil, timing belt,
// brake fluid and the vehicle's own items. Plain logic over rows the caller
// hands in: nothing here reads the store, so the vehicle list can compute every
// vehicle from two bulk reads.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/core/json.hpp"

namespace temdix {
class Database;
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

// The deadline list of one vehicle: the inspection item, then one item per
// KINDS entry, then the vehicle's "custom" rows in the given order.
//   car:       row with stk_until and km
//   repairs:   its repair rows (day, km, title, parts)
//   overrides: its interval rows
//   defs:      the answer of defaults()
//   today:     the reference date; the clock's today when none
// A stored date that is not ISO fails with a ValueError.
Json dues(const Json& car, const Json& repairs, const Json& overrides, const Json& defs,
          std::optional<std::chrono::year_month_day> today = std::nullopt);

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
