/*
 * Tests the page-call bridge from three sides. First come bridge::Registry, which binds named
 * Target members with parameter defaults and converts loosely typed JSON arguments, and the value
 * helpers behind those conversions. Then comes the bridge program itself, fed lines on its
 * standard input through test helpers, including a run against a fake server whose replies are
 * held back. PageFailures calls Api directly on a test::StoreTest database to check the sentences
 * failures turn into. Each driver test uses a TempDir home of its own, so stores, logs and update
 * folders never carry over between runs.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

#include "app/core/codec.hpp"
#include "app/core/crypto.hpp"
#include "app/shell/api.hpp"
#include "app/shell/bridge.hpp"
#include "app/core/values.hpp"
#include "fake_server.hpp"
#include "support.hpp"

namespace temdix {
namespace {

using value::Id;

// Gives the registry plain members to bind: lookup echoes its converted arguments back so a test
// can see what conversion made of them, flag returns its bool, and fail throws a ValueError whose
// text must reach the caller unchanged.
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
        // id is required, while other defaults to null and data to a string; defaults fill only
        // trailing arguments, so one argument gets both defaults and none at all is refused for
        // the missing id.
        r.add("lookup", &Target::lookup, {"id", {"other", nullptr}, {"data", "výchozí"}});
        r.add("flag", &Target::flag, {"on"});
        r.add("fail", &Target::fail, {});
    }
    // Runs one call and returns the exception text, or an empty string when the call succeeded, so
    // refused calls can be compared by their exact message.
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
    // Conversion trace: " 7 " is trimmed to id 7, 2.9 is truncated to other 2, and the object
    // passes through as data untouched.
    EXPECT_EQ(r.call(t, "lookup", Json::array({" 7 ", 2.9, {{"a", 1}}})),
              (Json{{"id", 7}, {"other", 2}, {"data", {{"a", 1}}}}));
    // A bool parameter takes truthiness, not type: an empty string is false, and an array holding
    // a zero is true because it is not empty.
    EXPECT_EQ(r.call(t, "flag", Json::array({""})), false);
    EXPECT_EQ(r.call(t, "flag", Json::array({Json::array({0})})), true);
    // A JSON true converts to id 1.
    EXPECT_TRUE(r.call(t, "lookup", Json::array({true}))["id"] == 1);
}

TEST_F(Dispatch, RefusedCalls) {
    // Each tuple is method, arguments and exact message: a missing required argument, one argument
    // too many, a name beginning with an underscore that the page may not call, an unknown name,
    // three ids that are no integer, and an exception thrown by the bound member itself.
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
    // The method name is streamed on failure so a broken case can be told apart.
    for (const auto& [name, args, message] : cases) EXPECT_EQ(error_of(name, args), message) << name;
}

TEST(Values, IdConversion) {
    // Numbers are truncated toward zero (3.99 gives 3, -3.99 gives -3), bools give 1 or 0, and
    // strings are trimmed of surrounding whitespace, a no-break space and a tab included, and may
    // carry a leading plus.
    const std::vector<std::pair<Json, Id>> good{
        {5, 5}, {-2, -2}, {true, 1}, {false, 0}, {3.99, 3}, {-3.99, -3}, {" 12 ", 12}, {"+4", 4},
        {"\u00a08\t", 8}};
    for (const auto& [in, out] : good) EXPECT_EQ(value::to_id(in), out) << in.dump();
    // Rejected: exponent notation and trailing letters in strings, the empty string, a doubled
    // sign, a double far too large for an id, NaN, arrays and objects, and a twenty-digit string
    // that overflows; each must throw ValueError instead of giving a clipped number.
    for (const Json& bad : {Json("1e5"), Json(""), Json("12a"), Json(1e300), Json("+-3"),
                            Json(std::numeric_limits<double>::quiet_NaN()), Json::array(),
                            Json::object(), Json("99999999999999999999")})
        EXPECT_THROW(value::to_id(bad), ValueError) << bad.dump();
}

TEST(Values, TruthinessAndTextForm) {
    // Falsy are null, false, zero as integer or double, the empty string and empty containers;
    // below, a single space and a non-empty array count as truthy.
    for (const Json& f : {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""), Json::array(),
                          Json::object()})
        EXPECT_FALSE(value::truthy(f)) << f.dump();
    for (const Json& t : {Json(true), Json(-1), Json(0.5), Json(" "), Json::array({0})})
        EXPECT_TRUE(value::truthy(t)) << t.dump();
    // text_of spells null and true as None and True and keeps the .0 of a whole double, whereas
    // text_or_empty gives an empty string for null and for 0.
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
    // Five bad lines: text that is no JSON, a call to an internal method, an argument nested
    // 30,000 arrays deep, an unknown method without args, and a bare array instead of an object;
    // the bridge must answer each with exactly one line and keep running.
    const auto out = test::run_bridge(
        home.path(), {"not json", R"({"method": "_attach_window", "args": []})",
                      R"({"method": "search", "args": [)" + test::nested_arrays(30'000) + "]}",
                      R"({"method": "no_such_method"})", R"([1, 2])"});
    ASSERT_EQ(out.size(), 5u);
    for (const auto& line : out) {
        const Json j = Json::parse(line);
        ASSERT_TRUE(j.contains("error")) << line;
        // Every answer is an object with a non-empty error string and nothing else is checked,
        // since the messages differ per line.
        EXPECT_FALSE(j["error"].get<std::string>().empty());
    }
    // The fourth answer shows that a call with no args member still reaches the method lookup,
    // which names the unknown method.
    EXPECT_EQ(Json::parse(out[3])["error"], "Neznámá funkce „no_such_method“.");
    // Even a run that met only bad input has created the store and its log under the home's data
    // folder.
    EXPECT_TRUE(std::filesystem::exists(home.path() / "data" / "temdix.db"));
    EXPECT_TRUE(std::filesystem::exists(home.path() / "data" / "temdix.log"));
}

// A script's input ends while a round the bridge started still waits on the
// service's own server: the bridge ends as the window does, at once and with
// status 0, and what the round was about stays for a later one to finish.
TEST(BridgeDriver, EndsAtOnceWhileItsRoundsWaitOnAServer) {
    using namespace std::chrono_literals;
    namespace fs = std::filesystem;
    enum class Round { feedback, update, phone };
    // Stands for a server that does not answer while the test runs; the bridge must end whatever
    // the hold.
    constexpr auto NEVER = 600s;
    const struct Case {
        const char* what;
        Round round;
        std::chrono::milliseconds answer_after;
    } cases[] = {
        {"the feedback round, the server answering after 3 s", Round::feedback, 3s},
        {"the feedback round, the server never answering", Round::feedback, NEVER},
        {"the update's download, the server answering after 3 s", Round::update, 3s},
        {"the update's download, the server never answering", Round::update, NEVER},
        {"the phone's first sync, the server answering after 3 s", Round::phone, 3s},
        {"the phone's first sync, the server never answering", Round::phone, NEVER},
    };
    const test::Signer publisher;
    // The installer's size and SHA-256 go into the manifest that the publisher signs, and the
    // later round's download must come out as that file.
    const std::string installer(300'000, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir home;
        // Read by the server handler on the server's own threads, hence atomic; while true it
        // holds the round's request, and it is cleared before the later bridge starts.
        std::atomic<bool> stall{true};
        test::FakeServer fake;
        const std::string manifest =
            Json{{"version", "9.0"}, {"size", installer.size()}, {"file", "setup.bin"},
                 {"url", fake.url() + "/files/setup.bin"},
                 {"sha256", codec::hex(crypto::sha256(installer))}}
                .dump();
        // The one path whose request is held: the feedback upload, the installer download, or the
        // phone's operations fetch.
        const std::string stalled = c.round == Round::feedback ? "/v1/feedback"
                                    : c.round == Round::update ? "/files/setup.bin"
                                                               : "/v1/m/ops";
        fake.on([&](const httplib::Request& req, httplib::Response& res) {
            // The hold comes before the reply is filled in, so the request stays open for
            // answer_after and then gets its normal answer.
            if (stall && req.path == stalled) fake.stall(c.answer_after);
            if (req.path == "/v1/feedback") {
                const Json sent = Json::parse(req.body);
                Json accepted = Json::array();
                // The reply accepts every item id it was sent, so the later round's housekeeping
                // can report what went through.
                for (const Json& item : sent["items"]) accepted.push_back(item["id"]);
                res.set_content(Json{{"ok", true}, {"accepted", accepted}}.dump(), "application/json");
            } else if (req.path == "/v1/update") {
                // The manifest and its signature travel base64url-encoded, signed with the key
                // that TEMDIX_UPDATE_KEYS hands to the bridge.
                res.set_content(Json{{"update", true},
                                     {"manifest", codec::base64url(manifest)},
                                     {"sig", codec::base64url(publisher.sign(manifest))},
                                     {"notes", Json::array()}}
                                    .dump(),
                                "application/json");
            } else if (req.path == "/files/setup.bin") {
                res.set_content(installer, "application/octet-stream");
            } else if (req.path == "/v1/m/ops") {
                res.set_content(R"({"ops":[]})", "application/json");
            } else if (req.path == "/v1/m/devices") {
                res.set_content(R"({"ok":true,"devices":[]})", "application/json");
            } else {
                res.set_content("{}", "application/json");
            }
        });
        // Counts requests of the given method whose target begins with path, from the fake
        // server's record of everything it received.
        const auto seen = [&](const std::string& method, const std::string& path) {
            const auto all = fake.requests();
            return std::count_if(all.begin(), all.end(), [&](const test::Seen& r) {
                return r.method == method && r.target.starts_with(path);
            });
        };
        // The bridge reaches the fake server through TEMDIX_SERVER_URL, with TEMDIX_UPDATE_TEST
        // set to 1 and the publisher's public key given under the name publisher.
        const std::vector<std::pair<std::string, std::string>> env{
            {"TEMDIX_SERVER_URL", fake.url()},
            {"TEMDIX_UPDATE_TEST", "1"},
            {"TEMDIX_UPDATE_KEYS", "publisher=" + publisher.public_b64()}};
        const fs::path data = home.path() / "Temdix";
        {
            test::LiveBridge bridge(home.path(), env);
            ASSERT_EQ(bridge.call("cloud_toggle", {false})["result"]["on"], false);
            switch (c.round) {
                case Round::feedback:
                    ASSERT_EQ(bridge.call("send_feedback", {"bug", "Nejde tisk."}), Json({{"result", true}}));
                    break;
                case Round::update:
                    ASSERT_EQ(bridge.call("update_check")["result"]["update"], true);
                    ASSERT_EQ(bridge.call("update_start"), Json({{"result", true}}));
                    break;
                case Round::phone:
                    ASSERT_EQ(bridge.call("mobile_pair")["result"]["ok"], true);
                    break;
            }
            // Input is ended only after the held request has reached the server, so the bridge is
            // truly mid-round; feedback is a POST, the download and the phone's fetch are GETs.
            ASSERT_TRUE(test::eventually([&] { return seen(c.round == Round::feedback ? "POST" : "GET", stalled) > 0; },
                                         std::chrono::seconds(20 * test::SLOWER)));
            // end_input ends the bridge's input and waits up to 30 s; the bridge must exit with
            // status 0 in under a second, scaled by SLOWER, however long the server would hold on.
            const auto end = bridge.end_input(std::chrono::seconds(30));
            EXPECT_EQ(end.status, std::optional<int>(0));
            EXPECT_LT(end.took, std::chrono::milliseconds(1000 * test::SLOWER));
        }
        // Read after the bridge's scope has closed; the last log line must be the INFO line the
        // bridge writes as it ends.
        std::ifstream log_file(data / "temdix.log");
        std::stringstream log;
        log << log_file.rdbuf();
        EXPECT_TRUE(log.str().ends_with(" INFO Temdix skončil.\n")) << log.str();
        if (c.round == Round::update) {
            // The cut download left no file behind, not even its temporary.
            EXPECT_TRUE(fs::is_empty(data / "updates"));
        }

        // A later round, the server answering at once, finishes what was kept.
        stall = false;
        // A fresh bridge on the same home takes up what the first one kept.
        test::LiveBridge later(home.path(), env);
        switch (c.round) {
            case Round::feedback:
                // Housekeeping sends the feedback kept from the cut round and answers 1, matching
                // the single item sent.
                EXPECT_EQ(later.call("server_housekeeping"), Json({{"result", 1}}));
                break;
            case Round::update: {
                ASSERT_EQ(later.call("update_check")["result"]["update"], true);
                ASSERT_EQ(later.call("update_start"), Json({{"result", true}}));
                Json progress;
                // Polls update_progress until the phase leaves downloading, keeping the last
                // answer so a failure shows it.
                EXPECT_TRUE(test::eventually(
                    [&] { return (progress = later.call("update_progress")["result"])["phase"] != "downloading"; },
                    std::chrono::seconds(20 * test::SLOWER)));
                EXPECT_EQ(progress["phase"], "ready") << progress;
                EXPECT_TRUE(fs::is_regular_file(data / "updates" / "setup.bin"));
                break;
            }
            case Round::phone: {
                // The pairing outlived the cut; a manual sync then sends exactly one PUT to
                // /v1/m/snap, counted against the total before it.
                EXPECT_EQ(later.call("mobile_status")["result"]["paired"], true);
                const auto snaps = seen("PUT", "/v1/m/snap");
                EXPECT_EQ(later.call("mobile_sync_now")["result"]["ok"], true);
                EXPECT_EQ(seen("PUT", "/v1/m/snap"), snaps + 1);
                break;
            }
        }
        // The later bridge must also end with status 0.
        EXPECT_EQ(later.end_input(std::chrono::seconds(30)).status, std::optional<int>(0));
    }
}

// Calls Api on the StoreTest database and keeps ValueError text, which the page shows, apart from
// other exceptions, whose text gets a prefix so a wrong type shows in the comparison.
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
    // Three bytes with a NUL in the middle; the length constructor keeps it, where a C string
    // would stop at the NUL.
    const std::string nul("a\0b", 3);
    // In quoted values and method names a NUL shows as U+2400 and the text goes on past it, the š
    // case proving that letters after it still arrive; restore_repair with an empty object is
    // refused with its own sentence.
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
    // With the store closed, the SQLite error text stays out of the answer and the page gets
    // Api::FAILED.
    EXPECT_EQ(error_of("customers", Json::array()), Api::FAILED);
}

TEST_F(PageFailures, AStoreHeldByAnotherProgramAsksToTryAgain) {
    // A 50 ms busy timeout makes the blocked write give up quickly.
    sqlite3_busy_timeout(db->conn(), 50);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db->path().c_str(), &other), SQLITE_OK);
    // A second connection takes the write lock with BEGIN IMMEDIATE and holds it until the
    // rollback below.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const Json eva = Json::array({{{"name", "Eva Nová"}}});
    EXPECT_EQ(error_of("save_customer", eva),
              "Databázi právě používá jiný program. Zkuste to za chvíli znovu.");
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // Once the lock is gone the same save succeeds, so the refusal left the store usable.
    EXPECT_EQ(api.call("save_customer", eva)["ok"], true);
}

TEST(BridgeDriver, AnswersWhatItCannotReadAsTheWindowDoes) {
    test::TempDir home;
    // The lone surrogate escape, arrays nested 511 deep, a raw 0xFF byte that is no UTF-8 and a
    // number too large for a double all fail the parse and get the same invalid-call sentence; the
    // escaped NUL parses and then fails integer conversion like any other text.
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
    // Answers come back one per line in input order, so each is matched with its own line by
    // index.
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
    // As root the owner and group become 65534; otherwise the test's own ids stay.
    const uid_t owner = root ? 65534 : geteuid();
    const gid_t group = root ? 65534 : getegid();
    if (root) {
        ASSERT_EQ(chown(data.c_str(), owner, group), 0);
        // The store and log inside are handed over too, so folder and files have one owner.
        for (const auto& e : fs::directory_iterator(data)) ASSERT_EQ(chown(e.path().c_str(), owner, group), 0);
    }
    // Read and search only: the store can be found, but no file can be created in the folder.
    fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);

    const fs::path err = home.path() / "stderr.txt";
    // A minimal environment: the home points the bridge at this folder, and PATH is fixed.
    std::vector<std::string> env{"TEMDIX_HOME=" + home.path().string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = TEMDIX_BRIDGE;
    char* argv[] = {program.data(), nullptr};
    // stderr goes to a file and stdin is /dev/null, so the bridge gets no calls and its start-up
    // message is the only output.
    const int out = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(out, 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in, 0);
        dup2(out, 2);
        // Supplementary groups, then gid, then uid are dropped in that order, since after setuid
        // the others could no longer change; 126 marks a failed drop and 127 a failed exec, both
        // distinct from the expected exit 1.
        if (root && (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(owner) != 0)) _exit(126);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    ::close(out);
    ::close(in);
    int status = 0;
    waitpid(pid, &status, 0);
    // Rights come back before any check, so the TempDir can remove the folder even when an
    // expectation fails.
    fs::permissions(data, fs::perms::owner_all);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    std::ifstream said(err);
    std::string line;
    std::getline(said, line);
    // The first stderr line names the database path and says that it cannot be written to.
    EXPECT_EQ(line, "temdix-bridge: Do databáze " + (data / "temdix.db").string() + " nelze zapisovat.");
}

TEST(BridgeDriver, MethodsListsWhatThePageCanCallWithoutOpeningAStore) {
    test::TempDir home;
    // --methods prints the page-callable names one per line, which must equal Api::method_names,
    // and creates no data folder.
    const auto out = test::run_bridge(home.path(), {}, {"--methods"});
    EXPECT_EQ(out, Api::method_names());
    EXPECT_NE(std::find(out.begin(), out.end(), "customer"), out.end());
    EXPECT_FALSE(std::filesystem::exists(home.path() / "data"));
}

}  // namespace
}  // namespace temdix
