#pragma once
// The vehicle register's technical data, asked by VIN with the shop's own key,
// turned into the fields of the vehicle form. Plain functions, no state.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/config.hpp"
#include "app/core/json.hpp"

namespace temdix::registry {

// The technical-data endpoint; a function because the host is configuration.
std::string API_URL();
// Connect, idle and total limits of one request (the register's config entry).
config::Timeouts TIMEOUT();
// The waits before the second and the third attempt after a refused key.
std::vector<std::chrono::milliseconds> RETRY_DELAYS();
// Asked by the key test only; whether the register knows it does not matter.
inline constexpr std::string_view KEY_TEST_VIN = "TMDXTEST0R0000001";
inline constexpr std::array<std::string_view, 6> UPPERCASE_MAKES{"DS", "MAN", "DAF", "BMW", "KTM", "MG"};

// Status words: "ok", "no-key", "bad-key", "limit", "not-found", "offline".
using Answer = std::pair<std::string, Json>;

// (status, form fields for "ok", else an empty object). An empty cleaned key
// answers "no-key" without a request. The VIN goes as given.
Answer lookup(std::string_view vin, std::string_view key);
// "ok" when the register takes the key (also when it does not know the test
// VIN), else "bad-key", "limit" or "offline".
std::string test_key(std::string_view key);

// The key without anything outside printable ASCII (blanks, line breaks,
// no-break and zero-width spaces a copied key brings along).
std::string clean_key(std::string_view key);

// The form fields of a vehicle record, in the form's order: make, model, year,
// engine, engine_code, color, body, tyres, first_registration, stk_until.
Json parse(const Json& record);

std::string nice_make(const Json& value);
std::string nice_model(const Json& value);
std::string fuel_name(const Json& value);
std::string engine_text(std::optional<double> displacement_ccm, std::string_view fuel,
                        std::optional<double> power_kw);
std::optional<double> _number(std::string_view text);
std::string _tyres(const Json& value);
// The ISO date of the value's first ten characters, or "".
std::string _date(const Json& value);

// One request; _request repeats it after a refused key, waiting RETRY_DELAYS.
Answer _attempt(std::string_view vin, std::string_view key);
Answer _request(std::string_view vin, std::string_view key);

}  // namespace temdix::registry
