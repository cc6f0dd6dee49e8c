#pragma once
// Unicode-aware text helpers. Every text is UTF-8; case and white space follow
// the Unicode tables, so Czech letters and no-break spaces behave as a user expects.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace temdix::text {

std::string lower(std::string_view s);
std::string upper(std::string_view s);

// Every run of cased letters begins in title case and goes on in lower case
// ("MERCEDES-BENZ" -> "Mercedes-Benz").
std::string title(std::string_view s);
// The first code point in title case, the rest in lower case ("ŠKODA" -> "Škoda").
std::string capitalize(std::string_view s);

// Removes Unicode white space (the White_Space property) at both ends.
std::string trim(std::string_view s);

// The pieces between runs of Unicode white space, none of them empty.
std::vector<std::string> words(std::string_view s);

// True when the code point is Unicode white space.
bool is_space(char32_t cp);

// The text without the code points for which drop answers true.
std::string without(std::string_view s, const std::function<bool(char32_t)>& drop);

// The first n code points; never cuts inside a UTF-8 sequence.
std::string cut(std::string_view s, std::size_t n);

// The pieces with sep between them.
std::string join(const std::vector<std::string>& pieces, std::string_view sep);

// Number of code points.
std::size_t length(std::string_view s);

// True when the bytes are well-formed UTF-8 throughout.
bool is_utf8(std::string_view s);

// The length of the well-formed UTF-8 sequence that begins at s[i] (1 for an
// ASCII byte), or 0 where the bytes there are ill-formed: a stray continuation
// byte, an overlong form, a surrogate, a code point above U+10FFFF or a
// sequence cut short.
std::size_t utf8_sequence(std::string_view s, std::size_t i);

// Appends the code point in UTF-8; it must be a Unicode scalar value (at most
// U+10FFFF, no surrogate).
void append_utf8(std::string& out, char32_t cp);

// Replaces ill-formed UTF-8 sequences, so a text from outside can always be
// handed to the JSON layer.
std::string valid_utf8(std::string_view s);

}  // namespace temdix::text
