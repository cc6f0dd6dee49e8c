#include "app/backups/cloudbackup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "app/core/codec.hpp"
#include "app/core/config.hpp"
#include "app/store/paths.hpp"
#include "app/shell/api.hpp"
#include "fake_server.hpp"
#include "support.hpp"

namespace temdix::cloudbackup {
namespace {
using namespace std::string_literals;

const std::string KEY(32, '\x5a');

TEST(CloudContainer, SealsWithFreshNoncesAndOpensToThePayload) {
    const std::string payload = "SQLite format 3\0 a store"s;
    const std::string a = _enc(payload, KEY), b = _enc(payload, KEY);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.substr(0, 3), "CB1");
    EXPECT_EQ(_dec(a, KEY), payload);
    EXPECT_EQ(_dec(b, KEY), payload);

    const std::string empty = _enc("", KEY);
    EXPECT_EQ(empty.size(), 39u);
    EXPECT_EQ(_dec(empty, KEY), "");
}

TEST(CloudContainer, RefusesEveryChangeBeforeUsingAByte) {
    const std::string good = _enc("photo bytes", KEY);
    struct Case {
        const char* what;
        std::string blob;
        std::string key;
        const char* message;  // null: the authentication failure
    };
    const auto flip = [&](std::size_t at) {
        std::string b = good;
        b[at] ^= 0x01;
        return b;
    };
    const Case cases[] = {
        {"magic", flip(0), KEY, "Tohle není záloha Temdixu."},
        {"nonce", flip(5), KEY, nullptr},
        {"body", flip(16), KEY, nullptr},
        {"tag", flip(good.size() - 1), KEY, nullptr},
        {"cut to 30 bytes", good.substr(0, 30), KEY, nullptr},
        {"cut to 2 bytes", good.substr(0, 2), KEY, "Tohle není záloha Temdixu."},
        {"empty", "", KEY, "Tohle není záloha Temdixu."},
        {"another key", good, std::string(32, 'x'), nullptr},
    };
    for (const auto& c : cases) {
        try {
            _dec(c.blob, c.key);
            ADD_FAILURE() << c.what << " opened";
        } catch (const ContainerError& e) {
            if (c.message) EXPECT_STREQ(e.what(), c.message) << c.what;
            else EXPECT_STRNE(e.what(), "Tohle není záloha Temdixu.") << c.what;
        }
    }
}

TEST(CloudContainer, InflatingStopsAtTheCap) {
    const std::string big(2 << 20, 'a');
    EXPECT_THROW(_dec(_enc(big, KEY), KEY, 1 << 20), ContainerError);
    EXPECT_EQ(_dec(_enc(big, KEY), KEY, 2 << 20).size(), big.size());
}

TEST(CloudContainer, RecoveryCodeGroupsTheKeyForReading) {
    const std::string code = _group_code(KEY);
    ASSERT_EQ(code.size(), 64u);
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (i % 5 == 4) EXPECT_EQ(code[i], '-') << i;
        else EXPECT_TRUE((code[i] >= 'A' && code[i] <= 'Z') || (code[i] >= '2' && code[i] <= '7'));
    }
    EXPECT_EQ(_group_code("\xfb\xff\xbf"), "7P73-6");
}

}  // namespace
}  // namespace temdix::cloudbackup

// ---- Against a loopback server ----

namespace temdix::cloudbackup {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The service's server as far as backups go: objects kept by path.
struct Storage {
    std::mutex lock;
    std::map<std::string, std::string> objects;
    std::string key_text = codec::base64url(std::string(32, '\x11'));
    std::set<std::string> failing;  // paths whose uploads answer 500
    Json db_reply = {{"ok", true}};
    int key_requests = 0;

    void serve(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard guard(lock);
        const std::string& p = req.path;
        if (p == "/v1/backup/key") {
            ++key_requests;
            res.set_content(Json{{"ok", true}, {"key", key_text}}.dump(), "application/json");
        } else if (p == "/v1/backup/list") {
            Json dbs = Json::array(), files = Json::array();
            for (const auto& [path, body] : objects) {
                if (path.starts_with("/v1/backup/db/"))
                    dbs.push_back({{"date", path.substr(14)}, {"size", body.size()}});
                else files.push_back(path.substr(17));
            }
            res.set_content(Json{{"dbs", dbs}, {"files", files}}.dump(), "application/json");
        } else if (req.method == "PUT") {
            if (failing.count(p)) {
                res.status = 500;
                return;
            }
            if (p.starts_with("/v1/backup/db/") && db_reply.value("ok", false) != true) {
                res.set_content(db_reply.dump(), "application/json");
                return;
            }
            objects[p] = req.body;
            res.set_content(R"({"ok": true})", "application/json");
        } else if (const auto it = objects.find(p); it != objects.end()) {
            res.set_content(it->second, "application/octet-stream");
        } else {
            res.status = 404;
        }
    }
};

class CloudOnline : public ::testing::Test {
protected:
    CloudOnline() {
        unsetenv("TEMDIX_HOME");
        unsetenv("TEMDIX_NAHLED");
        test::use_scratch_folders(dir.path());
        auto e = saved;
        e.server.url = fake.url();
        e.server.timeouts = {2s, 2s, 5s};
        config::set_endpoints(e);
        fake.on([this](const httplib::Request& q, httplib::Response& r) { storage.serve(q, r); });
        db = std::make_unique<Database>(paths::database_path());
        api = std::make_unique<Api>(*db);
    }
    ~CloudOnline() override {
        api.reset();
        db.reset();
        config::set_endpoints(saved);
    }

    fs::path photo(const std::string& car, const std::string& name, const std::string& bytes) {
        const fs::path p = paths::data_dir() / "photos" / car / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // A store this program made, then changed as given: the bytes of its file.
    std::string store_file(const std::string& name, const std::function<void(Database&)>& change) {
        const fs::path p = dir.path() / (name + ".db");
        {
            Database d(p);
            change(d);
        }
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    void offer(const std::string& day, const std::string& store) {
        storage.objects["/v1/backup/db/" + day] = _enc(store, std::string(32, '\x11'));
    }
    std::vector<std::string> puts() const {
        std::vector<std::string> out;
        for (const auto& s : fake.requests())
            if (s.method == "PUT") out.push_back(s.target);
        return out;
    }

    test::TempDir dir;
    config::Endpoints saved = config::endpoints();
    Storage storage;
    test::FakeServer fake;
    std::unique_ptr<Database> db;
    std::unique_ptr<Api> api;
};

TEST_F(CloudOnline, BackupSendsTheStoreAndOnlyPhotosTheServerLacks) {
    test::FixedClock clock("2026-12-14T18:05:09");
    photo("1", "aaaaaaaaaaaaaaaa.jpg", "jpeg one");
    photo("2", "bbbbbbbbbbbbbbbb_t.jpg", "jpeg two");
    storage.failing.insert("/v1/backup/files/2/bbbbbbbbbbbbbbbb_t.jpg");

    const Json first = api->cloud_backup_now();
    EXPECT_EQ(first.dump(),
              R"({"ok":true,"available":true,"ready":true,"on":true,"last":"2026-12-14T18:05","error":"","photos":1})");
    EXPECT_EQ(storage.key_requests, 1);
    for (const auto& s : fake.requests()) {
        EXPECT_FALSE(s.header("x-temdix-fp").empty()) << s.target;
        EXPECT_FALSE(s.header("x-temdix-secret").empty()) << s.target;
        EXPECT_FALSE(s.has("Content-Type")) << s.target;
    }
    // The store went up sealed and opens to a whole database.
    const std::string sealed = storage.objects.at("/v1/backup/db/2026-12-14");
    const std::string store = _dec(sealed, std::string(32, '\x11'));
    EXPECT_EQ(store.substr(0, 15), "SQLite format 3");

    storage.failing.clear();
    const auto before = puts().size();
    EXPECT_EQ(api->cloud_backup_now()["photos"], 1);
    const auto after = puts();
    ASSERT_EQ(after.size(), before + 2);
    EXPECT_EQ(after[before], "/v1/backup/db/2026-12-14");
    EXPECT_EQ(after[before + 1], "/v1/backup/files/2/bbbbbbbbbbbbbbbb_t.jpg");
    EXPECT_EQ(storage.key_requests, 1);  // cached as sent
}

TEST_F(CloudOnline, RefusedUploadIsRecordedAndSendsNoPhoto) {
    photo("1", "aaaaaaaaaaaaaaaa.jpg", "jpeg");
    storage.db_reply = {{"ok", false}};
    const Json a = api->cloud_backup_now();
    EXPECT_EQ(a.dump(),
              R"({"ok":false,"error":"Zálohu se nepodařilo nahrát.","available":true,"ready":true,"on":true,"last":""})");
    EXPECT_EQ(db->get_setting("cloud_error"), "Zálohu se nepodařilo nahrát.");
    EXPECT_EQ(puts().size(), 1u);

    storage.db_reply = {{"ok", false}, {"error", "offline"}};
    EXPECT_EQ(api->cloud_backup_now()["error"],
              "Nejde se spojit se serverem. Záloha proběhne sama, až bude internet.");
}

TEST_F(CloudOnline, KeyMustBeThirtyTwoBytesAndIsKeptAsSent) {
    storage.key_text = codec::base64url(std::string(16, 'k'));
    EXPECT_THROW(_key(), std::runtime_error);
    EXPECT_FALSE(online::installation_state::load().contains("bkey"));
    EXPECT_EQ(api->cloud_code(), (Json{{"ok", false}, {"error", "Nejde se spojit se serverem."}}));

    const std::string key(32, '\x42');
    for (const bool pad : {false, true}) {
        online::installation_state::update([&](Json& s) { s["bkey"] = codec::base64url(key, pad); });
        EXPECT_EQ(_key(), key) << pad;
    }
    EXPECT_EQ(api->cloud_code()["code"], _group_code(key));
    EXPECT_EQ(fs::status(paths::data_dir() / "installation.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CloudOnline, RestoreBringsBackTheDayOrLeavesTheStoreAlone) {
    test::FixedClock clock("2026-12-14T08:00:00");
    db->set_setting("supplier_name", "Dílna U Lípy");
    photo("7", "cccccccccccccccc.jpg", "photo of the day");
    ASSERT_TRUE(api->cloud_backup_now()["ok"]);
    db->set_setting("supplier_name", "Později");
    fs::remove_all(paths::data_dir() / "photos");
    const std::string key(32, '\x11');
    storage.objects["/v1/backup/files/../evil.jpg"] = _enc("x", key);
    storage.objects["/v1/backup/files/noslash.jpg"] = _enc("x", key);
    storage.objects["/v1/backup/files/7/c:d.jpg"] = _enc("x", key);

    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string day, error;
    };
    const Case refused[] = {
        {"no such day", [] {}, "2026-12-01", "Záloha z tohoto dne není k dispozici."},
        {"not a date", [] {}, "../list", "Záloha z tohoto dne není k dispozici."},
        {"tampered", [&] { storage.objects["/v1/backup/db/2026-12-02"] = "CB1" + std::string(40, 'x'); },
         "2026-12-02", "Obnovení se nepodařilo. Současná data zůstala beze změny."},
        {"not a store", [&] { storage.objects["/v1/backup/db/2026-12-03"] = _enc("not sqlite", key); },
         "2026-12-03", "Záloha je poškozená, zkuste jiný den."},
    };
    for (const auto& c : refused) {
        c.arrange();
        EXPECT_EQ(api->cloud_restore(c.day), (Json{{"ok", false}, {"error", c.error}})) << c.what;
        EXPECT_EQ(db->get_setting("supplier_name"), "Později") << c.what;
    }

    EXPECT_EQ(api->cloud_restore("2026-12-14"), (Json{{"ok", true}, {"photos", 1}}));
    EXPECT_EQ(db->get_setting("supplier_name"), "Dílna U Lípy");
    EXPECT_TRUE(fs::exists(paths::data_dir() / "photos" / "7" / "cccccccccccccccc.jpg"));
    EXPECT_FALSE(fs::exists(paths::data_dir() / "evil.jpg"));
    EXPECT_FALSE(fs::exists(paths::data_dir() / "photos" / "noslash.jpg"));
}

TEST_F(CloudOnline, RestoredOlderStoreGetsTheNewerColumns) {
    offer("2026-11-30", store_file("old", [](Database& d) {
        for (const char* c : {"feedback DROP COLUMN shot", "documents DROP COLUMN rate",
                              "repairs DROP COLUMN items"})
            d.run("ALTER TABLE "s + c);
        d.set_setting("supplier_name", "Loňská dílna");
    }));
    ASSERT_EQ(api->cloud_restore("2026-11-30")["ok"], true);
    EXPECT_EQ(db->get_setting("supplier_name"), "Loňská dílna");
    EXPECT_NO_THROW(db->q("SELECT shot FROM feedback"));
    EXPECT_NO_THROW(db->q("SELECT rate FROM documents"));
    EXPECT_NO_THROW(db->q("SELECT items FROM repairs"));
}

TEST_F(CloudOnline, RestoreRefusesAStoreShapedOtherwiseAndKeepsTheLiveOne) {
    db->set_setting("supplier_name", "Dnes");
    struct Case {
        const char* what;
        std::vector<std::string> sql;
    };
    const Case cases[] = {
        {"a column renamed", {"ALTER TABLE cars RENAME COLUMN customer_id TO owner_id"}},
        {"a table of other columns",
         {"DROP TABLE cars", "CREATE TABLE cars (id INTEGER PRIMARY KEY, owner INTEGER)"}},
        {"a trigger",
         {"CREATE TRIGGER sweep AFTER INSERT ON customers BEGIN DELETE FROM documents; END"}},
        {"a view", {"CREATE VIEW everyone AS SELECT * FROM customers"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string day = "2026-10-1" + std::to_string(n++);
        offer(day, store_file(day, [&](Database& d) {
            d.set_setting("supplier_name", "Ze zálohy");
            for (const auto& sql : c.sql) d.run(sql);
        }));
        EXPECT_EQ(api->cloud_restore(day),
                  (Json{{"ok", false}, {"error", "Záloha je poškozená, zkuste jiný den."}}))
            << c.what;
        EXPECT_EQ(db->get_setting("supplier_name"), "Dnes") << c.what;
        EXPECT_TRUE(db->q("SELECT name FROM sqlite_schema WHERE type IN ('trigger', 'view')").empty())
            << c.what;
        EXPECT_NO_THROW(db->q("SELECT customer_id FROM cars")) << c.what;
    }
    // The next start opens the store as it was.
    db.reset();
    EXPECT_EQ(Database(paths::database_path()).get_setting("supplier_name"), "Dnes");
}

TEST_F(CloudOnline, RestoreFailingInsideTheCopySaysSoAndKeepsTheLiveStore) {
    offer("2026-11-29", store_file("big", [](Database& d) {
        d.set_setting("supplier_name", "Ze zálohy");
        d.set_setting("notes", std::string(2 << 20, 'x'));
    }));
    db->set_setting("supplier_name", "Dnes");
    // The live file may not grow: the copy runs out of room halfway.
    const Json pages = db->one("PRAGMA page_count")["page_count"];
    db->one("PRAGMA max_page_count = " + std::to_string(pages.get<int>() + 8));
    EXPECT_EQ(api->cloud_restore("2026-11-29"),
              (Json{{"ok", false}, {"error", "Obnovení se nepodařilo. Současná data zůstala beze změny."}}));
    EXPECT_EQ(db->get_setting("supplier_name"), "Dnes");
    EXPECT_EQ(db->get_setting("notes"), "");
    db->set_setting("after", "1");  // still writable

    db->one("PRAGMA max_page_count = 1073741823");
    EXPECT_EQ(api->cloud_restore("2026-11-29"), (Json{{"ok", true}, {"photos", 0}}));
    EXPECT_EQ(db->get_setting("supplier_name"), "Ze zálohy");
}

TEST_F(CloudOnline, ListShowsDaysInTheServersOrder) {
    fake.answer(200, R"({"dbs": [{"date": "2026-12-14", "size": 2048}, {"date": "2026-03-07", "size": 1}]})");
    EXPECT_EQ(api->cloud_list().dump(),
              R"({"ok":true,"dbs":[{"date":"2026-12-14","date_cz":"14. 12. 2026","size":2048},)"
              R"({"date":"2026-03-07","date_cz":"7. 3. 2026","size":1}],"photos":0})");
    fake.answer(200, "<html>");
    EXPECT_EQ(api->cloud_list(), (Json{{"ok", false}, {"error", "Nejde se spojit se serverem."}}));
}

}  // namespace
}  // namespace temdix::cloudbackup
