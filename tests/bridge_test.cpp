#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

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

class PageFailures : public test::StoreTest {
protected:
    std::string error_of(std::string_view method, const Json& args) {
        try {
            api.call(method, args);
        } catch (const ValueError& e) {
            return e.what();
        } catch (const std::exception& e) {
            return std::string("not a ValueError: ") + e.what();
        }
        return "";
    }
    Api api{*db};
};

TEST_F(PageFailures, EveryFailureIsOneWholeCzechSentence) {
    const std::string nul("a\0b", 3);
    const std::vector<std::tuple<std::string, Json, std::string>> cases{
        // A quoted value goes on past a NUL, which shows as its visible sign.
        {"customer", Json::array({nul}), "Hodnota „a\u2400b“ není celé číslo."},
        {"car", Json::array({nul + "\u0161"}), "Hodnota „a\u2400b\u0161“ není celé číslo."},
        {"x" + nul, Json::array(), "Neznámá funkce „xa\u2400b“."},
        {"restore_repair", Json::array({Json::object()}), "Opravu se nepodařilo obnovit."},
    };
    for (const auto& [method, args, sentence] : cases)
        EXPECT_EQ(error_of(method, args), sentence) << method;

    // SQLite's own words (here: the store already closed) go to the log; the
    // page gets the general sentence.
    db->close();
    EXPECT_EQ(error_of("customers", Json::array()), Api::FAILED);
}

TEST_F(PageFailures, AStoreHeldByAnotherProgramAsksToTryAgain) {
    sqlite3_busy_timeout(db->conn(), 50);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db->path().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const Json eva = Json::array({{{"name", "Eva Nová"}}});
    EXPECT_EQ(error_of("save_customer", eva),
              "Databázi právě používá jiný program. Zkuste to za chvíli znovu.");
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(api.call("save_customer", eva)["ok"], true);
}

TEST(BridgeDriver, AnswersWhatItCannotReadAsTheWindowDoes) {
    test::TempDir home;
    const std::vector<std::pair<std::string, std::string>> lines{
        {R"({"method": "customer", "args": ["\ud800"]})", "Neplatné volání programu."},
        {R"({"method": "search", "args": [)" + test::nested_arrays(511) + "]}",
         "Neplatné volání programu."},
        {"{\"method\": \"customer\", \"args\": [\"\xff\"]}", "Neplatné volání programu."},
        {R"({"method": "customer", "args": [1e999]})", "Neplatné volání programu."},
        {R"({"method": "customer", "args": ["a\u0000b"]})", "Hodnota „a\u2400b“ není celé číslo."},
        {R"({"method": "restore_repair", "args": [{"id": 1}]})", "Opravu se nepodařilo obnovit."},
    };
    std::vector<std::string> in;
    for (const auto& [line, error] : lines) in.push_back(line);
    const auto out = test::run_bridge(home.path(), in);
    ASSERT_EQ(out.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Json j = Json::parse(out[i]);
        EXPECT_EQ(j.value("error", ""), lines[i].second) << lines[i].first;
    }
}

TEST(BridgeDriver, ADataFolderItMayNotWriteEndsTheStartInCzech) {
    namespace fs = std::filesystem;
    test::TempDir home;
    ASSERT_EQ(test::run_bridge(home.path(), {}).size(), 0u);  // makes the store and its log
    const fs::path data = home.path() / "data";
    // Its owner, whose rights the folder withdraws; root would pass any of them.
    const bool root = geteuid() == 0;
    const uid_t owner = root ? 65534 : geteuid();
    const gid_t group = root ? 65534 : getegid();
    if (root) {
        ASSERT_EQ(chown(data.c_str(), owner, group), 0);
        for (const auto& e : fs::directory_iterator(data)) ASSERT_EQ(chown(e.path().c_str(), owner, group), 0);
    }
    fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);

    const fs::path err = home.path() / "stderr.txt";
    std::vector<std::string> env{"TEMDIX_HOME=" + home.path().string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = TEMDIX_BRIDGE;
    char* argv[] = {program.data(), nullptr};
    const int out = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(out, 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in, 0);
        dup2(out, 2);
        if (root && (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(owner) != 0)) _exit(126);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    ::close(out);
    ::close(in);
    int status = 0;
    waitpid(pid, &status, 0);
    fs::permissions(data, fs::perms::owner_all);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    std::ifstream said(err);
    std::string line;
    std::getline(said, line);
    EXPECT_EQ(line, "temdix-bridge: Do databáze " + (data / "temdix.db").string() + " nelze zapisovat.");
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
