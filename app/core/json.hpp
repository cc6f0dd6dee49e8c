#pragma once
// The one JSON type of the program: field order is part of what the page and the
// stored texts see, so objects keep their insertion order.

#include <nlohmann/json.hpp>
#include <string>

namespace temdix {

using Json = nlohmann::ordered_json;

// JSON text in the form the program stores in settings and rows: ", " between
// elements, ": " after keys, letters outside ASCII written as themselves.
std::string stored_json(const Json& value);

// Shortest text that reads back as the same double, in the familiar form with
// ".0" for whole numbers and an exponent only for very large or small values.
std::string float_text(double value);

}  // namespace temdix
