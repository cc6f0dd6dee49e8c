/*
 * Checks the text helpers the program relies on. These are case mapping, trimming and cutting by
 * characters rather than bytes, UTF-8 sequence checks and encoding, the JSON writer used for
 * stored values, the JSON reader for outside text with its nesting limit and huge-number option,
 * shortest float text, and decimal reading and writing that ignores the locale. Each test walks a
 * table of inputs and expected results in a loop and prints the input on failure, so a failing row
 * names itself.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/decimal.hpp"
#include "app/core/json.hpp"
#include "app/core/text.hpp"
#include "support.hpp"

namespace temdix {
namespace {

// Counts here are in characters, not bytes. cut("Příliš", 3) keeps three letters that take five
// bytes, and a count past the end answers the text unchanged.
TEST(Text, CaseTrimAndCut) {
    EXPECT_EQ(text::lower("ŠKODA Žlutá ĎÁBEL"), "škoda žlutá ďábel");
    // Upper-casing may lengthen a text: the one letter ß becomes the two letters SS.
    EXPECT_EQ(text::upper("straße čřž"), "STRASSE ČŘŽ");
    // Trimming removes the no-break and em spaces as well as ASCII whitespace, and a text of
    // spaces alone trims to empty.
    EXPECT_EQ(text::trim("\u00a0\t Jan Novák \u2003\n"), "Jan Novák");
    EXPECT_EQ(text::trim(" \u00a0 "), "");
    EXPECT_EQ(text::cut("Příliš", 3), "Pří");
    EXPECT_EQ(text::cut("ab", 5), "ab");
    EXPECT_EQ(text::length("žluťoučký"), 9u);
    // A cut never leaves half of a sequence, even on broken input.
    EXPECT_EQ(text::valid_utf8(text::cut("a\xC5", 2)), "a\xEF\xBF\xBD");
}

// Each boundary of the UTF-8 table: the sequence is taken whole or not at all.
TEST(Text, Utf8SequencesAndCodePoints) {
    // Each row pairs a byte sequence with the length utf8_sequence must report for it. The length
    // is 0 for anything that is not one whole well-formed sequence.
    const std::pair<std::string, std::size_t> sequences[] = {
        {"a", 1},
        {"\x7F", 1},
        {"\xC2\x80", 2},
        {"\xDF\xBF", 2},
        {"\xE0\xA0\x80", 3},
        {"\xED\x9F\xBF", 3},  // the last before the surrogates
        {"\xEF\xBF\xBF", 3},
        {"\xF0\x90\x80\x80", 4},
        {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF
        {"\x80", 0},              // stray continuation
        {"\xC1\xBF", 0},          // overlong
        {"\xE0\x9F\xBF", 0},      // overlong
        {"\xF0\x8F\xBF\xBF", 0},  // overlong
        {"\xED\xA0\x80", 0},      // surrogate
        {"\xF4\x90\x80\x80", 0},  // beyond U+10FFFF
        {"\xF5\x80\x80\x80", 0},
        {"\xC3", 0},  // cut short
        {"\xE2\x82", 0},
        {"\xF0\x9F\x9A(", 0},
    };
    for (const auto& [bytes, length] : sequences) {
        // Putting x before and y after the bytes checks that the reader starts at offset 1 and
        // stops at the sequence's own end. A sequence cut short is then followed by ordinary
        // bytes, not by the end of the text.
        const std::string text = "x" + bytes + "y";
        EXPECT_EQ(text::utf8_sequence(text, 1), length) << testing::PrintToString(bytes);
        // Because x and y are plain ASCII, the whole framed text is valid exactly when the middle
        // sequence is.
        EXPECT_EQ(text::is_utf8(text), length > 0) << testing::PrintToString(bytes);
    }

    // The code points include the first and last of each encoded length, so append_utf8 must
    // choose the right byte count at every boundary.
    const std::pair<char32_t, std::string> points[] = {
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0x17E, "ž"},
        {0xFFFD, "\xEF\xBF\xBD"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x1F697, "🚗"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& [cp, bytes] : points) {
        // Starting from "<" shows that append_utf8 adds to the text rather than replacing it.
        std::string out = "<";
        text::append_utf8(out, cp);
        EXPECT_EQ(out, "<" + bytes) << std::hex << static_cast<unsigned>(cp);
    }
}

// stored_json keeps a space after each separator and writes non-ASCII letters as raw UTF-8. Only
// quotes, backslashes and control characters are escaped.
TEST(StoredJson, SeparatorsAndLettersAsWritten) {
    const Json j = Json::parse(R"({"eura": true, "list": [1, 2.5, "Olej – výměna"], "n": null,
                                   "q": "a\"b\\c\nd\u0001"})");
    EXPECT_EQ(stored_json(j),
              "{\"eura\": true, \"list\": [1, 2.5, \"Olej – výměna\"], \"n\": null, "
              "\"q\": \"a\\\"b\\\\c\\nd\\u0001\"}");
    // Stored texts keep their bytes as they are, ill-formed or not.
    EXPECT_EQ(stored_json(Json::array({std::string("a\xC3\t")})), "[\"a\xC3\\t\"]");
    // Empty containers are written with nothing inside them.
    EXPECT_EQ(stored_json(Json::array()), "[]");
    EXPECT_EQ(stored_json(Json::object()), "{}");
}

// Text nested deeper than MAX_JSON_DEPTH must fail the same way malformed text does.
// parse_json_text throws parse_error, and the _or_discarded form answers a discarded value.
TEST(OutsideJson, NestingBeyondTheLimitFailsAsBrokenTextDoes) {
    // Builds depth objects, each holding the next under key a and ending in 1: objects(2) is {"a":
    // {"a": 1}}.
    const auto objects = [](std::size_t depth) {
        std::string t;
        for (std::size_t i = 0; i < depth; ++i) t += R"({"a": )";
        return t + "1" + std::string(depth, '}');
    };
    const std::string deepest = test::nested_arrays(MAX_JSON_DEPTH);
    struct Case {
        std::string text;
        bool read;
    };
    const Case cases[] = {
        {deepest, true},
        {objects(MAX_JSON_DEPTH), true},
        // Depth is counted per branch, not over the whole text.
        {"[" + test::nested_arrays(MAX_JSON_DEPTH - 1) + ", " +
             test::nested_arrays(MAX_JSON_DEPTH - 1) + "]",
         true},
        {R"({"a": [1, {"b": "ř"}], "c": null})", true},
        {"-2.5", true},
        {test::nested_arrays(MAX_JSON_DEPTH + 1), false},
        {objects(MAX_JSON_DEPTH + 1), false},
        {"[" + deepest + "]", false},
        {test::nested_arrays(100'000), false},
        {"[1, ", false},
        {"[] x", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // Only the first 40 characters go into a failure message, because one case is 200000
        // brackets long.
        const std::string shown = c.text.substr(0, 40);
        if (c.read) {
            // Readable text must give exactly what the library's own parser gives.
            EXPECT_EQ(parse_json_text(c.text), Json::parse(c.text)) << shown;
            EXPECT_EQ(parse_json_text_or_discarded(c.text), Json::parse(c.text)) << shown;
        } else {
            EXPECT_THROW(parse_json_text(c.text), Json::parse_error) << shown;
            EXPECT_TRUE(parse_json_text_or_discarded(c.text).is_discarded()) << shown;
        }
    }
}

// By default a number too large for a double refuses the whole text. Only with
// HugeNumbers::AsInfinity does it read as a signed infinity, while 1e-400 underflows to 0.0.
TEST(OutsideJson, NumbersBeyondADoubleReadAsInfinityOnlyWhenAsked) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string text;
        Json read;  // discarded: refused either way
    };
    // In the first two rows 1e400 also appears inside a string and after an escaped quote in a
    // key, where it must stay text. 400 nines alone overflow too. The last three rows stay refused
    // even with the option.
    const Case cases[] = {
        {R"([1e400, null, "1e400 null", -1E+999, {"n": null, "x": 2e400}, 1e-400, 0.5])",
         Json::array({inf, nullptr, "1e400 null", -inf, {{"n", nullptr}, {"x", inf}}, 0.0, 0.5})},
        {R"({"a\"1e400": "\\", "b": 1e400})", {{"a\"1e400", "\\"}, {"b", inf}}},
        {std::string(400, '9'), inf},
        // Broken text stays broken.
        {"[1e400, ", Json(Json::value_t::discarded)},
        {"[1e400 1]", Json(Json::value_t::discarded)},
        {"[1.2.3e400]", Json(Json::value_t::discarded)},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(parse_json_text_or_discarded(c.text).is_discarded()) << c.text.substr(0, 40);
        // The one refusal its readers catch, not the library's "out of range".
        EXPECT_THROW(parse_json_text(c.text), Json::parse_error) << c.text.substr(0, 40);
        // Only this call asks for infinities; broken rows must still come back discarded.
        const Json read = parse_json_text_or_discarded(c.text, HugeNumbers::AsInfinity);
        if (c.read.is_discarded())
            EXPECT_TRUE(read.is_discarded()) << c.text;
        else
            EXPECT_EQ(read, c.read) << c.text.substr(0, 40);
    }
}

// float_text writes the shortest text that reads back to the same double. Whole numbers in fixed
// form keep ".0", and the exponent form has a sign and at least two digits, as in 1.5e-05.
TEST(FloatText, ShortestRoundTripForms) {
    const std::vector<std::pair<double, std::string>> cases{
        {1.0, "1.0"},       {2.5, "2.5"},     {0.1, "0.1"},     {3.6, "3.6"},
        {-0.5, "-0.5"},     {1e16, "1e+16"},  {1.5e-5, "1.5e-05"}, {0.0001, "0.0001"},
        {123456789012345.0, "123456789012345.0"}, {1e300, "1e+300"},
    };
    for (const auto& [v, s] : cases) EXPECT_EQ(float_text(v), s) << v;
}

// The suite runs in a locale that writes a comma before the fraction; these
// read and write a point all the same.
TEST(Decimal, APointWhateverTheLocale) {
    // The test stops if the comma locale is not in force, since the checks below would then prove
    // nothing.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    const double inf = std::numeric_limits<double>::infinity();
    // Reading accepts surrounding whitespace, a plus sign, exponents and a bare leading or
    // trailing point, and overflow gives infinity. A comma, an inner space, hex, inf and nan are
    // all refused.
    const std::vector<std::pair<std::string, std::optional<double>>> read{
        {"4.5", 4.5}, {" -0.25\t", -0.25}, {"+3", 3.0},   {"2.5E-1", 0.25}, {".5", 0.5},
        {"5.", 5.0},  {"1e400", inf},       {"-1e400", -inf}, {"1e-400", 0.0},
        {"4,5", std::nullopt}, {"1 000", std::nullopt}, {"", std::nullopt}, {".", std::nullopt},
        {"1e", std::nullopt},  {"1.2.3", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [text, value] : read) EXPECT_EQ(decimal::read(text), value) << text;
    // fixed rounds to the given places, so 0.04 to one place is 0.0. general keeps six significant
    // digits, so 123456.7 becomes 123457, and fixed(1e300, 1) is 301 digits, a point and one
    // decimal, 303 characters.
    const std::vector<std::pair<std::string, std::string>> written{
        {decimal::fixed(1.5, 1), "1.5"},     {decimal::fixed(0.04, 1), "0.0"},
        {decimal::fixed(-2.25, 2), "-2.25"}, {decimal::general(297.5), "297.5"},
        {decimal::general(100), "100"},      {decimal::general(123456.7), "123457"},
        {decimal::general(1e-5), "1e-05"},
    };
    for (const auto& [got, want] : written) EXPECT_EQ(got, want);
    // 301 digits before the point: longer than the text is first given room for.
    EXPECT_EQ(decimal::fixed(1e300, 1).size(), 303u);
}

}  // namespace
}  // namespace temdix
