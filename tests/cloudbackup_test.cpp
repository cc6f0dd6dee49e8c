/*
 * Tests the cloud backup container and the backup and restore flows built on it. The first group
 * works on bytes and files directly: a container is the CB1 magic, a 12-byte nonce and an AES-GCM
 * seal of a zlib stream, and opening must refuse any change before using a byte. The second group
 * runs Api against a loopback FakeServer whose handler is Storage, an in-memory object store keyed
 * by request path. CloudOnline points the endpoints at it, sets up scratch folders, a Database and
 * an Api, and puts the saved endpoints back afterwards. The tests then change stored objects,
 * caps, disk room and timing and check each answer and what stays on disk.
 */
#include "app/backups/cloudbackup.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>

#include "app/backups/leftovers.hpp"
#include "app/core/codec.hpp"
#include "app/core/config.hpp"
#include "app/core/crypto.hpp"
#include "app/store/paths.hpp"
#include "app/shell/api.hpp"
#include "fake_server.hpp"
#include "support.hpp"

namespace temdix::cloudbackup {
namespace {
using namespace std::string_literals;
namespace fs = std::filesystem;

// A fixed 32-byte key for the offline container tests.
const std::string KEY(32, '\x5a');

// Bytes that do not compress, so that a container spans many pieces.
std::string noise(std::size_t n) { return crypto::random_bytes(n); }

// One-shot zlib compression at level 6 into a buffer sized by compressBound, trimmed to the real
// length; used to build containers by hand.
std::string deflated(std::string_view data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                        reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()), 6),
              Z_OK);
    out.resize(size);
    return out;
}

// A container as the layout defines it, made in one piece: these plaintext bytes sealed.
std::string container_of_plaintext(std::string_view plain, std::string_view key = KEY) {
    // A fixed nonce is enough for a container built once; the magic is both the prefix and the
    // associated data of the seal.
    const std::string nonce(crypto::GCM_NONCE, '\x07');
    return "CB1" + nonce + crypto::aes_gcm_seal(key, nonce, plain, "CB1");
}

TEST(CloudContainer, SealsWithFreshNoncesAndOpensToThePayload) {
    const std::string payload = "SQLite format 3\0 a store"s;
    const std::string a = _enc(payload, KEY), b = _enc(payload, KEY);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.substr(0, 3), "CB1");
    EXPECT_EQ(_dec(a, KEY, MAX_PHOTO), payload);
    EXPECT_EQ(_dec(b, KEY, MAX_PHOTO), payload);

    const std::string empty = _enc("", KEY);
    // Layout arithmetic: 3 magic bytes, a 12-byte nonce and a 16-byte GCM tag make 31, so the 39
    // bytes leave 8 for the sealed stream of an empty payload.
    EXPECT_EQ(empty.size(), 39u);
    EXPECT_EQ(_dec(empty, KEY, MAX_PHOTO), "");
}

// Containers made before pieces and those made in pieces are one format.
TEST(CloudContainer, PiecewiseContainersKeepTheLayout) {
    // 5 MiB in all: 3 MiB of noise and then 2 MiB of one repeated byte, so the stream crosses many
    // pieces and also has a highly compressible run.
    const std::string payload = noise(3 << 20) + std::string(2 << 20, 'a');
    // A one-piece container made by hand must open with _dec.
    EXPECT_EQ(_dec(container_of_plaintext(deflated(payload)), KEY, MAX_PHOTO), payload);

    const std::string made = _enc(payload, KEY);
    ASSERT_EQ(made.substr(0, 3), "CB1");
    // Plain AES-GCM over everything after the nonce opens the piecewise container, so it is still
    // one GCM message, and uncompress then turns its plaintext back into the whole payload.
    const auto plain = crypto::aes_gcm_open(KEY, made.substr(3, 12), made.substr(15), "CB1");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->substr(0, 2), "\x78\x9c");
    std::string back(payload.size(), '\0');
    uLongf size = back.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &size,
                         reinterpret_cast<const Bytef*>(plain->data()), static_cast<uLong>(plain->size())),
              Z_OK);
    EXPECT_EQ(back, payload);
}

TEST(CloudContainer, RefusesEveryChangeBeforeUsingAByte) {
    const std::string good = _enc(noise(3 << 20), KEY);
    struct Case {
        const char* what;
        std::string blob;
        std::string key;
        const char* message;  // null: the authentication failure
    };
    // A copy of the good container with the lowest bit of one byte flipped.
    const auto flip = [&](std::size_t at) {
        std::string b = good;
        b[at] ^= 0x01;
        return b;
    };
    const std::string packed = deflated("photo bytes");
    // Only a damaged or cut magic gets the not-a-backup sentence; every other change, a cut to 14
    // bytes that leaves the nonce short included, fails authentication, and only a correctly
    // sealed payload that is no whole zlib stream gets a zlib message.
    const Case cases[] = {
        {"magic", flip(0), KEY, "Tohle není záloha Temdixu."},
        {"nonce", flip(5), KEY, nullptr},
        {"first piece", flip(16), KEY, nullptr},
        {"a later piece", flip(good.size() / 2), KEY, nullptr},
        {"tag", flip(good.size() - 1), KEY, nullptr},
        {"cut by a byte", good.substr(0, good.size() - 1), KEY, nullptr},
        {"a byte added", good + "x", KEY, nullptr},
        {"cut to 30 bytes", good.substr(0, 30), KEY, nullptr},
        {"cut to 14 bytes", good.substr(0, 14), KEY, nullptr},
        {"cut to 2 bytes", good.substr(0, 2), KEY, "Tohle není záloha Temdixu."},
        {"empty", "", KEY, "Tohle není záloha Temdixu."},
        {"another key", good, std::string(32, 'x'), nullptr},
        // Sealed under the key, yet no payload of ours.
        {"no zlib stream", container_of_plaintext("plain bytes"), KEY, "zlib: damaged stream"},
        {"zlib stream cut", container_of_plaintext(packed.substr(0, packed.size() - 3)), KEY,
         "zlib: stream ends early"},
    };
    // Any success fails the test; each case must throw ContainerError instead of returning bytes.
    for (const auto& c : cases) {
        try {
            _dec(c.blob, c.key, MAX_PHOTO);
            ADD_FAILURE() << c.what << " opened";
        } catch (const ContainerError& e) {
            EXPECT_STREQ(e.what(), c.message ? c.message : "authentication failed") << c.what;
        }
    }
}

TEST(CloudContainer, InflatingStopsAtTheCap) {
    const std::string big(2 << 20, 'a');
    // A 2 MiB payload with a cap one byte smaller throws while inflating, and a cap equal to its
    // size lets it through, so the cap is inclusive.
    EXPECT_THROW(_dec(_enc(big, KEY), KEY, (2 << 20) - 1), ContainerError);
    EXPECT_EQ(_dec(_enc(big, KEY), KEY, 2 << 20).size(), big.size());
}

// A file past the gibibyte that once capped a restore goes both ways through
// files; mostly a hole, so it costs little disk.
TEST(CloudContainer, FilesPastAGibibyteGoBothWays) {
    const test::TempDir dir;
    const fs::path payload = dir.path() / "store.db", sealed = dir.path() / "store.cb1",
                   opened = dir.path() / "opened.db";
    // 1 GiB plus 1 MiB plus 7 bytes, an odd size past the gibibyte.
    const std::uint64_t size = (std::uint64_t{1} << 30) + (1 << 20) + 7;
    {
        std::ofstream out(payload, std::ios::binary);
        out << "SQLite format 3";
        // Seeking past the end leaves a hole: only the header and the last four bytes are written,
        // and the rest reads back as zeros.
        out.seekp(static_cast<std::streamoff>(size - 4));
        out << "end.";
    }
    ASSERT_EQ(fs::file_size(payload), size);
    seal_file(payload, sealed, KEY);
    // The zeros compress so far that the sealed file stays under 8 MiB.
    EXPECT_LT(fs::file_size(sealed), 8u << 20);
    open_file(sealed, opened, KEY, size);
    ASSERT_EQ(fs::file_size(opened), size);
    std::ifstream in(opened, std::ios::binary);
    std::string head(15, '\0'), tail(4, '\0');
    in.read(head.data(), 15);
    in.seekg(static_cast<std::streamoff>(size - 4));
    in.read(tail.data(), 4);
    EXPECT_EQ(head, "SQLite format 3");
    EXPECT_EQ(tail, "end.");
    // Nothing beside the finished files: each was written under a name of its own first.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

TEST(CloudContainer, RecoveryCodeGroupsTheKeyForReading) {
    // A 32-byte key is 256 bits, 52 characters at five bits each; in groups of four, 13 groups
    // with 12 dashes between them make 64.
    const std::string code = _group_code(KEY);
    ASSERT_EQ(code.size(), 64u);
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (i % 5 == 4) EXPECT_EQ(code[i], '-') << i;
        else EXPECT_TRUE((code[i] >= 'A' && code[i] <= 'Z') || (code[i] >= '2' && code[i] <= '7'));
    }
    // Three bytes, 24 bits, need five characters: one full group and one left over.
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
    // Held for each whole request, since the fake server calls serve from its own threads.
    std::mutex lock;
    std::map<std::string, std::string> objects;
    // The key the server hands out, base64url of 32 bytes of 0x11; offer and the restore tests
    // seal with the same bytes.
    std::string key_text = codec::base64url(std::string(32, '\x11'));
    std::set<std::string> failing;  // paths whose uploads answer 500
    Json db_reply = {{"ok", true}};
    // Counts key fetches, so a test can see the client keep the key instead of fetching it again.
    int key_requests = 0;

    void serve(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard guard(lock);
        const std::string& p = req.path;
        if (p == "/v1/backup/key") {
            ++key_requests;
            res.set_content(Json{{"ok", true}, {"key", key_text}}.dump(), "application/json");
        } else if (p == "/v1/backup/list") {
            // The list splits objects by prefix, cutting the 14-character /v1/backup/db/ for days
            // and the 17-character /v1/backup/files/ for files, so /v1/backup/files/7/x.jpg lists
            // as 7/x.jpg.
            Json dbs = Json::array(), files = Json::array();
            for (const auto& [path, body] : objects) {
                if (path.starts_with("/v1/backup/db/"))
                    dbs.push_back({{"date", path.substr(14)}, {"size", body.size()}});
                else files.push_back(path.substr(17));
            }
            res.set_content(Json{{"dbs", dbs}, {"files", files}}.dump(), "application/json");
        } else if (req.method == "PUT") {
            // A failing path answers 500 and stores nothing.
            if (failing.count(p)) {
                res.status = 500;
                return;
            }
            // A store upload gets db_reply instead of being kept when db_reply is not ok, so a
            // test can script refusals.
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
        // Cleared before the scratch folders are set, so only those decide where data goes.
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
    // The Api goes before the Database it uses, then the endpoints saved at construction come back
    // for later tests.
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
        // Puts the store on the server as that day, sealed under the same bytes as the server's
        // key_text.
        storage.objects["/v1/backup/db/" + day] = _enc(store, std::string(32, '\x11'));
    }
    // The work folders in the data folder.
    std::vector<std::string> work_left() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(paths::data_dir()))
            if (e.path().extension() == ".work") out.push_back(e.path().filename().string());
        return out;
    }
    // Targets of every PUT the fake server has seen, in arrival order.
    std::vector<std::string> puts() const {
        std::vector<std::string> out;
        for (const auto& s : fake.requests())
            if (s.method == "PUT") out.push_back(s.target);
        return out;
    }

    test::TempDir dir;
    // Taken during member setup, before the constructor body changes the endpoints, for the
    // destructor to put back.
    config::Endpoints saved = config::endpoints();
    Storage storage;
    test::FakeServer fake;
    std::unique_ptr<Database> db;
    std::unique_ptr<Api> api;
};

TEST_F(CloudOnline, BackupSendsTheStoreAndOnlyPhotosTheServerLacks) {
    // A fixed clock makes both the day in the store's object path and the minute in last known.
    test::FixedClock clock("2026-12-14T18:05:09");
    photo("1", "aaaaaaaaaaaaaaaa.jpg", "jpeg one");
    photo("2", "bbbbbbbbbbbbbbbb_t.jpg", "jpeg two");
    // The second photo's upload answers 500, so the first run counts one photo.
    storage.failing.insert("/v1/backup/files/2/bbbbbbbbbbbbbbbb_t.jpg");

    const Json first = api->cloud_backup_now();
    EXPECT_EQ(first.dump(),
              R"({"ok":true,"available":true,"ready":true,"on":true,"last":"2026-12-14T18:05","error":"","photos":1})");
    EXPECT_EQ(storage.key_requests, 1);
    // Each request carries the x-temdix-fp and x-temdix-secret headers and no Content-Type.
    for (const auto& s : fake.requests()) {
        EXPECT_FALSE(s.header("x-temdix-fp").empty()) << s.target;
        EXPECT_FALSE(s.header("x-temdix-secret").empty()) << s.target;
        EXPECT_FALSE(s.has("Content-Type")) << s.target;
    }
    // The store went up sealed and opens to a whole database.
    const std::string sealed = storage.objects.at("/v1/backup/db/2026-12-14");
    // The store opens under the server's key within cloud_store_max and starts with the SQLite
    // file header.
    const std::string store = _dec(sealed, std::string(32, '\x11'), config::endpoints().cloud_store_max);
    EXPECT_EQ(store.substr(0, 15), "SQLite format 3");

    storage.failing.clear();
    const auto before = puts().size();
    EXPECT_EQ(api->cloud_backup_now()["photos"], 1);
    const auto after = puts();
    // The second run sends the store again and then only the photo that failed before; the first
    // photo is already on the server.
    ASSERT_EQ(after.size(), before + 2);
    EXPECT_EQ(after[before], "/v1/backup/db/2026-12-14");
    EXPECT_EQ(after[before + 1], "/v1/backup/files/2/bbbbbbbbbbbbbbbb_t.jpg");
    EXPECT_EQ(storage.key_requests, 1);  // cached as sent
}

TEST_F(CloudOnline, RefusedUploadIsRecordedAndSendsNoPhoto) {
    photo("1", "aaaaaaaaaaaaaaaa.jpg", "jpeg");
    // The server refuses the store, so the run stops before any photo: one PUT in all.
    storage.db_reply = {{"ok", false}};
    const Json a = api->cloud_backup_now();
    EXPECT_EQ(a.dump(),
              R"({"ok":false,"error":"Zálohu se nepodařilo nahrát.","available":true,"ready":true,"on":true,"last":""})");
    // The error is also kept as the cloud_error setting.
    EXPECT_EQ(db->get_setting("cloud_error"), "Zálohu se nepodařilo nahrát.");
    EXPECT_EQ(puts().size(), 1u);

    // A refusal with error offline turns into the no-connection sentence, which says the backup
    // will run once the internet is back.
    storage.db_reply = {{"ok", false}, {"error", "offline"}};
    EXPECT_EQ(api->cloud_backup_now()["error"],
              "Nejde se spojit se serverem. Záloha proběhne sama, až bude internet.");
}

TEST_F(CloudOnline, KeyMustBeThirtyTwoBytesAndIsKeptAsSent) {
    // A 16-byte key is refused by _key and never written to the installation state.
    storage.key_text = codec::base64url(std::string(16, 'k'));
    EXPECT_THROW(_key(), std::runtime_error);
    EXPECT_FALSE(online::installation_state::load().contains("bkey"));
    EXPECT_EQ(api->cloud_code(), (Json{{"ok", false}, {"error", "Nejde se spojit se serverem."}}));

    const std::string key(32, '\x42');
    // The kept key reads back whether its base64url was written with padding or without.
    for (const bool pad : {false, true}) {
        online::installation_state::update([&](Json& s) { s["bkey"] = codec::base64url(key, pad); });
        EXPECT_EQ(_key(), key) << pad;
    }
    EXPECT_EQ(api->cloud_code()["code"], _group_code(key));
    // The installation file is readable and writable by its owner only.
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
    // Names that climb out of the photos folder, lack a car folder or hold a colon; the restore
    // must not place them.
    storage.objects["/v1/backup/files/../evil.jpg"] = _enc("x", key);
    storage.objects["/v1/backup/files/noslash.jpg"] = _enc("x", key);
    storage.objects["/v1/backup/files/7/c:d.jpg"] = _enc("x", key);

    const std::string good = storage.objects.at("/v1/backup/db/2026-12-14");
    // Flips bit 0x20 of one byte of the real backup.
    const auto doctored = [&](std::size_t at) {
        std::string b = good;
        b[at] ^= 0x20;
        return b;
    };
    const std::string unchanged = "Obnovení se nepodařilo. Současná data zůstala beze změny.";
    struct Case {
        const char* what;
        std::optional<std::string> container;  // none: the server has no such day
        std::string error;
        std::string day = "2026-12-01";
    };
    // A missing or malformed day gets the not-available sentence, any damage to the container gets
    // the unchanged sentence, and a container that opens but holds no SQLite store gets the
    // damaged sentence.
    const Case refused[] = {
        {"no such day", std::nullopt, "Záloha z tohoto dne není k dispozici."},
        {"not a date", std::nullopt, "Záloha z tohoto dne není k dispozici.", "../list"},
        {"not ours", doctored(0), unchanged},
        {"a changed piece", doctored(good.size() / 2), unchanged},
        {"a changed tag", doctored(good.size() - 1), unchanged},
        {"cut short", good.substr(0, good.size() - 1), unchanged},
        {"a byte added", good + "x", unchanged},
        {"under another key", _enc(_dec(good, key, 64 << 20), std::string(32, 'x')), unchanged},
        {"nothing but a header", "CB1" + std::string(40, 'x'), unchanged},
        {"not a store", _enc("not sqlite", key), "Záloha je poškozená, zkuste jiný den."},
    };
    // The main database file and its -wal file joined, so a change in either shows.
    const auto live_files = [&] {
        std::string bytes;
        for (const char* tail : {"", "-wal"}) {
            std::ifstream in(paths::database_path().string() + tail, std::ios::binary);
            bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return bytes;
    };
    const std::string before = live_files();
    for (const auto& c : refused) {
        // The day is cleared first, so a case with no container finds no object.
        storage.objects.erase("/v1/backup/db/" + c.day);
        if (c.container) storage.objects["/v1/backup/db/" + c.day] = *c.container;
        EXPECT_EQ(api->cloud_restore(c.day), (Json{{"ok", false}, {"error", c.error}})) << c.what;
        EXPECT_EQ(live_files(), before) << c.what;
    }
    EXPECT_EQ(db->get_setting("supplier_name"), "Později");
    EXPECT_EQ(work_left(), std::vector<std::string>{}) << "a work folder stayed behind";

    // The good day brings back the earlier setting and the one valid photo.
    EXPECT_EQ(api->cloud_restore("2026-12-14"), (Json{{"ok", true}, {"photos", 1}}));
    EXPECT_EQ(db->get_setting("supplier_name"), "Dílna U Lípy");
    EXPECT_TRUE(fs::exists(paths::data_dir() / "photos" / "7" / "cccccccccccccccc.jpg"));
    EXPECT_FALSE(fs::exists(paths::data_dir() / "evil.jpg"));
    EXPECT_FALSE(fs::exists(paths::data_dir() / "photos" / "noslash.jpg"));
}

// What the backup sends, the restore takes: the one cap rules both sides.
TEST_F(CloudOnline, StoreCapIsKeptByTheBackupBeforeAnythingGoesUp) {
    test::FixedClock clock("2026-12-14T08:00:00");
    db->set_setting("supplier_name", "Dílna U Lípy");
    // A backup_to copy gives the store's size: a cap one byte below it must refuse, a cap equal to
    // it must pass.
    db->backup_to(dir.path() / "copy.db");
    const std::uint64_t store_size = fs::file_size(dir.path() / "copy.db");
    const auto cap = [&](std::uint64_t bytes) {
        auto e = config::endpoints();
        e.cloud_store_max = bytes;
        config::set_endpoints(e);
    };

    cap(store_size - 1);
    const std::string message =
        "Data jsou na zálohu v cloudu příliš velká. Zálohy v tomto počítači se dělají dál.";
    // Refused before any upload: the answer carries the size sentence, cloud_error keeps it, and
    // no PUT is seen.
    EXPECT_EQ(api->cloud_backup_now().dump(),
              Json({{"ok", false}, {"error", message}, {"available", true}, {"ready", true},
                    {"on", true}, {"last", ""}})
                  .dump());
    EXPECT_EQ(db->get_setting("cloud_error"), message);
    EXPECT_TRUE(puts().empty());

    cap(store_size);
    ASSERT_EQ(api->cloud_backup_now()["ok"], true);
    db->set_setting("supplier_name", "Později");
    // With the cap equal to the size, the day goes up and restores.
    EXPECT_EQ(api->cloud_restore("2026-12-14"), (Json{{"ok", true}, {"photos", 0}}));
    EXPECT_EQ(db->get_setting("supplier_name"), "Dílna U Lípy");

    // A day sent under a larger cap is refused whole by a smaller one.
    cap(store_size - 1);
    db->set_setting("supplier_name", "Později");
    EXPECT_EQ(api->cloud_restore("2026-12-14"),
              (Json{{"ok", false}, {"error", "Obnovení se nepodařilo. Současná data zůstala beze změny."}}));
    // The live store keeps the value set after the backup.
    EXPECT_EQ(db->get_setting("supplier_name"), "Později");
}

TEST_F(CloudOnline, RestoredOlderStoreGetsTheNewerColumns) {
    offer("2026-11-30", store_file("old", [](Database& d) {
        // An older store: three columns the current schema has are dropped.
        for (const char* c : {"feedback DROP COLUMN shot", "documents DROP COLUMN rate",
                              "repairs DROP COLUMN items"})
            d.run("ALTER TABLE "s + c);
        d.set_setting("supplier_name", "Loňská dílna");
    }));
    ASSERT_EQ(api->cloud_restore("2026-11-30")["ok"], true);
    EXPECT_EQ(db->get_setting("supplier_name"), "Loňská dílna");
    // Each dropped column can be selected after the restore, so the restored store was brought up
    // to the current schema.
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
    // Each case changes the shape of an otherwise valid store, and each must be refused as
    // damaged.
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
        // A day and a store file of its own per case.
        const std::string day = "2026-10-1" + std::to_string(n++);
        offer(day, store_file(day, [&](Database& d) {
            d.set_setting("supplier_name", "Ze zálohy");
            for (const auto& sql : c.sql) d.run(sql);
        }));
        EXPECT_EQ(api->cloud_restore(day),
                  (Json{{"ok", false}, {"error", "Záloha je poškozená, zkuste jiný den."}}))
            << c.what;
        EXPECT_EQ(db->get_setting("supplier_name"), "Dnes") << c.what;
        // The live store keeps its setting, gains no trigger or view, and keeps the cars column.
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
        // A 2 MiB notes setting makes the backup's store larger than the live file may grow.
        d.set_setting("notes", std::string(2 << 20, 'x'));
    }));
    db->set_setting("supplier_name", "Dnes");
    // The live file may not grow: the copy runs out of room halfway.
    const Json pages = db->one("PRAGMA page_count")["page_count"];
    // The live file may grow by 8 pages only, so copying the restored store runs out of room
    // partway.
    db->one("PRAGMA max_page_count = " + std::to_string(pages.get<int>() + 8));
    EXPECT_EQ(api->cloud_restore("2026-11-29"),
              (Json{{"ok", false}, {"error", "Obnovení se nepodařilo. Současná data zůstala beze změny."}}));
    EXPECT_EQ(db->get_setting("supplier_name"), "Dnes");
    // notes was never set in the live store, so it reads empty: nothing of the copy stayed.
    EXPECT_EQ(db->get_setting("notes"), "");
    db->set_setting("after", "1");  // still writable

    // With the page limit lifted, the same day restores.
    db->one("PRAGMA max_page_count = 1073741823");
    EXPECT_EQ(api->cloud_restore("2026-11-29"), (Json{{"ok", true}, {"photos", 0}}));
    EXPECT_EQ(db->get_setting("supplier_name"), "Ze zálohy");
}

// A data disk with room for the page's small writes but not for the backup's
// copy of the store: the shop is told that the disk is full, not that the
// internet is away, and no work stays on the disk. In a process of its own,
// whose small disk no other process sees.
TEST_F(CloudOnline, ADataDiskTooFullForTheBackupIsSaidSo) {
    test::Child child([&] {
        const fs::path data = paths::data_dir();
        // A 4 MiB tmpfs over the data folder; where mounting is not allowed the child reports
        // skip.
        if (!test::own_mounts() || mount("tmpfs", data.c_str(), "tmpfs", 0, "size=4m") != 0)
            return std::string("skip");
        Database store(paths::database_path());
        Api own(store);
        // 1 MiB of notes makes the store's copy large; the first backup, with room to spare, must
        // succeed.
        store.set_setting("notes", std::string(1 << 20, 'x'));
        if (own.cloud_backup_now()["ok"] != true) return std::string("the first backup failed");
        test::fill_disk(data);
        fs::resize_file(data / "filler", fs::file_size(data / "filler") - (256 << 10));
        const Json answer = own.cloud_backup_now();
        // The answer's error, the kept cloud_error and the name of any .work folder, one per line;
        // expected are two full-disk sentences and no folder.
        std::string out = answer.value("error", "(backed up)") + "\n" + store.get_setting("cloud_error") + "\n";
        for (const auto& e : fs::directory_iterator(data))
            if (e.path().extension() == ".work") out += e.path().filename().string() + "\n";
        return out;
    });
    const std::string result = child.result();
    if (result == "skip") GTEST_SKIP() << "no mount of its own is allowed here";
    const std::string full =
        "Na disku došlo volné místo, a tak na něj nelze nic uložit. Uvolněte na něm místo a zkuste to znovu.";
    EXPECT_EQ(result, full + "\n" + full + "\n");
}

// A program killed while its backup goes up leaves its work folder (here the
// sealed store, a moment earlier a plain copy) in the data folder alone, and
// the next start, which finds it in the ledger, removes it.
TEST_F(CloudOnline, KilledMidBackupLeavesItsWorkOnlyUntilTheNextStart) {
    const test::LedgerOfTheDataFolder ledger;
    leftovers::remove();  // the program's first start on this data folder, done
    // Every PUT is held for two minutes, so the child is killed while its upload is still open.
    fake.on([this](const httplib::Request& q, httplib::Response& r) {
        if (q.method == "PUT") fake.stall(std::chrono::minutes(2));
        else storage.serve(q, r);
    });
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        api->cloud_backup_now();
        _exit(0);
    }
    // The kill comes only after a PUT has reached the server, when the work folder holds the
    // sealed store.
    const bool sent = test::eventually([&] { return !puts().empty(); });
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(sent);
    const auto left = work_left();
    ASSERT_EQ(left.size(), 1u);
    const fs::path work = paths::data_dir() / left[0];
    // The work folder is open to its owner only.
    EXPECT_EQ(fs::status(work).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(work / "temdix.db.cb1"));

    leftovers::remove();
    EXPECT_EQ(work_left(), std::vector<std::string>{});
}

// The close ends a backup or restore wherever it is, and one that would begin
// after it at once: no work stays, and the words of the last backup stay as
// they were, since nothing failed.
TEST_F(CloudOnline, TheCloseEndsARunUnderWayAndLeavesNoWork) {
    test::FixedClock clock("2026-12-14T08:00:00");
    photo("7", "cccccccccccccccc.jpg", "photo of the day");
    ASSERT_EQ(api->cloud_backup_now()["ok"], true);  // a day to restore, the key kept
    const auto backup = [](Api& a) { return a.cloud_backup_now(); };
    const auto restore = [](Api& a) { return a.cloud_restore("2026-12-14"); };
    const Json closing{{"ok", false}, {"error", "Program se zavírá."}};
    const Json unchanged{{"ok", false}, {"error", "Obnovení se nepodařilo. Současná data zůstala beze změny."}};
    struct Case {
        const char* what;
        std::string held;  // the request the server keeps waiting; empty: the close comes first
        std::function<Json(Api&)> call;
        Json answer;
    };
    // A held backup answers that the program is closing, a held restore that the data stayed
    // unchanged; with nothing held the close comes before the call, which still answers closing.
    const Case cases[] = {
        {"the store goes up", "PUT /v1/backup/db/2026-12-14", backup, closing},
        {"a photo goes up", "PUT /v1/backup/files/7/cccccccccccccccc.jpg", backup, closing},
        {"the day comes down", "GET /v1/backup/db/2026-12-14", restore, unchanged},
        {"none under way", "", backup, closing},
    };
    std::atomic<int> waiting{0};
    std::atomic<bool> release{false};
    for (const Case& c : cases) {
        // Removing the photo makes each backup upload it again, so its PUT can be held.
        storage.objects.erase("/v1/backup/files/7/cccccccccccccccc.jpg");
        // A new Api per case, since a close stays in force for the Api that got it.
        api = std::make_unique<Api>(*db);
        release = false;
        fake.on([&, held = c.held](const httplib::Request& q, httplib::Response& r) {
            // Requests other than the held one are served normally.
            if (q.method + " " + q.path != held) return storage.serve(q, r);
            ++waiting;
            // Holds up to 6000 × 10 ms, 60 s, until released or the server stops.
            for (int i = 0; i < 6000 && !release && !fake.stopping(); ++i)
                std::this_thread::sleep_for(10ms);
            --waiting;
        });
        if (c.held.empty()) {
            EXPECT_TRUE(api->_end_cloud_runs(0ms));
        }
        auto run = std::async(std::launch::async, [&] { return c.call(*api); });
        if (!c.held.empty()) {
            ASSERT_TRUE(test::eventually([&] { return waiting > 0; })) << c.what;
            // The close must report true within its timeout while the request is still held.
            EXPECT_TRUE(api->_end_cloud_runs(std::chrono::seconds(10 * test::SLOWER))) << c.what;
        }
        EXPECT_EQ(run.get(), c.answer) << c.what;
        EXPECT_EQ(work_left(), std::vector<std::string>{}) << c.what;
        EXPECT_EQ(db->get_setting("cloud_error"), "") << c.what;
        release = true;
        // The held handler is released and must return before the next case puts in a handler of
        // its own.
        ASSERT_TRUE(test::eventually([&] { return waiting == 0; }));
    }
}

TEST_F(CloudOnline, ListShowsDaysInTheServersOrder) {
    // A fixed reply lists two days, the later one first; the answer keeps that order and adds a
    // day-month-year date_cz.
    fake.answer(200, R"({"dbs": [{"date": "2026-12-14", "size": 2048}, {"date": "2026-03-07", "size": 1}]})");
    EXPECT_EQ(api->cloud_list().dump(),
              R"({"ok":true,"dbs":[{"date":"2026-12-14","date_cz":"14. 12. 2026","size":2048},)"
              R"({"date":"2026-03-07","date_cz":"7. 3. 2026","size":1}],"photos":0})");
    // A body that is no JSON counts as no connection.
    fake.answer(200, "<html>");
    EXPECT_EQ(api->cloud_list(), (Json{{"ok", false}, {"error", "Nejde se spojit se serverem."}}));
}

}  // namespace
}  // namespace temdix::cloudbackup
