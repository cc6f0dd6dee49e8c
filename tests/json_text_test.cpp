// JSON text written piece by piece must be the bytes the page gets from a tree
// of the same value, for every text, well-formed or not.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "app/core/json_text.hpp"

namespace temdix {
namespace {

std::string written(std::string_view s) {
    std::string out;
    append_json_string(out, s);
    return out;
}

TEST(JsonText, StringsAsTheTreeWritesThem) {
    const std::string cases[] = {
        "",
        "plain",
        "Žluťoučký kůň",
        "\"quoted\" \\ back",
        std::string("nul\0in", 6),
        "\b\f\n\r\t\x01\x1f\x7f",
        "🚗 \u2028 \xEF\xBF\xBD",
        "\xC3",      // cut at the end
        "\xC3(",     // lead without its continuation
        "\xE2\x82",  // three-byte form cut short
        "\xE2\x82(x",
        "\xF0\x9F\x9A",      // four-byte form cut short
        "\xC0\xAF",          // overlong
        "\xED\xA0\x80",      // surrogate
        "\xF4\x90\x80\x80",  // beyond U+10FFFF
        "\x80\xBF",          // stray continuations
        "\xFF\xFE",
        "ok \xC3\xA9 then \xC3",
    };
    for (const std::string& s : cases)
        EXPECT_EQ(written(s), page_json(Json(s)))
            << Json(s).dump(-1, ' ', true, Json::error_handler_t::replace);
}

TEST(JsonText, RandomBytesAsTheTreeWritesThem) {
    std::mt19937 rng(7);
    // Mostly bytes around the UTF-8 boundaries, so that well-formed and
    // ill-formed sequences of every length meet.
    const unsigned char pool[] = {'a',  '"',  '\\', 0x01, 0x1f, 0x7f, 0x80, 0x9f, 0xa0, 0xbf, 0xc2,
                                  0xc3, 0xdf, 0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
    for (int round = 0; round < 20000; ++round) {
        std::string s(rng() % 9, '\0');
        for (char& c : s) c = static_cast<char>(pool[rng() % sizeof pool]);
        ASSERT_EQ(written(s), page_json(Json(s))) << round;
    }
}

TEST(JsonText, WriterLaysOutValuesAsTheTreeDoes) {
    const Json tree = {{"id", 7},
                       {"name", "Jan"},
                       {"none", nullptr},
                       {"yes", true},
                       {"empty", Json::array()},
                       {"nothing", Json::object()},
                       {"list", {1, -2, {{"a", 1.5}}, Json::array({Json::array()})}},
                       {"big", 18446744073709551615u}};
    JsonWriter w;
    w.begin_object();
    w.key("id").number(7);
    w.key("name").string("Jan");
    w.key("none").null();
    w.key("yes").boolean(true);
    w.key("empty").begin_array().end_array();
    w.key("nothing").begin_object().end_object();
    w.key("list").begin_array().number(1).number(-2).value({{"a", 1.5}});
    w.begin_array().raw("[]").end_array().end_array();
    w.key("big").value(18446744073709551615u);
    w.end_object();
    EXPECT_EQ(w.take(), page_json(tree));
    EXPECT_EQ(w.size(), 0u);
}

TEST(JsonText, WriterMarksWhereTheTopLevelElementsBegin) {
    const Json list = {1, "a,]\"[", {{"b", {2, 3}}}, Json::array(), nullptr,
                       Json::array({Json::array()})};
    JsonWriter w;
    w.begin_array().number(1).string("a,]\"[");
    w.begin_object().key("b").begin_array().number(2).number(3).end_array().end_object();
    w.raw("[]").null().value(Json::array({Json::array()}));
    const Answer a = w.end_array().answer();
    const std::string text = a.dump();
    EXPECT_EQ(text, page_json(list));
    const std::vector<std::size_t>& at = a.elements();
    ASSERT_EQ(at.size(), list.size());
    for (std::size_t i = 0; i < at.size(); ++i) {
        const std::size_t end = i + 1 < at.size() ? at[i + 1] - 1 : text.size() - 1;
        EXPECT_EQ(Json::parse(text.substr(at[i], end - at[i])), list[i]) << i;
    }

    // Nothing to mark but the elements of a whole top-level array; a writer
    // used again marks its new list alone.
    w.begin_object().key("list").begin_array().number(1).end_array().end_object();
    EXPECT_TRUE(w.answer().elements().empty());
    EXPECT_TRUE(w.begin_array().end_array().answer().elements().empty());
    w.begin_array().number(5);
    EXPECT_TRUE(w.answer().elements().empty());  // never closed
    EXPECT_EQ(w.begin_array().number(5).end_array().answer().elements(),
              std::vector<std::size_t>{1});
    EXPECT_TRUE(Answer(list).elements().empty());
}

TEST(JsonText, AnswerCarriesTextOrValue) {
    const Json value = {{"a", Json::array({1, "č"})}};
    const Answer tree = value;
    const Answer text = Answer::text(page_json(value));
    EXPECT_FALSE(tree.is_text());
    EXPECT_TRUE(text.is_text());
    EXPECT_EQ(tree.dump(), text.dump());
    EXPECT_EQ(text.json(), value);
    EXPECT_EQ(Answer(nullptr).dump(), "null");
}

}  // namespace
}  // namespace temdix
