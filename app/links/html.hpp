#pragma once
// HTML read without a full parser: character references ("&amp;", "&#233;",
// "&nbsp") in text copied out of a page, and what a page costs the HTML parser
// before it is handed to it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace temdix::html {

// Decodes named and numeric character references the way an HTML5 parser
// does. In an attribute value a legacy name without ";" that is followed by
// "=" or a letter or digit stays as written, so "?a=1&region=2" keeps its
// "&region" where running text would turn "&reg" into "®".
std::string unescape(std::string_view text, bool in_attribute = false);

// ---- What a page costs the parser ----

// The parser's tree builder looks through its open elements and its list of
// formatting elements for many tokens, and its tokenizer compares each
// attribute with every earlier one of its tag; a page built for it makes
// those walks as long as the page, so its reading costs the square of its
// length. parse_cost reads the page as the parser would, keeping only those
// two lists, and counts the steps of every walk the parser makes.
struct ParseCost {
    // The page's beginning that the parser can read within the limit; the
    // whole page when it fits.
    std::size_t affordable = 0;
    // The parser's steps over that beginning, as counted here: about a
    // nanosecond each on a desktop machine.
    std::uint64_t steps = 0;
    // The most elements open at once in it.
    std::size_t deepest = 0;
};

// Steps a page may cost: in step with its length, whatever its markup.
inline constexpr std::uint64_t STEPS_PER_BYTE = 64;
inline constexpr std::uint64_t STEPS_ANY_PAGE = 32'000'000;
// Open elements at most; the parser frees its tree recursively.
inline constexpr std::size_t MAX_OPEN_ELEMENTS = 8192;

// The cost of the page's beginning up to where it would pass its steps
// (STEPS_PER_BYTE for every byte and STEPS_ANY_PAGE), MAX_OPEN_ELEMENTS open
// elements, or the deadline.
ParseCost parse_cost(std::string_view page,
                     std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace temdix::html
