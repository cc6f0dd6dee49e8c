#pragma once
// How page values are read, the same for every method: ids, truthiness and the
// text form of a value.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/core/json.hpp"

namespace temdix::value {

using Id = std::int64_t;

// An integer, a boolean, a float (truncated) or decimal text with blanks
// around it; anything else is refused with a ValueError.
Id to_id(const Json& v);
// null, false, 0, "" and empty lists or objects are false.
bool truthy(const Json& v);
// Text unchanged, integers in decimal, floats in their shortest form,
// true/false as "True"/"False", null as "None", lists and objects as JSON.
std::string text_of(const Json& v);
// The text form, with null as "".
std::string text_unless_null(const Json& v);
// The text form, with every false value (null, "", 0, false) as "".
std::string text_or_empty(const Json& v);
// The member key of an object; null for a missing member or when v is no
// object at all, so a page value of the wrong shape reads as absent.
const Json& member(const Json& v, std::string_view key);

// ---- Mileage ----
// One rule for every odometer reading the store keeps, whether typed on the
// vehicle form, in the repair dialog or on a document: whole kilometres from 0
// to MAX_KM. The same ceiling bounds a service interval's distance, so a
// deadline sum of reading and interval stays far from overflowing.
inline constexpr std::int64_t MAX_KM = 99'999'999;
// The longest service interval in months: a century.
inline constexpr std::int64_t MAX_MONTHS = 1200;
inline constexpr const char* MILEAGE_REFUSAL =
    "Stav tachometru musí být celé číslo od 0 do 99 999 999 km.";
constexpr bool is_mileage(std::int64_t km) { return km >= 0 && km <= MAX_KM; }

}  // namespace temdix::value
