/*
 * Tests Mobile, which links the shop's store to a phone through a relay. Its key is kept
 * platform-protected in the settings and seals every envelope, and pairing wraps that key under a
 * key derived from a short code. push uploads a sealed, compressed snapshot only when its content
 * hash changes, and pull fetches sealed change entries, applies each once and acknowledges them by
 * id. FakeRelay replaces mobile's transport with a script of answers matched by method and path
 * and keeps every request; OnlineMobileTest clears TEMDIX_HOME so Api's online methods run whole
 * cycles. Several tests drive two stores, threads or processes at once on one store.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips8>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "app/core/codec.hpp"
#include "app/core/config.hpp"
#include "app/core/crypto.hpp"
#include "app/net/online.hpp"
#include "app/phone/mobile.hpp"
#include "app/photos/image.hpp"
#include "app/photos/photos.hpp"
#include "app/shell/api.hpp"
#include "app/store/paths.hpp"
#include "fake_server.hpp"
#include "platform/protect.hpp"
#include "support.hpp"

namespace temdix {
namespace {

namespace fs = std::filesystem;
using mobile::Mobile;

std::string tiny_png() {
    // A 2×2 three-band image with every value 128, cast to bytes, marked sRGB and saved as PNG;
    // the relay hands it over as a phone's photo.
    const vips::VImage im = (vips::VImage::black(2, 2, vips::VImage::option()->set("bands", 3)) + 128)
                                .cast(VIPS_FORMAT_UCHAR)
                                .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    return image::take_blob(im.pngsave_buffer());
}

// Whether a thread of this process sleeps in the kernel waiting for a lock.
bool sleeps_on_a_lock(pid_t thread) {
    // On Linux the first field of a thread's syscall file is the number of the call it is blocked
    // in, or the word running, which fails to parse and gives false. futex is where a thread waits
    // on a contended mutex.
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long call = -1;
    return in >> call && call == SYS_futex;
}

// A relay that answers from a script and keeps every request it saw.
struct FakeRelay {
    struct Answer {
        std::string path;  // method and path, "GET /v1/m/ops"
        int status = 200;
        std::string body;
        bool fail = false;  // a transport failure instead of an answer
    };
    std::mutex m;
    std::vector<Answer> script;
    std::vector<http::Request> seen;

    FakeRelay() {
        // Every mobile request goes to answer while this relay exists; the destructor removes the
        // transport again.
        mobile::set_transport([this](const http::Request& r) { return answer(r); });
    }
    ~FakeRelay() { mobile::set_transport({}); }

    // Gives the method and the path from /v1/ on, so the host in the URL does not matter; scripts
    // match this form.
    static std::string line(const http::Request& r) {
        static const char* NAMES[] = {"GET", "POST", "PUT", "DELETE"};
        const auto at = r.url.find("/v1/");
        return std::string(NAMES[static_cast<int>(r.method)]) + " " + r.url.substr(at);
    }
    // Takes the first scripted answer whose line matches and removes it, so a path scripted twice
    // is answered in order. A scripted failure throws http::Failure, and an unscripted request
    // gets 404 with an empty body. The mutex guards script and seen, because two threads may pull
    // through one relay.
    http::Response answer(const http::Request& r) {
        std::lock_guard g(m);
        seen.push_back(r);
        const std::string l = line(r);
        for (auto it = script.begin(); it != script.end(); ++it) {
            if (it->path != l) continue;
            const Answer a = *it;
            script.erase(it);
            if (a.fail) throw http::Failure("connect", "no route");
            http::Response resp;
            resp.status = a.status;
            resp.body = a.body;
            return resp;
        }
        http::Response resp;
        resp.status = 404;
        return resp;
    }
    // Copies the request lines under the lock, so a test can read them while requests still
    // arrive.
    std::vector<std::string> lines() {
        std::lock_guard g(m);
        std::vector<std::string> out;
        for (const auto& r : seen) out.push_back(line(r));
        return out;
    }
};

class MobileTest : public test::StoreTest {
protected:
    // TEMDIX_HOME points into the scratch folder; while it is set, Api reports the phone link as
    // unavailable, as PageMethodsWhileOnlineServicesAreOff shows.
    MobileTest() { setenv("TEMDIX_HOME", dir.path().c_str(), 1); }
    ~MobileTest() override { unsetenv("TEMDIX_HOME"); }

    std::int64_t customer(const std::string& name, bool archived = false) {
        // The insert helpers fill the other columns with fixed values and return what db->run
        // gives, which the tests use as the new row's id; archived sets archived_at.
        return db->run(
            "INSERT INTO customers (name, phone, city, archived_at, created_at) "
            "VALUES (?, '777', 'Brno', ?, '2026-01-01T00:00:00')",
            {name, archived ? Json("2026-01-02T00:00:00") : Json(nullptr)});
    }
    std::int64_t car(std::int64_t cid, const std::string& make, const std::string& model,
                     Json km = nullptr) {
        return db->run(
            "INSERT INTO cars (customer_id, make, model, spz, km, created_at) "
            "VALUES (?, ?, ?, '1B2 3456', ?, '2026-01-01T00:00:00')",
            {cid, make, model, km});
    }
    std::int64_t appt(const std::string& day, Json cid = nullptr, Json kid = nullptr,
                      const std::string& name = "") {
        // Appointments run from minute 480 to 540, that is 8:00 to 9:00; a null customer or car
        // leaves them unlinked.
        return db->run(
            "INSERT INTO appointments (day, start_min, end_min, customer_id, car_id, name, "
            "created_at) VALUES (?, 480, 540, ?, ?, ?, '2026-01-01T00:00:00')",
            {day, cid, kid, name});
    }
    void repair(std::int64_t kid, const std::string& day, const std::string& title) {
        db->run("INSERT INTO repairs (car_id, day, title, created_at) "
                "VALUES (?, ?, ?, '2026-01-01T00:00:00')",
                {kid, day, title});
    }
    // An entry of the change list, sealed as a phone seals it.
    Json entry(Mobile& m, Json id, const Json& change) {
        // The body is the change's JSON text, sealed with this Mobile's key and written as
        // unpadded base64url.
        return {{"id", id}, {"body", mobile::b64u(m.enc(change.dump()))}};
    }
    std::string ops(const Json& entries) { return Json{{"ops", entries}}.dump(); }
};

TEST(MobileText, Base64urlLengthsAndRefusal) {
    // Unpadded base64url needs ceil(4n/3) characters: 32 bytes give 43, 16 give 22, 60 give 80 and
    // 0 give none, with no '=' ever.
    const std::pair<std::size_t, std::size_t> cases[] = {{32, 43}, {16, 22}, {60, 80}, {0, 0}};
    for (auto [bytes, chars] : cases) {
        const std::string data = crypto::random_bytes(bytes);
        const std::string text = mobile::b64u(data);
        EXPECT_EQ(text.size(), chars);
        EXPECT_EQ(text.find('='), std::string::npos);
        EXPECT_EQ(mobile::unb64u(text), data);
    }
    // Five characters leave one over a group of four, which no byte count produces, so decoding
    // throws.
    EXPECT_THROW(mobile::unb64u("abcde"), codec::DecodeError);
}

TEST(MobileText, CompanionPageAddress) {
    const config::Endpoints saved = config::endpoints();
    // Trailing slashes are trimmed before /m/ is appended; the production server, even with two
    // extra slashes, maps to the companion page constant.
    const std::pair<std::string, std::string> cases[] = {
        {std::string(config::PRODUCTION_SERVER_URL), std::string(config::COMPANION_PAGE_URL)},
        {std::string(config::PRODUCTION_SERVER_URL) + "//", std::string(config::COMPANION_PAGE_URL)},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/m/"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/m/"},
    };
    for (const auto& [server, page] : cases) {
        config::Endpoints e = saved;
        e.server.url = server;
        config::set_endpoints(e);
        EXPECT_EQ(mobile::app_url(), page) << server;
    }
    // Endpoints are process-wide, so the saved ones are put back.
    config::set_endpoints(saved);
}

TEST(MobileText, AgeOfTimeStamps) {
    test::FixedClock at("2026-12-04T14:30:05");
    setenv("TZ", "UTC", 1);
    tzset();
    // Ages count minutes before the fixed clock: 59 and 60 minutes earlier give 59 and 60. A
    // +01:00 stamp of the clock's own wall time is 60 minutes old, and one hour ahead gives -60. A
    // stamp without a zone, text that is no date, or null all give 999.
    const std::pair<Json, double> cases[] = {
        {"2026-12-04T13:31:05Z", 59},
        {"2026-12-04T13:30:05+00:00", 60},
        {"2026-12-04T14:30:05+01:00", 60},
        {"2026-12-04T15:30:05Z", -60},
        {"2026-12-04T13:30:05", 999},
        {"včera", 999},
        {nullptr, 999},
    };
    for (const auto& [stamp, minutes] : cases)
        EXPECT_NEAR(mobile::_age_min(stamp), minutes, 1e-6) << stamp.dump();
}

TEST_F(MobileTest, KeyIsStoredProtectedAndEnvelopesOpen) {
    Mobile m(*db);
    // The key is 32 bytes and is the same on a second call; the setting holds it as b64u text
    // protected with the platform key file.
    const std::string key = m.key();
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(m.key(), key);
    const std::string inner =
        platform::unprotect_text(paths::protect_key_file(), db->get_setting("mobile_key"));
    EXPECT_EQ(inner, mobile::b64u(key));

    // An empty text seals to 28 bytes, the overhead of every envelope, so 27 bytes cut from a real
    // one cannot open.
    EXPECT_EQ(m.enc("").size(), 28u);
    const std::string a = m.enc("ahoj"), b = m.enc("ahoj");
    // Sealing the same text twice gives different envelopes, so sealing is not deterministic.
    EXPECT_NE(a, b);
    EXPECT_EQ(m.dec(a), "ahoj");
    EXPECT_THROW(m.dec(a.substr(0, 27)), std::exception);
    std::string tampered = a;
    // Flipping one bit inside the envelope makes opening throw.
    tampered[14] ^= 1;
    EXPECT_THROW(m.dec(tampered), std::exception);
}

TEST_F(MobileTest, KeyThatStopsOpeningEndsThePairing) {
    Mobile m(*db);
    // The platform protection cannot open this value. key() then makes a new 32-byte key, ends the
    // pairing and empties the upload hash.
    db->set_setting("mobile_key", codec::base64("sealed on another computer"));
    db->set_setting("mobile_on", "1");
    db->set_setting("mobile_hash", "abc");
    EXPECT_EQ(m.key().size(), 32u);
    EXPECT_FALSE(m.paired());
    EXPECT_EQ(db->get_setting("mobile_hash"), "");
}

TEST_F(MobileTest, PairingWrapsTheKeyForTheCode) {
    FakeRelay relay;
    relay.script = {{"POST /v1/m/pair", 200, R"({"expires_at":"2026-12-04T15:00:00Z"})"}};
    Mobile m(*db);
    // A stale hash is set so the check below shows that pairing empties it, and the next push
    // cannot skip the upload as unchanged.
    db->set_setting("mobile_hash", "old");
    const Json answer = m.pair();
    ASSERT_EQ(answer["ok"], true);
    const std::string code = answer["code"];
    // Twelve characters with dashes at 4 and 9, in groups of four, four and two; the ten
    // characters without dashes avoid I, O, 0 and 1.
    ASSERT_EQ(code.size(), 12u);
    EXPECT_EQ(code[4], '-');
    EXPECT_EQ(code[9], '-');
    const std::string plain = code.substr(0, 4) + code.substr(5, 4) + code.substr(10);
    EXPECT_EQ(plain.find_first_of("IO01"), std::string::npos);
    EXPECT_EQ(answer["expires"], "2026-12-04T15:00:00Z");
    // The code travels in the URL fragment after #k=, which browsers do not send to a server.
    EXPECT_EQ(answer["url"], mobile::app_url() + "#k=" + plain);
    EXPECT_EQ(std::string(answer["qr"]).rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
    EXPECT_EQ(db->get_setting("mobile_on"), "1");
    EXPECT_EQ(db->get_setting("mobile_hash"), "");

    // The phone's side: derive the code key and unwrap.
    const http::Request sent = relay.seen.at(0);
    const Json body = Json::parse(sent.body);
    EXPECT_EQ(body.begin().key(), "code_hash");
    EXPECT_EQ(body["code_hash"], codec::hex(crypto::sha256(plain)));
    const std::string salt = mobile::unb64u(std::string(body["salt"]));
    const std::string wrapped = mobile::unb64u(std::string(body["wrapped"]));
    ASSERT_EQ(wrapped.size(), 60u);
    const std::string ck = crypto::pbkdf2_sha256(plain, salt, mobile::PBKDF2_ITER, 32);
    const auto key = crypto::aes_gcm_open(ck, wrapped.substr(0, 12), wrapped.substr(12));
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, m.key());
    bool secret = false;
    for (const auto& h : sent.headers) secret |= h.name == "x-temdix-secret" && h.secret;
    EXPECT_TRUE(secret);
}

TEST_F(MobileTest, SnapshotOfASmallShop) {
    test::FixedClock at("2026-12-04T14:30:05");
    db->set_setting("supplier_name", "Autoservis Šťastný");
    const auto jan = customer("Jan Řehoř");
    const auto gone = customer("Archivní", true);
    const auto octavia = car(jan, "Škoda", "Octavia", 120000);
    const auto old = car(gone, "Tatra", "603");
    // With the clock fixed, 21 days back and 120 days ahead are the window's edges; the
    // appointments at 22 back and 121 ahead fall out.
    appt("2026-11-13", jan, octavia);        // today − 21
    appt("2026-11-12", jan, octavia);        // today − 22
    appt("2027-04-03", nullptr, nullptr);    // today + 120, no own texts
    appt("2027-04-04", nullptr, nullptr);    // today + 121
    // Six repairs on six months plus a seventh on the sixth one's day. Only five come back, newest
    // day first, and on a shared day the higher id comes first.
    for (int i = 1; i <= 6; ++i) repair(octavia, "2026-0" + std::to_string(i) + "-01", "R" + std::to_string(i));
    repair(octavia, "2026-06-01", "R7");     // same day as R6, higher id first
    // The archived customer and its car are left out of cust and cars, yet that car's repair still
    // appears under its id in reps.
    repair(old, "2020-01-01", "Brzdy");

    Mobile m(*db);
    const Json s = m.snapshot();
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "at", "shop", "hours", "mech", "appts", "cust",
                                              "cars", "reps"}));
    EXPECT_EQ(s["at"], "2026-12-04T14:30:05");
    EXPECT_EQ(s["shop"], "Autoservis Šťastný");
    // No opening hours were set here, and the snapshot carries 7:00 and 17:00.
    EXPECT_EQ(s["hours"], Json({"7:00", "17:00"}));
    ASSERT_EQ(s["appts"].size(), 2u);
    EXPECT_EQ(s["appts"][0]["day"], "2026-11-13");
    EXPECT_EQ(s["appts"][0]["car"], "Škoda Octavia");
    EXPECT_EQ(s["appts"][1]["day"], "2027-04-03");
    // An appointment without a customer or car gives empty strings, not nulls, for these fields.
    for (const char* k : {"who", "ph", "car", "spz"}) EXPECT_EQ(s["appts"][1][k], "") << k;
    ASSERT_EQ(s["cust"].size(), 1u);
    EXPECT_EQ(s["cust"][0]["n"], "Jan Řehoř");
    ASSERT_EQ(s["cars"].size(), 1u);
    EXPECT_EQ(s["cars"][0]["km"], 120000);
    const Json& reps = s["reps"][std::to_string(octavia)];
    ASSERT_EQ(reps.size(), 5u);
    EXPECT_EQ(reps[0]["t"], "R7");
    EXPECT_EQ(reps[1]["t"], "R6");
    EXPECT_EQ(s["reps"][std::to_string(old)][0]["t"], "Brzdy");

    const std::string text = mobile::snapshot_text(s);
    EXPECT_EQ(m.snapshot_text(), text);
    EXPECT_NE(text.find("Jan Řehoř"), std::string::npos);
    // No ': ' sequence appears anywhere in the text.
    EXPECT_EQ(text.find(": "), std::string::npos);
    // A later clock changes the snapshot's time and so its text, but content_hash stays the same:
    // the time stamp does not count as content.
    test::FixedClock later("2026-12-04T14:30:20");
    const std::string again = mobile::snapshot_text(m.snapshot());
    EXPECT_NE(again, text);
    EXPECT_EQ(mobile::content_hash(again), mobile::content_hash(text));
}

TEST_F(MobileTest, PushUploadsOnlyChangedContent) {
    FakeRelay relay;
    relay.script = {{"PUT /v1/m/snap", 500, ""}, {"PUT /v1/m/snap", 200, ""}};
    Mobile m(*db);
    EXPECT_FALSE(m.push());  // refused: hash stays empty, the next cycle tries again
    EXPECT_EQ(db->get_setting("mobile_hash"), "");
    EXPECT_TRUE(m.push());
    EXPECT_FALSE(m.push());  // unchanged: nothing sent
    EXPECT_EQ(relay.lines().size(), 2u);
    const http::Request put = relay.seen.at(1);
    for (const auto& h : put.headers) EXPECT_NE(h.name, "Content-Type");
    // The uploaded body opens with the Mobile's key into gzip data, recognised by its two magic
    // bytes.
    const std::string gz = m.dec(put.body);
    EXPECT_EQ(gz.substr(0, 2), "\x1f\x8b");

    // Idle cycles skip the rebuild; a write of another program on the store,
    // one of this program's own and a day that brings an appointment into
    // the window each still go up.
    test::FixedClock at("2026-12-04T14:30:05");
    // Two writes before the next push: a new customer, which changes the snapshot, and an
    // appointment 121 days ahead, just outside the window.
    customer("Eva");
    appt("2027-04-04");  // today + 121
    relay.script = {{"PUT /v1/m/snap", 200, ""}, {"PUT /v1/m/snap", 200, ""},
                    {"PUT /v1/m/snap", 200, ""}, {"PUT /v1/m/snap", 200, ""}};
    EXPECT_TRUE(m.push());
    EXPECT_FALSE(m.push());
    EXPECT_FALSE(m.push());
    // A second Database on the same file writes a setting, and the next push must notice a change
    // this Mobile did not make.
    Database other_program(db->path());
    other_program.set_setting("shop_name", "Autoservis U Lípy");
    EXPECT_TRUE(m.push());
    db->set_setting("shop_name", "Autoservis Na Rohu");
    EXPECT_TRUE(m.push());
    EXPECT_FALSE(m.push());
    // A day later the 121-day appointment is 120 days ahead and inside the window, so the content
    // changes without any write.
    test::FixedClock next_day("2026-12-05T07:00:00");
    EXPECT_TRUE(m.push());
    // Two uploads from the first part and four accepted ones since.
    EXPECT_EQ(relay.lines().size(), 6u);
}

TEST_F(MobileTest, ApplyTable) {
    const auto jan = customer("Jan");
    const auto kid = car(jan, "Škoda", "Fabia", 1000);
    const auto bare = car(jan, "Ford", "Ka");
    const auto a = appt("2026-12-05", jan, kid);
    db->run("UPDATE appointments SET work = 'Olej' WHERE id = ?", {a});
    Mobile m(*db);
    struct Case {
        Json change;
        bool applied;
    };
    // An unknown id is refused, and a null work leaves the stored work alone. A new appointment
    // with equal start and end is refused, and one with an unknown status is stored as planned. An
    // unknown status through appt_status still reports applied. An equal km is refused, a higher
    // one is taken, and a car with no km takes any. A customer needs a name, and a car object
    // without make or model creates no car. Photos never come through apply.
    const Case cases[] = {
        {{{"t", "appt_save"}, {"id", 999}, {"status", "done"}}, false},
        {{{"t", "appt_save"}, {"id", a}, {"status", "working"}, {"work", nullptr}}, true},
        {{{"t", "appt_save"}, {"day", "2026-12-06"}, {"start_min", 600}, {"end_min", 600},
          {"name", "Nový"}}, false},
        {{{"t", "appt_save"}, {"day", "2026-12-06"}, {"start_min", 600}, {"end_min", 660},
          {"name", "Nový"}, {"status", "lost"}}, true},
        {{{"t", "appt_status"}, {"id", a}, {"status", "nonsense"}}, true},
        {{{"t", "appt_status"}, {"id", 999}, {"status", "done"}}, false},
        {{{"t", "car_km"}, {"car_id", kid}, {"km", 1000}}, false},
        {{{"t", "car_km"}, {"car_id", kid}, {"km", 1001}}, true},
        {{{"t", "car_km"}, {"car_id", bare}, {"km", 5}}, true},
        {{{"t", "car_km"}, {"car_id", 999}, {"km", 5}}, false},
        {{{"t", "customer"}, {"phone", "123"}}, false},
        {{{"t", "customer"}, {"name", "Eva"}, {"car", {{"color", "modrá"}}}}, true},
        {{{"t", "photo"}, {"car_id", kid}}, false},
        {{{"t", "unknown"}}, false},
        {{{"t", "appt_delete"}, {"id", 999}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(m.apply(c.change, std::nullopt), c.applied) << c.change.dump();

    const Json stored = db->appointment(a);
    // The status comes from the second case; the later nonsense status left it, and the null work
    // and absent day kept the stored values.
    EXPECT_EQ(stored["status"], "working");
    EXPECT_EQ(stored["work"], "Olej");
    EXPECT_EQ(stored["day"], "2026-12-05");
    EXPECT_EQ(db->one("SELECT status FROM appointments WHERE name = 'Nový'")["status"], "planned");
    EXPECT_EQ(db->one("SELECT km FROM cars WHERE id = ?", {kid})["km"], 1001);
    const Json eva = db->one("SELECT id FROM customers WHERE name = 'Eva'");
    ASSERT_FALSE(eva.is_null());
    EXPECT_TRUE(db->q("SELECT id FROM cars WHERE customer_id = ?", {eva["id"]}).empty());
}

TEST_F(MobileTest, PullHandlesEntriesAndAcknowledgesOnce) {
    test::FixedClock at("2026-12-04T14:30:05");
    setenv("TZ", "UTC", 1);
    // Clock and zone are fixed so the photo entries' ages come out as their comments say.
    tzset();
    const auto jan = customer("Jan");
    const auto kid = car(jan, "Škoda", "Fabia", 1000);
    Mobile m(*db);
    const Json km = {{"t", "car_km"}, {"car_id", kid}, {"km", 2000}};
    // Photo entries without photo_ok wait while younger than 60 minutes and are acknowledged
    // unapplied from 60 on; one with photo_ok whose download fails in transport stays on the
    // relay.
    Json waiting = entry(m, "p1", {{"t", "photo"}, {"car_id", kid}});
    waiting["photo"] = true;
    waiting["created_at"] = "2026-12-04T13:31:05Z";  // 59 minutes: still on its way
    Json given_up = entry(m, "p2", {{"t", "photo"}, {"car_id", kid}});
    given_up["photo"] = true;
    given_up["created_at"] = "2026-12-04T13:30:05Z";  // 60 minutes
    Json dropped = entry(m, "p3", {{"t", "photo"}, {"car_id", kid}});
    dropped["photo"] = dropped["photo_ok"] = true;
    dropped["created_at"] = "2026-12-04T14:29:05Z";
    // Among these, a non-object has no id and is not acknowledged, and an undecodable body is
    // acknowledged without being applied. The waiting photo and the failed download stay, the
    // given-up photo is acknowledged, and the km change and the customer are the two applied.
    const Json list = Json::array({
        "not an object",
        {{"id", "bad"}, {"body", "@@@"}},
        waiting,
        given_up,
        dropped,
        entry(m, 7, km),
        entry(m, "../x", {{"t", "customer"}, {"name", "Eva"}}),
    });
    FakeRelay relay;
    relay.script = {{"GET /v1/m/ops", 200, ops(list)},
                    {"GET /v1/m/photo/p3", 0, "", true},
                    {"POST /v1/m/done", 200, "{}"}};
    test::LogCapture log;
    EXPECT_EQ(m.pull(), 2);
    const auto lines = relay.lines();
    ASSERT_EQ(lines.back(), "POST /v1/m/done");
    // Ids go back as they came: 7 as a number, the path-like id as plain text.
    EXPECT_EQ(Json::parse(relay.seen.back().body), (Json{{"ids", {"bad", "p2", 7, "../x"}}}));

    // The acknowledgement was lost: the same changes come again and are only acknowledged.
    relay.script = {{"GET /v1/m/ops", 200, ops(Json::array({entry(m, 7, km)}))},
                    {"POST /v1/m/done", 200, "{}"}};
    // The km is changed locally so a second apply would show. It stays 10, so the id was
    // remembered as applied and is only acknowledged.
    db->run("UPDATE cars SET km = 10 WHERE id = ?", {kid});
    EXPECT_EQ(m.pull(), 0);
    EXPECT_EQ(db->one("SELECT km FROM cars WHERE id = ?", {kid})["km"], 10);
    EXPECT_EQ(Json::parse(relay.seen.back().body), (Json{{"ids", {7}}}));

    // A refused list: nothing applied, nothing acknowledged.
    relay.script = {{"GET /v1/m/ops", 503, ""}};
    const auto before = relay.lines().size();
    EXPECT_EQ(m.pull(), 0);
    // A refused list costs one request, and no acknowledgement follows.
    EXPECT_EQ(relay.lines().size(), before + 1);
}

TEST_F(MobileTest, AChangeTwiceInOneListIsWrittenOnce) {
    Mobile m(*db);
    const Json eva = entry(m, "c1", {{"t", "customer"}, {"name", "Eva"}});
    FakeRelay relay;
    relay.script = {{"GET /v1/m/ops", 200, ops(Json::array({eva, eva}))},
                    {"POST /v1/m/done", 200, "{}"}};
    // Both copies share an id, and the second finds it already applied. One customer is written,
    // pull counts 1, and the id is acknowledged twice.
    EXPECT_EQ(m.pull(), 1);
    EXPECT_EQ(db->one("SELECT count(*) AS n FROM customers WHERE name = 'Eva'")["n"], 1);
    EXPECT_EQ(Json::parse(relay.seen.back().body), (Json{{"ids", {"c1", "c1"}}}));
}

TEST_F(MobileTest, EntriesThatCannotBeAcknowledgedAreLoggedOncePerRun) {
    Mobile m(*db);
    // Seen by no other case: the log remembers entries for the whole process.
    const Json unusable = Json::array({"once per run", {{"id", 1.5}, {"body", "once"}},
                                       {{"id", true}, {"body", "once"}}, {{"body", "once"}}});
    FakeRelay relay;
    test::LogCapture log;
    relay.script = {{"GET /v1/m/ops", 200, ops(unusable)}};
    m.pull();
    // One error line per unusable entry. The second pull of the same entries adds none, and only
    // the new fractional id adds one.
    EXPECT_EQ(log.errors().size(), unusable.size());
    relay.script = {{"GET /v1/m/ops", 200, ops(unusable)}};
    m.pull();
    EXPECT_EQ(log.errors().size(), unusable.size());
    Json more = unusable;
    more.push_back({{"id", 2.5}, {"body", "once"}});
    relay.script = {{"GET /v1/m/ops", 200, ops(more)}};
    m.pull();
    EXPECT_EQ(log.errors().size(), unusable.size() + 1);
    for (const auto& line : log.errors()) EXPECT_EQ(line, "Změna z telefonu se nepovedla");
}

TEST_F(MobileTest, PhotoPathIsEncoded) {
    test::FixedClock at("2026-12-04T14:30:05");
    Mobile m(*db);
    const auto kid = car(customer("Jan"), "Škoda", "Fabia");
    // Entry ids go into the photo path percent-encoded, dots and slash included, so '..' or a
    // slash stays one path segment. The fetches get the fake's 404, and both ids are still
    // acknowledged.
    Json e = entry(m, "..", {{"t", "photo"}, {"car_id", kid}});
    e["photo"] = e["photo_ok"] = true;
    Json f = entry(m, "a/b c", {{"t", "photo"}, {"car_id", kid}});
    f["photo"] = f["photo_ok"] = true;
    FakeRelay relay;
    relay.script = {{"GET /v1/m/ops", 200, ops(Json::array({e, f}))}};
    test::LogCapture log;
    m.pull();
    const auto lines = relay.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "GET /v1/m/photo/%2E%2E"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "GET /v1/m/photo/a%2Fb%20c"), lines.end());
    EXPECT_EQ(Json::parse(relay.seen.back().body), (Json{{"ids", {"..", "a/b c"}}}));
}

// Two stores on one file, as two programs on one shop's store hold it.
TEST_F(MobileTest, TwoStoresOnOneFileMakeOneKeyAndApplyEachChangeOnce) {
    Database other_db(db->path());
    Mobile here(*db), there(other_db);
    // Each thread counts itself in and spins until both have, so the two calls start as nearly
    // together as scheduling allows.
    const auto together = [](const std::function<void()>& a, const std::function<void()>& b) {
        std::atomic<int> ready{0};
        const auto run = [&](const std::function<void()>& f) {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            f();
        };
        std::thread ta(run, a), tb(run, b);
        ta.join();
        tb.join();
    };
    for (int round = 0; round < 8; ++round) {
        // The key setting is emptied each round so both stores try to make a key at once; equal
        // results mean one key was made and both got it.
        db->set_setting("mobile_key", "");
        std::string a, b;
        together([&] { a = here.key(); }, [&] { b = there.key(); });
        EXPECT_EQ(a, b) << round;
    }

    Json list = Json::array();
    for (int i = 0; i < 120; ++i)
        list.push_back(entry(here, "c" + std::to_string(i),
                             {{"t", "customer"}, {"name", "Zákazník " + std::to_string(i)}}));
    FakeRelay relay;
    // Both lists and both acknowledgements are scripted, and the relay answers whichever store
    // asks first.
    relay.script = {{"GET /v1/m/ops", 200, ops(list)},
                    {"GET /v1/m/ops", 200, ops(list)},
                    {"POST /v1/m/done", 200, "{}"},
                    {"POST /v1/m/done", 200, "{}"}};
    int applied_here = 0, applied_there = 0;
    together([&] { applied_here = here.pull(); }, [&] { applied_there = there.pull(); });
    // The applied counts add to 120 and the store holds 120 customers, so no entry was written by
    // both stores.
    EXPECT_EQ(applied_here + applied_there, 120);
    EXPECT_EQ(db->one("SELECT count(*) AS n FROM customers")["n"], 120);
    // Each acknowledges the whole list: what the other applied is handled too.
    for (const auto& r : relay.seen) {
        if (FakeRelay::line(r) == "POST /v1/m/done") {
            EXPECT_EQ(Json::parse(r.body)["ids"].size(), 120u);
        }
    }
}

TEST_F(MobileTest, ABusyStoreLeavesItsChangesForALaterCycle) {
    Mobile m(*db);
    Json list = Json::array({{{"id", "broken"}, {"body", "@@@"}}});
    for (const char* name : {"Eva", "Jana", "Petr"})
        list.push_back(entry(m, name, {{"t", "customer"}, {"name", name}}));
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(db->path().c_str(), &holder), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once and keeps it until the rollback below, so each
    // write through the Mobile's store meets a busy database.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db->conn(), 50);  // the shop's program would wait 5 s

    FakeRelay relay;
    test::LogCapture log;
    relay.script = {{"GET /v1/m/ops", 200, ops(list)}, {"POST /v1/m/done", 200, "{}"}};
    EXPECT_EQ(m.pull(), 0);
    // The broken entry is its own fault and goes; the first that met the
    // busy store and every one after it stay on the relay.
    EXPECT_EQ(Json::parse(relay.seen.back().body), (Json{{"ids", {"broken"}}}));
    // Two errors: the broken entry and the first entry that met the busy store; the entries after
    // it log nothing.
    EXPECT_EQ(log.errors().size(), 2u);

    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    // The lock is released, and the broken entry, already acknowledged, is left out of the next
    // list; all three customers now go in.
    list.erase(list.begin());
    relay.script = {{"GET /v1/m/ops", 200, ops(list)}, {"POST /v1/m/done", 200, "{}"}};
    EXPECT_EQ(m.pull(), 3);
    EXPECT_EQ(Json::parse(relay.seen.back().body), (Json{{"ids", {"Eva", "Jana", "Petr"}}}));
    EXPECT_EQ(db->one("SELECT count(*) AS n FROM customers")["n"], 3);
}

TEST_F(MobileTest, ALongListHandedAgainIsAppliedOnce) {
    Mobile m(*db);
    Json list = Json::array();
    for (int i = 0; i < 650; ++i)
        list.push_back(entry(m, i, {{"t", "customer"}, {"name", "Zákazník " + std::to_string(i)}}));
    FakeRelay relay;
    // The first acknowledgement is lost on its way.
    relay.script = {{"GET /v1/m/ops", 200, ops(list)},
                    {"POST /v1/m/done", 0, "", true},
                    {"GET /v1/m/ops", 200, ops(list)},
                    {"POST /v1/m/done", 200, "{}"}};
    // The changes are applied first, then the lost acknowledgement makes pull throw.
    EXPECT_THROW(m.pull(), http::Failure);
    // The same list again: nothing is applied twice, and all 650 ids are acknowledged.
    EXPECT_EQ(m.pull(), 0);
    EXPECT_EQ(db->one("SELECT count(*) AS n FROM customers")["n"], 650);
    EXPECT_EQ(Json::parse(relay.seen.back().body)["ids"].size(), 650u);
}

TEST_F(MobileTest, AnEntryWithANumberOutOfRangeFailsAlone) {
    Mobile m(*db);
    const auto customer = [&](const char* id, const char* name) {
        return entry(m, id, {{"t", "customer"}, {"name", name}}).dump();
    };
    const std::string body = mobile::b64u(m.enc(Json{{"t", "customer"}, {"name", "Obr"}}.dump()));
    // Written as raw text so the out-of-range numbers reach the parser: one entry has an id and an
    // out-of-range field n, and another has an out-of-range id.
    const std::string list = R"({"ops":[)" + customer("a", "Eva") + R"(,{"id":"huge","n":-1e400,"body":")" +
                             body + R"("},{"id":1e400,"body":")" + body + R"("},)" +
                             customer("b", "Jana") + "]}";
    FakeRelay relay;
    test::LogCapture log;
    relay.script = {{"GET /v1/m/ops", 200, list}, {"POST /v1/m/done", 200, "{}"}};
    // The two good customers go in. The entry with an id but a bad number fails yet is
    // acknowledged, while the one whose id is out of range cannot be. Each logs one error, and the
    // customer they carry is never written.
    EXPECT_EQ(m.pull(), 2);
    EXPECT_EQ(Json::parse(relay.seen.back().body), (Json{{"ids", {"a", "huge", "b"}}}));
    EXPECT_EQ(log.errors().size(), 2u);
    EXPECT_TRUE(db->one("SELECT id FROM customers WHERE name = 'Obr'").is_null());
}

TEST_F(MobileTest, APhotoForAVehicleDeletedMeanwhileLeavesNoFiles) {
    Mobile m(*db);
    const auto kid = car(customer("Jan"), "Škoda", "Fabia");
    Json e = entry(m, "p", {{"t", "photo"}, {"car_id", kid}});
    e["photo"] = e["photo_ok"] = true;
    FakeRelay relay;
    relay.script = {{"GET /v1/m/ops", 200, ops(Json::array({e}))},
                    {"GET /v1/m/photo/p", 200, m.enc(tiny_png())},
                    {"POST /v1/m/done", 200, "{}"}};
    // Another program holds the store while the phone's image is made and
    // deletes the vehicle once the files are there.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db->path().c_str(), &other), SQLITE_OK);
    // Another connection holds the write lock from before the pull begins.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto files = [&] {
        std::error_code ec;
        std::size_t n = 0;
        // With an error_code, a missing folder counts as zero files instead of throwing.
        for (fs::directory_iterator it(photos::root() / std::to_string(kid), ec), end; !ec && it != end;
             it.increment(ec))
            ++n;
        return n;
    };
    std::thread page([&] {
        // Waits up to four seconds for two files in the car's photo folder, then deletes the car
        // and commits, which also frees the lock the pull is waiting on.
        EXPECT_TRUE(test::eventually([&] { return files() == 2; }, std::chrono::seconds(4)));
        const std::string drop = "DELETE FROM cars WHERE id = " + std::to_string(kid) + "; COMMIT";
        EXPECT_EQ(sqlite3_exec(other, drop.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    });
    EXPECT_EQ(m.pull(), 0);
    page.join();
    sqlite3_close(other);
    // The pull cleaned up after the car vanished: no files, no folder and no photo row, and the
    // entry is still acknowledged.
    EXPECT_EQ(files(), 0u);
    EXPECT_FALSE(fs::exists(photos::root() / std::to_string(kid)));
    EXPECT_TRUE(db->q("SELECT id FROM photos").empty());
    EXPECT_EQ(Json::parse(relay.seen.back().body), (Json{{"ids", {"p"}}}));
}

TEST_F(MobileTest, InstallationStateWritersInTwoProcessesKeepEachOthersEntries) {
    // Two forked children make 30 updates each on distinct keys; 60 entries at the end mean
    // neither process overwrote the other's updates.
    constexpr int EACH = 30;
    const auto writer = [&](const std::string& prefix) {
        const pid_t pid = fork();
        if (pid != 0) return pid;
        int code = 0;
        try {
            for (int i = 0; i < EACH; ++i)
                online::installation_state::update([&](Json& s) { s[prefix + std::to_string(i)] = i; });
        } catch (...) {
            code = 1;
        }
        // _exit ends the child without running exit handlers or destructors of state copied from
        // the parent; code 1 marks an exception.
        _exit(code);
    };
    const pid_t a = writer("a"), b = writer("b");
    for (const pid_t pid : {a, b}) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(online::installation_state::load().size(), 2u * EACH);
}

TEST_F(MobileTest, PageMethodsWhileOnlineServicesAreOff) {
    FakeRelay relay;
    Api api(*db);
    db->set_setting("mobile_on", "1");
    // With TEMDIX_HOME set, status says unavailable, pairing gives a sentence, and revoke, reset
    // and sync refuse. Cancelling still reports true, and no request reaches the relay.
    EXPECT_EQ(api.mobile_status(), (Json{{"available", false}}));
    EXPECT_EQ(api.mobile_pair()["error"], "V náhledu s ukázkovými daty telefon připojit nejde.");
    EXPECT_TRUE(api.mobile_pair_cancel());
    EXPECT_EQ(api.mobile_revoke(7), (Json{{"ok", false}}));
    EXPECT_EQ(api.mobile_reset(), (Json{{"ok", false}}));
    EXPECT_EQ(api.mobile_sync_now(), (Json{{"ok", false}}));
    EXPECT_TRUE(relay.lines().empty());
}

// Online services on: no TEMDIX_HOME, every per-user folder inside the scratch
// folder, and the server pointed at the fake relay.
class OnlineMobileTest : public MobileTest {
protected:
    OnlineMobileTest() : saved(config::endpoints()) {
        // Each per-user variable that was set is saved, then all of them point to the scratch
        // folder; the destructor puts the saved values back.
        unsetenv("TEMDIX_HOME");
        for (const char* v : {"APPDATA", "LOCALAPPDATA", "HOME", "XDG_CONFIG_HOME"}) {
            if (const char* old = std::getenv(v)) env.emplace_back(v, old);
            setenv(v, dir.path().c_str(), 1);
        }
        config::Endpoints e = saved;
        e.server.url = "http://127.0.0.1:9";
        config::set_endpoints(e);
        // The pairing is on from the start, so cycles run.
        db->set_setting("mobile_on", "1");
    }
    ~OnlineMobileTest() override {
        config::set_endpoints(saved);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    }
    config::Endpoints saved;
    std::vector<std::pair<std::string, std::string>> env;
};

TEST_F(OnlineMobileTest, CycleResults) {
    Mobile m(*db);
    std::vector<int> told;
    // changed receives the number of changes a cycle applied.
    m.changed = [&](int n) { told.push_back(n); };
    const auto kid = car(customer("Jan"), "Škoda", "Fabia", 10);
    FakeRelay relay;

    // Two changes applied, new snapshot accepted.
    relay.script = {{"GET /v1/m/ops", 200,
                     ops(Json::array({entry(m, 1, {{"t", "car_km"}, {"car_id", kid}, {"km", 20}}),
                                      entry(m, 2, {{"t", "car_km"}, {"car_id", kid}, {"km", 30}})}))},
                    {"POST /v1/m/done", 200, "{}"},
                    {"PUT /v1/m/snap", 200, ""}};
    // Both km changes apply, as each is higher than the last. The snapshot changed, so it goes up,
    // and changed hears 2.
    EXPECT_EQ(m.sync(), (Json{{"ok", true}, {"applied", 2}, {"pushed", true}}));
    EXPECT_EQ(told, std::vector<int>{2});

    // Nothing new: no upload, no call.
    relay.script = {{"GET /v1/m/ops", 200, R"({"ops":[]})"}};
    EXPECT_EQ(m.sync(), (Json{{"ok", true}, {"applied", 0}, {"pushed", false}}));

    // Applied, then the upload fails in transport: offline, nobody told.
    db->run("UPDATE cars SET km = 0");
    relay.script = {{"GET /v1/m/ops", 200,
                     ops(Json::array({entry(m, 3, {{"t", "car_km"}, {"car_id", kid}, {"km", 5}})}))},
                    {"POST /v1/m/done", 200, "{}"},
                    {"PUT /v1/m/snap", 0, "", true}};
    // The change was applied, but the failed upload makes the cycle report offline, set last_error
    // and leave changed uncalled.
    EXPECT_EQ(m.sync(), (Json{{"ok", false}, {"error", "offline"}}));
    EXPECT_EQ(m.last_error, "offline");
    EXPECT_EQ(told, std::vector<int>{2});

    // A change list that is not JSON counts as no answer.
    relay.script = {{"GET /v1/m/ops", 200, "<html>"}};
    EXPECT_EQ(m.sync(), (Json{{"ok", false}, {"error", "offline"}}));

    db->set_setting("mobile_on", "");
    const auto before = relay.lines().size();
    // With the pairing off, sync refuses without making any request.
    EXPECT_EQ(m.sync(), (Json{{"ok", false}}));
    EXPECT_EQ(relay.lines().size(), before);
}

TEST_F(OnlineMobileTest, AChangeListThatCannotBeReadStillLetsTheSnapshotGoUp) {
    // Guards list, which the server's handler reads on its own thread.
    std::mutex m;
    std::string list;
    test::FakeServer relay;
    relay.on([&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard g(m);
        if (req.path == "/v1/m/ops") res.set_content(list, "application/json");
        else if (req.path == "/v1/m/devices") res.set_content(R"({"ok":true,"devices":[]})", "application/json");
        else res.set_content("{}", "application/json");
    });
    config::Endpoints e = config::endpoints();
    e.server.url = relay.url();
    config::set_endpoints(e);
    const auto count = [&](const std::string& method, const std::string& target) {
        std::size_t n = 0;
        for (const auto& r : relay.requests()) n += r.method == method && r.target == target;
        return n;
    };
    const Json offline = {{"ok", false}, {"error", "offline"}};
    const std::string sentence =
        "Změny z telefonů se nepodařilo načíst: server poslal seznam změn příliš velký nebo "
        "poškozený. Temdix to zkouší znovu při každé synchronizaci.";

    Api api(*db);
    // 9 << 20 characters, that is 9 MiB of body in one entry.
    const std::string too_large = R"({"ops":[{"id":"big","body":")" + std::string(9 << 20, 'A') + R"("}]})";
    for (const std::string& bad : {too_large, std::string("<html>"), std::string(R"({"ops":5})"),
                                   std::string("[1]")}) {
        {
            std::lock_guard g(m);
            list = bad;
        }
        // The hash is emptied each time, so a snapshot is due.
        db->set_setting("mobile_hash", "");
        const auto snaps = count("PUT", "/v1/m/snap"), lists = count("GET", "/v1/m/ops");
        // For each bad list the cycle reports offline yet uploads the snapshot once, and status
        // shows the sentence; the next sync fetches the list again.
        EXPECT_EQ(api.mobile_sync_now(), offline) << bad.size();
        EXPECT_EQ(count("PUT", "/v1/m/snap"), snaps + 1) << bad.size();
        EXPECT_EQ(api.mobile_status()["sync_error"], sentence) << bad.size();
        EXPECT_EQ(api.mobile_sync_now(), offline) << bad.size();
        EXPECT_EQ(count("GET", "/v1/m/ops"), lists + 2) << bad.size();
    }
    {
        std::lock_guard g(m);
        list = R"({"ops":[]})";
    }
    // A valid empty list clears the error.
    EXPECT_EQ(api.mobile_sync_now()["ok"], true);
    EXPECT_FALSE(api.mobile_status().contains("sync_error"));
}

TEST_F(OnlineMobileTest, PageSyncWaitsForARunningCycle) {
    Mobile background(*db);
    Api api(*db);
    std::mutex gate;
    // The main thread holds the gate, which the first cycle's list request waits on.
    std::unique_lock hold(gate);
    std::atomic<int> lists{0};
    std::atomic<bool> page_done{false};
    mobile::set_transport([&](const http::Request& r) {
        http::Response a;
        a.status = 200;
        if (r.url.find("/v1/m/ops") != std::string::npos) {
            // Only the first list request waits. The guard is made and released at once, so it
            // only waits for the gate to open.
            if (lists++ == 0) std::lock_guard wait(gate);  // the first cycle stalls here
            a.body = R"({"ops":[]})";
        }
        return a;
    });
    std::thread first([&] { background.sync(); });
    while (lists.load() == 0) std::this_thread::yield();
    std::atomic<pid_t> page_thread{0};
    std::thread page([&] {
        // gettid gives the kernel thread id that /proc lists under task.
        page_thread = gettid();
        api.mobile_sync_now();
        page_done = true;
    });
    // Until the page's call sleeps on a lock: one that does not wait runs its
    // own cycle at once, and its list request is answered without a stall.
    while (!page_done && !(page_thread && sleeps_on_a_lock(page_thread))) std::this_thread::yield();
    EXPECT_FALSE(page_done.load());
    EXPECT_EQ(lists.load(), 1);
    hold.unlock();
    first.join();
    page.join();
    // Once released, the page's call runs its own cycle: two list requests in all.
    EXPECT_EQ(lists.load(), 2);
    mobile::set_transport({});
}

TEST_F(OnlineMobileTest, StatusAndResetAgainstTheRelay) {
    Api api(*db);
    FakeRelay relay;
    relay.script = {{"GET /v1/m/devices", 0, "", true}};
    // The device list fails in transport. Status still says available and paired, with no devices,
    // error offline and a null snap.
    EXPECT_EQ(api.mobile_status(), (Json{{"available", true},
                                         {"paired", true},
                                         {"devices", Json::array()},
                                         {"error", "offline"},
                                         {"snap", nullptr}}));
    relay.script = {{"POST /v1/m/revoke", 200, "{}"}};
    EXPECT_EQ(api.mobile_revoke(7), (Json{{"ok", true}}));
    // The device id goes as a string.
    EXPECT_EQ(Json::parse(relay.seen.back().body), (Json{{"id", "7"}}));

    db->set_setting("mobile_hash", "h");
    relay.script = {{"POST /v1/m/reset", 500, ""}};
    // A refused reset changes nothing, and mobile_on stays.
    EXPECT_EQ(api.mobile_reset(), (Json{{"ok", false}}));
    EXPECT_EQ(db->get_setting("mobile_on"), "1");
    relay.script = {{"POST /v1/m/reset", 200, "{}"}};
    EXPECT_EQ(api.mobile_reset(), (Json{{"ok", true}}));
    // A successful reset clears the key, the pairing flag and the upload hash.
    for (const char* k : {"mobile_key", "mobile_on", "mobile_hash"}) EXPECT_EQ(db->get_setting(k), "") << k;
    EXPECT_EQ(api.mobile_status(),
              (Json{{"available", true}, {"paired", false}, {"devices", Json::array()}}));
}

TEST_F(OnlineMobileTest, WholeCyclesAgainstALoopbackRelay) {
    // A second server on another port is a different origin.
    test::FakeServer other;  // another origin: the identity must not reach it
    other.answer(200, R"({"ops":[]})");
    test::FakeServer relay;
    std::atomic<bool> moved{false};
    relay.on([&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/v1/m/pair") {
            res.set_content(R"({"ok":true})", "application/json");
        } else if (req.path == "/v1/m/ops" && moved) {
            // Once moved is set, the list request is redirected to the other origin.
            res.status = 302;
            res.set_header("Location", other.url() + "/v1/m/ops");
        } else {
            res.set_content(R"({"ops":[]})", "application/json");
        }
    });
    config::Endpoints e = config::endpoints();
    e.server.url = relay.url();
    config::set_endpoints(e);
    db->set_setting("mobile_on", "");

    Api api(*db);
    const Json paired = api.mobile_pair();
    ASSERT_EQ(paired["ok"], true) << paired.dump();
    // The relay's pairing answer holds no expiry, so expires is null.
    EXPECT_EQ(paired["expires"], nullptr);
    // The pairing's own cycle and this one: one of them uploads, then nothing
    // is left to send.
    Json cycle = api.mobile_sync_now();
    EXPECT_EQ(cycle["ok"], true);
    cycle = api.mobile_sync_now();
    EXPECT_EQ(cycle["pushed"], false);

    bool put_seen = false;
    for (const auto& r : relay.requests()) {
        // Every request to the relay carries both identity headers. The PUT carries neither
        // Content-Type nor Expect, and the pairing request is sent as JSON.
        EXPECT_TRUE(r.has("x-temdix-fp")) << r.target;
        EXPECT_TRUE(r.has("x-temdix-secret")) << r.target;
        if (r.method == "PUT") {
            put_seen = true;
            EXPECT_FALSE(r.has("Content-Type"));
            EXPECT_FALSE(r.has("Expect"));
        }
        if (r.target == "/v1/m/pair") {
            EXPECT_EQ(r.header("Content-Type"), "application/json");
        }
    }
    EXPECT_TRUE(put_seen);

    moved = true;
    cycle = api.mobile_sync_now();
    EXPECT_EQ(cycle["ok"], true);
    // The redirect was followed, but the request to the other origin lost both identity headers.
    ASSERT_FALSE(other.requests().empty());
    EXPECT_FALSE(other.requests().back().has("x-temdix-secret"));
    EXPECT_FALSE(other.requests().back().has("x-temdix-fp"));
}

}  // namespace
}  // namespace temdix
