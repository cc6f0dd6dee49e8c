#pragma once
// The one JSON type of the program: field order is part of what the page and the
// stored texts see, so objects keep their insertion order.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace temdix {

using Json = nlohmann::ordered_json;

// JSON text in the form the program stores in settings and rows: ", " between
// elements, ": " after keys, letters outside ASCII written as themselves.
std::string stored_json(const Json& value);

// Shortest text that reads back as the same double, in the familiar form with
// ".0" for whole numbers and an exponent only for very large or small values.
std::string float_text(double value);

// Copying, comparing and writing a value go one call deeper per level of
// nesting, so a text from outside nested without end would end the process on
// the stack before anyone could refuse it. Such text is refused while it is
// read, before any tree of it exists; nothing the program writes comes close.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// Text from outside the program (the page, a server, a file, a stored value)
// as its value. Nesting deeper than MAX_JSON_DEPTH and a number beyond a
// double fail as text that is not JSON does: the first throws Json::parse_error
// and nothing else of the library's, the second answers a discarded value.
Json parse_json_text(std::string_view text);
Json parse_json_text_or_discarded(std::string_view text);

// One number too large for a double (1e400) makes the library refuse the
// whole text. Where one such element must not spoil the rest of a list from
// outside, those numbers read as the infinity of their sign instead, for the
// reader to refuse where they stand.
enum class HugeNumbers { Refuse, AsInfinity };
Json parse_json_text_or_discarded(std::string_view text, HugeNumbers huge);

}  // namespace temdix
