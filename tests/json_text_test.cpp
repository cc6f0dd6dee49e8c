// JSON text written piece by piece must be the bytes the page gets from a tree
// of the same value, for every text, well-formed or not.

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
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

// Keeps what a writer hands over.
struct Runs final : ListSink {
    explicit Runs(std::size_t piece_size,
                  std::shared_ptr<const std::atomic<bool>> cancelled = nullptr)
        : ListSink(piece_size, std::move(cancelled)) {}
    void run(std::string_view elements, bool last) override {
        EXPECT_FALSE(ended) << "a run after the last";
        runs.emplace_back(elements);
        ended = last;
    }
    std::vector<std::string> runs;
    bool ended = false;
};

void write_list(JsonWriter& w, const Json& list) {
    w.begin_array();
    for (const Json& element : list) {
        // Elements written member by member as the page lists are, with
        // lists and texts inside them that look like element ends.
        w.begin_object().key("id").value(element["id"]).key("name").string(element["name"].get<std::string>());
        w.key("cars").begin_array();
        for (const Json& car : element["cars"]) w.value(car);
        w.end_array().end_object();
    }
    w.end_array();
}

TEST(JsonText, PageListsGoToTheLentSinkInRunsOfWholeElements) {
    Json list = Json::array();
    for (int i = 0; i < 40; ++i)
        list.push_back({{"id", i},
                        {"name", "Dvořák \"],[\" " + std::to_string(i)},
                        {"cars", Json::array({"1A2 3456", {{"spz", "],{"}}})}});
    const std::string whole = page_json(list);
    for (const std::size_t piece_size : {std::size_t(1), std::size_t(100), whole.size() / 3}) {
        Runs sink(piece_size);
        ListSink::Lend lend(sink);
        JsonWriter w = JsonWriter::page_list();
        write_list(w, list);
        EXPECT_TRUE(w.answer().is_handed_over()) << piece_size;
        ASSERT_TRUE(sink.ended) << piece_size;
        // Each run is whole elements in order, the list once over.
        std::string joined;
        std::size_t next = 0;
        for (std::size_t i = 0; i < sink.runs.size(); ++i) {
            const std::string& run = sink.runs[i];
            if (i + 1 < sink.runs.size()) {
                EXPECT_GE(run.size() + 1, piece_size);
            }
            const Json part = Json::parse("[" + run + "]");
            for (const Json& element : part) EXPECT_EQ(element, list[next++]) << piece_size;
            joined += (i ? "," : "") + run;
        }
        EXPECT_EQ(next, list.size());
        EXPECT_EQ("[" + joined + "]", whole) << piece_size;
    }

    // The whole text whenever no run went: a short list, a writer that is
    // not a page list's, no sink lent, and a second list of the same call.
    Runs sink(whole.size() + 1);
    {
        ListSink::Lend lend(sink);
        JsonWriter plain;
        write_list(plain, list);
        EXPECT_EQ(plain.answer().dump(), whole);
        JsonWriter short_list = JsonWriter::page_list();
        write_list(short_list, list);
        EXPECT_EQ(short_list.answer().dump(), whole);
        JsonWriter second = JsonWriter::page_list();  // the sink is taken
        write_list(second, list);
        EXPECT_EQ(second.answer().dump(), whole);
    }
    JsonWriter unlent = JsonWriter::page_list();
    write_list(unlent, list);
    EXPECT_EQ(unlent.answer().dump(), whole);
    EXPECT_TRUE(sink.runs.empty());

    // A list gone to its sink has no text to give.
    Runs tiny(1);
    ListSink::Lend lend(tiny);
    JsonWriter w = JsonWriter::page_list();
    w.begin_array().number(1).number(2);
    EXPECT_THROW(w.take(), std::logic_error);
    EXPECT_THROW(Answer::handed_over().dump(), std::logic_error);
}

TEST(JsonText, ACancelledSinkStopsItsListAtTheNextElement) {
    // Cancelled before the first element, after some runs went, and in the
    // middle of an element, which is still written to its end.
    for (const std::size_t piece_size : {std::size_t(1), std::size_t(1) << 20}) {
        const auto cancelled = std::make_shared<std::atomic<bool>>(false);
        Runs sink(piece_size, cancelled);
        ListSink::Lend lend(sink);
        JsonWriter w = JsonWriter::page_list();
        w.begin_array().number(1).number(2);
        w.begin_object().key("cars").begin_array();
        const std::size_t runs = sink.runs.size();
        *cancelled = true;
        w.string("1A2 3456").end_array().key("name").string("Dvořák").end_object();
        EXPECT_THROW(w.number(3), ListCancelled) << piece_size;
        EXPECT_EQ(sink.runs.size(), runs) << piece_size;
        EXPECT_FALSE(sink.ended);
    }
    // The flag only concerns the writer that took the sink.
    const auto cancelled = std::make_shared<std::atomic<bool>>(true);
    Runs sink(1, cancelled);
    ListSink::Lend lend(sink);
    JsonWriter plain;
    plain.begin_array().number(1).number(2).end_array();
    EXPECT_EQ(plain.take(), "[1,2]");
    JsonWriter list = JsonWriter::page_list();
    EXPECT_NO_THROW(list.begin_array());
    EXPECT_THROW(list.number(1), ListCancelled);
}

TEST(JsonText, AsciiFormIsTheSameValue) {
    const std::pair<std::string, std::string> cases[] = {
        {R"(["plain",1,{"a":null}])", R"(["plain",1,{"a":null}])"},
        {R"(["Dvořák ž"])", R"(["Dvo\u0159\u00e1k \u017e"])"},
        {"[\"\xF0\x9F\x9A\x97\"]", R"(["\ud83d\ude97"])"},  // beyond 16 bits: a pair
        {"[\"\xE2\x80\xA8\\\"\"]", R"(["\u2028\""])"},
        {"[\"a\xC3(\"]", R"(["a\ufffd("])"},  // ill-formed: replaced, not dropped
    };
    for (const auto& [text, ascii] : cases) {
        std::string out = "<";
        append_ascii_json(out, text);
        EXPECT_EQ(out, "<" + ascii);
        if (text.find('\xC3') == std::string::npos) {
            EXPECT_EQ(Json::parse(ascii), Json::parse(text)) << ascii;
        }
    }
}

// One escaper, three forms: alike up to 0x7F, apart from there on.
TEST(JsonText, StringFormsDifferOnlyOutsideAscii) {
    struct Case {
        std::string text;
        std::string page, stored, ascii;
    } cases[] = {
        {"a\"\\\n\x01\x7f", "\"a\\\"\\\\\\n\\u0001\x7f\"", "\"a\\\"\\\\\\n\\u0001\x7f\"",
         "\"a\\\"\\\\\\n\\u0001\x7f\""},
        {"Dvořák 🚗", "\"Dvořák 🚗\"", "\"Dvořák 🚗\"", R"("Dvo\u0159\u00e1k \ud83d\ude97")"},
        {"a\xC3(", "\"a\xEF\xBF\xBD(\"", "\"a\xC3(\"", R"("a\ufffd(")"},
    };
    for (const auto& c : cases) {
        std::string page, stored, ascii;
        append_json_string(page, c.text, JsonForm::Page);
        append_json_string(stored, c.text, JsonForm::Stored);
        append_json_string(ascii, c.text, JsonForm::Ascii);
        EXPECT_EQ(page, c.page);
        EXPECT_EQ(stored, c.stored);
        EXPECT_EQ(ascii, c.ascii);
        std::string converted;
        append_ascii_json(converted, page);
        EXPECT_EQ(converted, ascii);
    }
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
