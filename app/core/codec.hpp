#pragma once
// Byte-to-text encodings shared by every part that puts binary data into JSON,
// URLs, settings or data URLs. One copy of each, so a fix reaches every user.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace temdix::codec {

class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Standard base-64 with "=" fill, one line.
std::string base64(std::string_view bytes);

// Standard base-64 read leniently, as pasted or wrapped text arrives:
// characters outside the alphabet (line breaks, blanks) are skipped and the
// first "=" ends the data. A final group of two or three characters needs its
// fill and a lone character is never valid: both throw DecodeError.
std::string base64_lenient(std::string_view text);

// URL- and file-name-safe base-64 ("-", "_"), without fill unless asked.
std::string base64url(std::string_view bytes, bool pad = false);

// The inverse; fill optional. A length of 1 modulo 4 (after any fill is
// removed), a misplaced fill or a character outside the alphabet: none.
std::optional<std::string> unbase64url(std::string_view text);

// RFC 4648 base-32, upper case, no fill.
std::string base32(std::string_view bytes);

// Lower-case hexadecimal, two digits a byte.
std::string hex(std::string_view bytes);

}  // namespace temdix::codec
