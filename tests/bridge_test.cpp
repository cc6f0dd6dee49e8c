#include <gtest/gtest.h>

#include <algorithm>

#include "app/shell/api.hpp"
#include "app/shell/bridge.hpp"
#include "app/core/values.hpp"
#include "support.hpp"

namespace temdix {
namespace {

using value::Id;

struct Target {
    Json lookup(Id id, std::optional<Id> other, const Json& data) {
        return Json{{"id", id}, {"other", other ? Json(*other) : Json(nullptr)}, {"data", data}};
    }
    bool flag(bool on) { return on; }
    void fail() { throw ValueError("Zákazník už neexistuje."); }
};

class Dispatch : public ::testing::Test {
protected:
    Dispatch() {
        r.add("lookup", &Target::lookup, {"id", {"other", nullptr}, {"data", "výchozí"}});
        r.add("flag", &Target::flag, {"on"});
        r.add("fail", &Target::fail, {});
    }
    std::string error_of(std::string_view name, const Json& args) {
        try {
            r.call(t, name, args);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    bridge::Registry<Target> r;
    Target t;
};

TEST_F(Dispatch, DefaultsFillOmittedTrailingArguments) {
    EXPECT_EQ(r.call(t, "lookup", Json::array({3})),
              (Json{{"id", 3}, {"other", nullptr}, {"data", "výchozí"}}));
    EXPECT_EQ(r.call(t, "lookup", Json::array({" 7 ", 2.9, {{"a", 1}}})),
              (Json{{"id", 7}, {"other", 2}, {"data", {{"a", 1}}}}));
    EXPECT_EQ(r.call(t, "flag", Json::array({""})), false);
    EXPECT_EQ(r.call(t, "flag", Json::array({Json::array({0})})), true);
    EXPECT_TRUE(r.call(t, "lookup", Json::array({true}))["id"] == 1);
}

TEST_F(Dispatch, RefusedCalls) {
    const std::vector<std::tuple<std::string, Json, std::string>> cases{
        {"lookup", Json::array(), "Funkce „lookup“ potřebuje argument „id“."},
        {"lookup", Json::array({1, 2, 3, 4}), "Funkce „lookup“ bere nejvýš 3 argumentů, dostala 4."},
        {"_attach_window", Json::array(), "Funkce „_attach_window“ není pro stránku dostupná."},
        {"nothing", Json::array(), "Neznámá funkce „nothing“."},
        {"lookup", Json::array({"abc"}), "Hodnota „abc“ není celé číslo."},
        {"lookup", Json::array({"1.5"}), "Hodnota „1.5“ není celé číslo."},
        {"lookup", Json::array({nullptr}), "Hodnota „null“ není celé číslo."},
        {"fail", Json::array(), "Zákazník už neexistuje."},
    };
    for (const auto& [name, args, message] : cases) EXPECT_EQ(error_of(name, args), message) << name;
}

TEST(Values, IdConversion) {
    const std::vector<std::pair<Json, Id>> good{
        {5, 5}, {-2, -2}, {true, 1}, {false, 0}, {3.99, 3}, {-3.99, -3}, {" 12 ", 12}, {"+4", 4},
        {"\u00a08\t", 8}};
    for (const auto& [in, out] : good) EXPECT_EQ(value::to_id(in), out) << in.dump();
    for (const Json& bad : {Json("1e5"), Json(""), Json("12a"), Json(1e300), Json("+-3"),
                            Json(std::numeric_limits<double>::quiet_NaN()), Json::array(),
                            Json::object(), Json("99999999999999999999")})
        EXPECT_THROW(value::to_id(bad), ValueError) << bad.dump();
}

TEST(Values, TruthinessAndTextForm) {
    for (const Json& f : {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""), Json::array(),
                          Json::object()})
        EXPECT_FALSE(value::truthy(f)) << f.dump();
    for (const Json& t : {Json(true), Json(-1), Json(0.5), Json(" "), Json::array({0})})
        EXPECT_TRUE(value::truthy(t)) << t.dump();
    EXPECT_EQ(value::text_of(nullptr), "None");
    EXPECT_EQ(value::text_of(true), "True");
    EXPECT_EQ(value::text_of(42), "42");
    EXPECT_EQ(value::text_of(2.0), "2.0");
    EXPECT_EQ(value::text_of("ř"), "ř");
    EXPECT_EQ(value::text_or_empty(nullptr), "");
    EXPECT_EQ(value::text_or_empty(0), "");
}

TEST(BridgeDriver, AnswersEachLineAndSurvivesBadInput) {
    test::TempDir home;
    const auto out = test::run_bridge(
        home.path(), {"not json", R"({"method": "_attach_window", "args": []})",
                      R"({"method": "search", "args": [)" + test::nested_arrays(30'000) + "]}",
                      R"({"method": "no_such_method"})", R"([1, 2])"});
    ASSERT_EQ(out.size(), 5u);
    for (const auto& line : out) {
        const Json j = Json::parse(line);
        ASSERT_TRUE(j.contains("error")) << line;
        EXPECT_FALSE(j["error"].get<std::string>().empty());
    }
    EXPECT_EQ(Json::parse(out[3])["error"], "Neznámá funkce „no_such_method“.");
    EXPECT_TRUE(std::filesystem::exists(home.path() / "data" / "temdix.db"));
    EXPECT_TRUE(std::filesystem::exists(home.path() / "data" / "temdix.log"));
}

TEST(BridgeDriver, MethodsListsWhatThePageCanCallWithoutOpeningAStore) {
    test::TempDir home;
    const auto out = test::run_bridge(home.path(), {}, {"--methods"});
    EXPECT_EQ(out, Api::method_names());
    EXPECT_NE(std::find(out.begin(), out.end(), "customer"), out.end());
    EXPECT_FALSE(std::filesystem::exists(home.path() / "data"));
}

}  // namespace
}  // namespace temdix
