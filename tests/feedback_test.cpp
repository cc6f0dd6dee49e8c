// The feedback queue and the housekeeping run against a loopback server.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "app/core/config.hpp"
#include "app/shell/api.hpp"
#include "app/store/paths.hpp"
#include "fake_server.hpp"
#include "silent_names.hpp"
#include "support.hpp"

namespace temdix {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Feedback : public ::testing::Test {
protected:
    explicit Feedback(bool online = true) {
        unsetenv("TEMDIX_NAHLED");
        if (online) unsetenv("TEMDIX_HOME");
        else setenv("TEMDIX_HOME", dir.path().c_str(), 1);
        auto e = saved;
        e.server.url = fake.url();
        e.server.timeouts = {2s, 2s, 5s};
        config::set_endpoints(e);
        open_shop(dir.path());
    }
    // A shop of its own in folder, for a test's row: a close ends its Api.
    void open_shop(const fs::path& folder) {
        test::use_scratch_folders(folder);
        api.reset();
        db = std::make_unique<Database>(paths::database_path());
        api = std::make_unique<Api>(*db);
        // No cloud backup in these runs.
        db->set_setting("cloud_backup", "0");
    }
    ~Feedback() override {
        api.reset();
        db.reset();
        config::set_endpoints(saved);
        unsetenv("TEMDIX_HOME");
    }
    // Queues directly, so no run starts on its own.
    void queue(int n) {
        for (int i = 0; i < n; ++i)
            db->run("INSERT INTO feedback (kind, text, created_at) VALUES ('idea', 'text', '2026-12-01')");
    }
    // The server accepts the ids for which accept answers true, giving each "s<id>".
    void accept(std::function<bool(std::int64_t)> which, bool with_sids = true) {
        fake.on([=](const httplib::Request& req, httplib::Response& res) {
            if (req.path != "/v1/feedback") {
                res.set_content("{}", "application/json");
                return;
            }
            const Json body = Json::parse(req.body);
            Json accepted = Json::array(), sids = Json::object();
            for (const Json& item : body["items"]) {
                const auto id = item["id"].get<std::int64_t>();
                if (!which(id)) continue;
                accepted.push_back(id);
                if (with_sids) sids[std::to_string(id)] = 100 + id;
            }
            res.set_content(Json{{"ok", true}, {"accepted", accepted}, {"sids", sids}}.dump(),
                            "application/json");
        });
    }
    std::vector<std::int64_t> unsent() {
        std::vector<std::int64_t> ids;
        for (const Json& r : db->q("SELECT id FROM feedback WHERE sent_at IS NULL ORDER BY id"))
            ids.push_back(r["id"].get<std::int64_t>());
        return ids;
    }

    test::TempDir dir;
    config::Endpoints saved = config::endpoints();
    test::FakeServer fake;
    std::unique_ptr<Database> db;
    std::unique_ptr<Api> api;
};

TEST_F(Feedback, MessagesGoTwentyAtATimeAndOnlyAcceptedOnesCount) {
    queue(25);
    accept([](std::int64_t) { return true; });
    EXPECT_EQ(api->server_housekeeping(), 20);
    EXPECT_EQ(unsent().size(), 5u);
    EXPECT_EQ(api->call("server_housekeeping", Json::array()), 5);  // the page may run it too
    EXPECT_TRUE(unsent().empty());

    db->run("DELETE FROM feedback");
    queue(5);
    const auto first = db->one("SELECT min(id) AS m FROM feedback")["m"].get<std::int64_t>();
    accept([&](std::int64_t id) { return id == first + 2 || id == first + 4; });
    EXPECT_EQ(api->server_housekeeping(), 2);
    EXPECT_EQ(unsent(), (std::vector<std::int64_t>{first, first + 1, first + 3}));

    // The profile went first, with the shop's contact and counts.
    const auto seen = fake.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().target, "/v1/profile");
    const Json profile = Json::parse(seen.front().body);
    EXPECT_EQ(profile.begin().key(), "fp");
}

TEST_F(Feedback, ScreenshotGoesUpOnlyWithAServerIdAndIsThenDeleted) {
    queue(2);
    const auto rows = db->q("SELECT id FROM feedback ORDER BY id");
    const auto a = rows[0]["id"].get<std::int64_t>(), b = rows[1]["id"].get<std::int64_t>();
    fs::create_directories(paths::data_dir() / "feedback");
    for (auto id : {a, b}) {
        std::ofstream(paths::data_dir() / "feedback" / (std::to_string(id) + ".jpg")) << "jpeg";
        db->run("UPDATE feedback SET shot = ? WHERE id = ?", {std::to_string(id) + ".jpg", id});
    }
    // a with a server id, b without one.
    fake.on([=](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/v1/feedback")
            res.set_content(Json{{"ok", true}, {"accepted", {a, b}}, {"sids", {{std::to_string(a), 7}}}}.dump(),
                            "application/json");
        else res.set_content("{}", "application/json");
    });
    EXPECT_EQ(api->server_housekeeping(), 2);
    EXPECT_FALSE(fs::exists(paths::data_dir() / "feedback" / (std::to_string(a) + ".jpg")));
    EXPECT_TRUE(fs::exists(paths::data_dir() / "feedback" / (std::to_string(b) + ".jpg")));
    bool shot_sent = false;
    for (const auto& s : fake.requests())
        if (s.target == "/v1/feedback/shot/7") {
            shot_sent = true;
            EXPECT_EQ(s.body, "jpeg");
            EXPECT_EQ(s.header("Content-Type"), "image/jpeg");
            EXPECT_FALSE(s.header("x-temdix-fp").empty());
        }
    EXPECT_TRUE(shot_sent);
}

TEST_F(Feedback, RefusedMessagesAreNotQueued) {
    struct Case {
        Json kind, text;
        bool queued;
    } cases[] = {{"bug", "abc", true},   {"Bug", "abc", false}, {"", "abc", false},
                 {"idea", "  ab  ", false}, {"other", nullptr, false}};
    fake.answer(200, "{}");
    for (const auto& c : cases)
        EXPECT_EQ(api->send_feedback(c.kind, c.text, "", "", false), c.queued) << c.kind << c.text;
    const Json row = db->one("SELECT text FROM feedback");
    EXPECT_EQ(row["text"], "abc");
    // The queued message started a run of its own; it holds the run's lock
    // until it ends, so a second run waits for it before the store goes away.
    ASSERT_TRUE(test::eventually([&] {
        for (const auto& r : fake.requests())
            if (r.target == "/v1/feedback") return true;
        return false;
    }));
    api->server_housekeeping();
}

// The close ends the round a message started at once, whatever the server
// does with it or however long its name takes to find, and the message stays
// queued for the next round.
TEST_F(Feedback, TheCloseEndsTheRoundAMessageStartedAndKeepsTheMessage) {
    const struct Case {
        const char* what;
        bool silent_name;
    } cases[] = {{"a server that takes the message and never answers", false},
                 {"a name server that never answers", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir home;
        open_shop(home.path());
        test::SilentNames silent;
        fake.on([this](const httplib::Request& req, httplib::Response& res) {
            if (req.path == "/v1/feedback") fake.stall(60s);
            res.set_content("{}", "application/json");
        });
        if (c.silent_name) {
            auto e = config::endpoints();
            e.server.url = "https://feedback.silent.test";
            config::set_endpoints(e);
        }
        const std::size_t asked = fake.requests().size();
        ASSERT_TRUE(api->send_feedback("bug", "Nejde tisk.", "", "", false));
        ASSERT_TRUE(test::eventually([&] {
            if (c.silent_name) return test::SilentNames::waiting() > 0;
            for (std::size_t i = asked; i < fake.requests().size(); ++i)
                if (fake.requests()[i].target == "/v1/feedback") return true;
            return false;
        }));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(api->_close(10s));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms * test::SLOWER);
        api.reset();
        db = std::make_unique<Database>(paths::database_path());
        EXPECT_EQ(unsent().size(), 1u);
        db.reset();
        auto e = config::endpoints();
        e.server.url = fake.url();
        config::set_endpoints(e);
    }
}

// A round that outlives its cut (a step no cancel reaches) is named in the
// log, and the close waits for it no more than a moment, also where it holds
// the store in a write: the close lets the store go where nothing holds it,
// and starts no round.
TEST_F(Feedback, TheCloseNamesARoundThatOutlivesItsLimit) {
    const struct Case {
        const char* what;
        bool holds_store;
    } cases[] = {{"a round that holds nothing", false}, {"a round in a write of the store", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir home;
        open_shop(home.path());
        test::LogCapture log;
        std::promise<void> release;
        const std::shared_future<void> held = release.get_future().share();
        std::atomic<bool> in_write = false;
        ASSERT_TRUE(api->_start_round("stuck", [&, held] {
            if (!c.holds_store) return held.wait();
            db->transaction([&] {
                db->set_setting("stuck", "1");
                in_write = true;
                held.wait();
            });
        }));
        if (c.holds_store) {
            ASSERT_TRUE(test::eventually([&] { return in_write.load(); }));
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(api->_close(10s));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, Api::ROUNDS_END_WITHIN + 500ms * test::SLOWER);
        ASSERT_GE(log.warnings().size(), 1u);
        EXPECT_NE(log.warnings()[0].find("práce na pozadí ještě běží: stuck."), std::string::npos)
            << log.warnings()[0];
        EXPECT_FALSE(api->_start_round("later", [] {}));
        if (!c.holds_store) {
            EXPECT_THROW(db->q("SELECT 1"), std::exception);
        }
        release.set_value();
        api.reset();
        db.reset();
    }
}

class FeedbackOffline : public Feedback {
protected:
    FeedbackOffline() : Feedback(false) {}
};

TEST_F(FeedbackOffline, NothingIsSentWhileOnlineServicesAreOff) {
    queue(3);
    db->set_setting("cloud_backup", "1");
    EXPECT_EQ(api->server_housekeeping(), 0);
    EXPECT_EQ(unsent().size(), 3u);
    EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace temdix
