#include <gtest/gtest.h>

#include "app/core/json.hpp"
#include "app/core/text.hpp"

namespace temdix {
namespace {

TEST(Text, CaseTrimAndCut) {
    EXPECT_EQ(text::lower("ŠKODA Žlutá ĎÁBEL"), "škoda žlutá ďábel");
    EXPECT_EQ(text::upper("straße čřž"), "STRASSE ČŘŽ");
    EXPECT_EQ(text::trim("\u00a0\t Jan Novák \u2003\n"), "Jan Novák");
    EXPECT_EQ(text::trim(" \u00a0 "), "");
    EXPECT_EQ(text::cut("Příliš", 3), "Pří");
    EXPECT_EQ(text::cut("ab", 5), "ab");
    EXPECT_EQ(text::length("žluťoučký"), 9u);
    // A cut never leaves half of a sequence, even on broken input.
    EXPECT_EQ(text::valid_utf8(text::cut("a\xC5", 2)), "a\xEF\xBF\xBD");
}

TEST(StoredJson, SeparatorsAndLettersAsWritten) {
    const Json j = Json::parse(R"({"eura": true, "list": [1, 2.5, "Olej – výměna"], "n": null,
                                   "q": "a\"b\\c\nd\u0001"})");
    EXPECT_EQ(stored_json(j),
              "{\"eura\": true, \"list\": [1, 2.5, \"Olej – výměna\"], \"n\": null, "
              "\"q\": \"a\\\"b\\\\c\\nd\\u0001\"}");
    EXPECT_EQ(stored_json(Json::array()), "[]");
    EXPECT_EQ(stored_json(Json::object()), "{}");
}

TEST(FloatText, ShortestRoundTripForms) {
    const std::vector<std::pair<double, std::string>> cases{
        {1.0, "1.0"},       {2.5, "2.5"},     {0.1, "0.1"},     {3.6, "3.6"},
        {-0.5, "-0.5"},     {1e16, "1e+16"},  {1.5e-5, "1.5e-05"}, {0.0001, "0.0001"},
        {123456789012345.0, "123456789012345.0"}, {1e300, "1e+300"},
    };
    for (const auto& [v, s] : cases) EXPECT_EQ(float_text(v), s) << v;
}

}  // namespace
}  // namespace temdix
