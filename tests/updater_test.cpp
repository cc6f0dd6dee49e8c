/*
 * Exercises the updater against a local fake server. It covers checking manifest signatures with
 * configured public keys, the answers of the check call, downloading the installer into the data
 * folder with its digest checked, immediate and deferred install through the Api, version
 * comparison, and the separate temdix-install launcher. The Updates fixture points the data
 * folders at a temporary directory, turns update checks on with TEMDIX_UPDATE_TEST, trusts only
 * the publisher key and calls _reset, so no offer or download carries over between tests. Its
 * destructor puts the saved endpoints back and clears the launch observer. The launcher tests fork
 * real processes and judge them by exit codes.
 */
#include "app/backups/updater.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "app/core/codec.hpp"
#include "app/core/config.hpp"
#include "app/core/crypto.hpp"
#include "app/shell/api.hpp"
#include "app/store/paths.hpp"
#include "fake_server.hpp"
#include "support.hpp"

namespace temdix::updater {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::Signer;

class Updates : public ::testing::Test {
protected:
    Updates() {
        // TEMDIX_UPDATE_TEST must be set, or check makes no request at all, as the end of
        // CheckAnswersInTheShapesThePageKnows shows.
        unsetenv("TEMDIX_HOME");
        unsetenv("TEMDIX_NAHLED");
        setenv("TEMDIX_UPDATE_TEST", "1", 1);
        test::use_scratch_folders(dir.path());
        // The publisher becomes the only trusted key, and the server is the fake one.
        use_keys({{"publisher", publisher.public_b64()}});
        _reset();
    }
    ~Updates() override {
        unsetenv("TEMDIX_UPDATE_TEST");
        // The observer a test installs holds references to that test's locals, so it is cleared
        // before they are gone.
        set_launch_observer(nullptr);
        config::set_endpoints(saved);
        _reset();
    }
    // Starts from a copy of the saved endpoints each time, so one call's keys or server never add
    // to another's. An empty server means the fake server.
    void use_keys(std::vector<std::pair<std::string, std::string>> keys, std::string server = "") {
        auto e = saved;
        e.server.url = server.empty() ? fake.url() : server;
        e.update_keys = std::move(keys);
        config::set_endpoints(e);
    }
    // A reply offering the manifest, signed by whom.
    Json offer(const std::string& manifest, const Signer& by, bool pad = false) const {
        // Manifest and signature both travel as base64url, padded only when asked. The signature
        // covers the manifest's exact bytes.
        return {{"update", true},
                {"manifest", codec::base64url(manifest, pad)},
                {"sig", codec::base64url(by.sign(manifest), pad)},
                {"notes", {"Rychlejší hledání", "Oprava tisku"}}};
    }
    // The manifest's size and sha256 describe body, and its url points at the fake server's
    // /files/ route. file may name something other than what gets served, for the failure cases.
    std::string manifest_for(const std::string& body, const std::string& file = "setup.bin") const {
        return Json{{"version", "0.2"}, {"size", body.size()}, {"file", file},
                    {"url", fake.url() + "/files/" + file},
                    {"sha256", codec::hex(crypto::sha256(body))}}
            .dump();
    }
    // Replaces the fake server's handler. With an empty installer the /files/ route answers 404.
    void serve(const Json& reply, const std::string& installer = "") {
        fake.on([=](const httplib::Request& req, httplib::Response& res) {
            if (req.path == "/v1/update") res.set_content(reply.dump(), "application/json");
            else if (req.path.starts_with("/files/") && !installer.empty())
                res.set_content(installer, "application/octet-stream");
            else res.status = 404;
        });
    }
    // The download on a round of the test's own, as the page's call puts it on one of its Api's.
    bool start() {
        // Answers whether a download was started; it is false while nothing verified is on offer.
        return start_download([this](std::function<void()> d) { return rounds.start("update_download", std::move(d)); });
    }
    // Polls, up to test::eventually's default limit, until the phase leaves downloading, then
    // answers the final progress.
    Json wait_done() {
        test::eventually([&] { return progress()["phase"] != "downloading"; });
        return progress();
    }

    test::TempDir dir;
    // Taken before anything changes, so use_keys and the destructor always start from the real
    // endpoints.
    config::Endpoints saved = config::endpoints();
    test::FakeServer fake;
    // Three separate key pairs: publisher is trusted by default, stranger never, and developer
    // only in the local-server test.
    Signer publisher, stranger, developer;
    rounds::Rounds rounds;
};

TEST_F(Updates, OnlyATrustedKeyOverTheExactBytesVerifies) {
    const std::string manifest = R"({"version": "0.2", "size": 10})";
    // Dumping the parsed manifest drops its spaces, so a signature over those bytes must not
    // verify the original text.
    const std::string reserialised = Json::parse(manifest).dump();
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> keys;
        std::string signed_text;
        const Signer* by;
        bool pad;
        bool verifies;
    };
    // The rows cover padding, which is accepted; a key in any entry of the table, which may
    // verify; an empty key, which verifies nothing; and re-serialised bytes, which fail.
    const Case cases[] = {
        {"publisher", {{"publisher", publisher.public_b64()}}, manifest, &publisher, false, true},
        {"padded texts", {{"publisher", publisher.public_b64()}}, manifest, &publisher, true, true},
        {"stranger", {{"publisher", publisher.public_b64()}}, manifest, &stranger, false, false},
        {"second in the table",
         {{"publisher", stranger.public_b64()}, {"other", publisher.public_b64()}}, manifest, &publisher,
         false, true},
        {"empty entry skipped", {{"publisher", ""}}, manifest, &publisher, false, false},
        {"re-serialised", {{"publisher", publisher.public_b64()}}, reserialised, &publisher, false, false},
    };
    for (const auto& c : cases) {
        use_keys(c.keys);
        const std::string sig = c.by->sign(c.signed_text);
        // The manifest presented is always the original text. Only what was signed and by whom
        // varies, and a null answer means refused.
        const Json got = _verify(codec::base64url(manifest, c.pad), codec::base64url(sig, c.pad));
        EXPECT_EQ(!got.is_null(), c.verifies) << c.what;
    }
    // Malformed input throws, rather than answering null as a bad signature does.
    EXPECT_THROW(_verify("a", "b"), std::runtime_error);
}

TEST_F(Updates, DevelopmentKeyCountsOnlyAgainstThisMachine) {
    const std::string m = R"({"version": "0.2", "size": 1})";
    const std::string sig = codec::base64url(developer.sign(m));
    struct Case {
        std::string server;
        bool verifies;
    } cases[] = {{"http://127.0.0.1:8080", true},
                 {"http://localhost", true},
                 {"http://127.0.0.1.example.net", false},
                 {"https://127.0.0.1:8080", false},
                 {"http://example.org", false}};
    for (const auto& c : cases) {
        use_keys({{"dev", developer.public_b64()}}, c.server);
        EXPECT_EQ(!_verify(codec::base64url(m), sig).is_null(), c.verifies) << c.server;
    }
}

TEST_F(Updates, CheckAnswersInTheShapesThePageKnows) {
    serve(Json{{"update", false}});
    // This handler replaces the one just served. A 500 with a valid body still answers a plain
    // no-update without an error field.
    fake.on([](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content(R"({"update": false})", "application/json");
    });
    EXPECT_EQ(check("0.1"), (Json{{"update", false}}));
    // A 200 answer that is not JSON reads as offline.
    fake.answer(200, "<html>", "text/html");
    EXPECT_EQ(check("0.1"), (Json{{"update", false}, {"error", "offline"}}));
    // An offer with a manifest but no sig makes check throw instead of answering.
    serve(Json{{"update", true}, {"manifest", "e30"}});
    EXPECT_THROW(check("0.1"), std::exception);

    const std::string m = manifest_for("installer");
    serve(offer(m, publisher));
    // The page gets only the version, the server's notes and the size from the manifest, in that
    // order. Here size is 9, the length of "installer".
    EXPECT_EQ(check("0.1").dump(),
              R"({"update":true,"version":"0.2","notes":["Rychlejší hledání","Oprava tisku"],"size":9})");
    const auto seen = fake.requests().back();
    // The request carries the running version and an fp parameter, and no x-temdix-secret header.
    EXPECT_TRUE(seen.target.starts_with("/v1/update?v=0.1&fp=")) << seen.target;
    EXPECT_FALSE(seen.has("x-temdix-secret"));

    serve(offer(m, stranger));
    // A later bad signature is reported, but the offer verified before is kept.
    EXPECT_EQ(check("0.1"), (Json{{"update", false}, {"error", "bad-signature"}}));
    EXPECT_EQ(info()["version"], "0.2");  // the verified one stays

    // Without TEMDIX_UPDATE_TEST, check answers no update and the unchanged request count shows
    // nothing was sent.
    unsetenv("TEMDIX_UPDATE_TEST");
    const auto before = fake.requests().size();
    EXPECT_EQ(check("0.1"), (Json{{"update", false}}));
    EXPECT_EQ(fake.requests().size(), before);
}

TEST_F(Updates, DownloadKeepsOnlyTheExactInstaller) {
    EXPECT_FALSE(start());
    const std::string body(300000, 'x');
    serve(offer(manifest_for(body), publisher), body);
    ASSERT_EQ(check("0.1")["update"], true);
    EXPECT_TRUE(start());
    // A second start while the first is running still answers true, and the one file ends up with
    // exactly body's bytes.
    EXPECT_TRUE(start());
    EXPECT_EQ(wait_done().dump(), R"({"phase":"ready","pct":100,"error":"","version":"0.2"})");
    const fs::path file = paths::data_dir() / "updates" / "setup.bin";
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), body);
    // The updates folder gets permissions for its owner only.
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

    struct Case {
        const char* what;
        std::string manifest;
        std::string served;
    };
    // The cases are a digest mismatch, a 404, and a file name with a parent step. Each needs its
    // own _reset and check, because a failed download leaves the error phase.
    const Case failing[] = {
        {"digest mismatch", manifest_for("other", "bad.bin"), "tampered"},
        {"not found", manifest_for("gone"), ""},
        {"path in the name", manifest_for("x", "../x"), "x"},
    };
    for (const auto& c : failing) {
        _reset();
        serve(offer(c.manifest, publisher), c.served);
        ASSERT_EQ(check("0.1")["update"], true) << c.what;
        ASSERT_TRUE(start());
        const Json p = wait_done();
        EXPECT_EQ(p["phase"], "error") << c.what;
        EXPECT_EQ(p["error"], DOWNLOAD_FAILED) << c.what;
    }
    // Neither the mismatched file nor anything outside updates was left behind.
    EXPECT_FALSE(fs::exists(paths::data_dir() / "updates" / "bad.bin"));
    EXPECT_FALSE(fs::exists(paths::data_dir() / "x"));
    // A 404 for the same name left the earlier installer as it was.
    std::ifstream again(file, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), body);
}

TEST_F(Updates, InstallStartsOneCheckedInstallerAndTheDeferredOneAtClosing) {
    const std::string body = "#!/bin/sh\n";
    serve(offer(manifest_for(body), publisher), body);
    std::vector<Launch> launched;
    set_launch_observer([&](const Launch& l) { launched.push_back(l); });
    test::TempDir home;
    // TEMDIX_HOME is set only while the database path is taken and the Api made. The updater's own
    // folders stay in the scratch folders.
    setenv("TEMDIX_HOME", home.path().c_str(), 1);
    Database db(paths::database_path());
    Api api(db);
    unsetenv("TEMDIX_HOME");

    // Before any download, install answers the page's message instead of starting anything.
    EXPECT_EQ(api.update_install(true), (Json{{"ok", false}, {"error", "Aktualizace ještě není stažená."}}));
    ASSERT_EQ(api.update_check()["update"], true);
    // A deferred install stores the offered version and notes under update_notes, which whats_new
    // reads later.
    EXPECT_EQ(api.update_install(false), (Json{{"ok", true}, {"later", true}}));
    EXPECT_EQ(db.get_setting("update_notes"),
              R"({"version": "0.2", "notes": ["Rychlejší hledání", "Oprava tisku"]})");
    api.on_closing();  // nothing is ready yet
    EXPECT_TRUE(launched.empty());
    ASSERT_TRUE(api.update_start());
    ASSERT_EQ(wait_done()["phase"], "ready");
    // Two closings start the installer only once.
    api.on_closing();
    api.on_closing();
    ASSERT_EQ(launched.size(), 1u);
    const Launch& l = launched[0];
    EXPECT_EQ(l.launcher.filename(), "temdix-install");
    ASSERT_EQ(l.args.size(), 3u);  // no restart after a deferred install
    // The launcher is given the digest of the downloaded bytes and checks the file against it
    // again itself.
    EXPECT_EQ(l.args[1], codec::hex(crypto::sha256(body)));

    // A file changed after its download is never started.
    _reset();
    launched.clear();
    ASSERT_EQ(api.update_check()["update"], true);
    ASSERT_TRUE(api.update_start());
    ASSERT_EQ(wait_done()["phase"], "ready");
    // Overwriting the downloaded file makes install refuse and turns the progress phase to error.
    std::ofstream(paths::data_dir() / "updates" / "setup.bin") << "changed";
    EXPECT_EQ(install(true), Install::Refused);
    EXPECT_TRUE(launched.empty());
    EXPECT_EQ(progress()["phase"], "error");

    // Nor is a link put in the installer's place, even to the very bytes: the
    // page hears so before anything runs.
    _reset();
    ASSERT_EQ(api.update_check()["update"], true);
    ASSERT_TRUE(api.update_start());
    ASSERT_EQ(wait_done()["phase"], "ready");
    const fs::path stored = paths::data_dir() / "updates" / "setup.bin";
    const fs::path elsewhere = home.path() / "setup.bin";
    // The real file is moved out and a symlink to it put in its place. The bytes still match, yet
    // install refuses and the target is never made executable.
    fs::rename(stored, elsewhere);
    fs::create_symlink(elsewhere, stored);
    EXPECT_EQ(api.update_install(true), (Json{{"ok", false}, {"error", DOWNLOAD_FAILED}}));
    EXPECT_TRUE(launched.empty());
    EXPECT_EQ(fs::status(elsewhere).permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST(UpdateVersions, OnlyALaterDottedNumberIsNewer) {
    struct Case {
        const char *offered, *running;
        bool newer;
    };
    // Versions compare part by part as numbers, so 0.10 beats 0.9 and leading zeros don't matter,
    // while a trailing .0 is not newer. Parts beyond 64 bits still compare. Any suffix, prefix,
    // sign, space or empty part, or an unreadable running version, means not newer.
    const Case cases[] = {
        {"0.2", "0.1", true},       {"0.1", "0.1", false},     {"0.0.9", "0.1", false},
        {"0.10", "0.9", true},      {"1", "0.99.99", true},    {"0.1.0", "0.1", false},
        {"0.1.1", "0.1", true},     {"00.2", "0.1", true},     {"0.2", "0.10", false},
        {"99999999999999999999.1", "9999999999999999999.1", true},
        {"0.2-beta", "0.1", false}, {"v0.2", "0.1", false},   {"", "0.1", false},
        {"0..2", "0.1", false},     {"0.2.", "0.1", false},   {" 0.2", "0.1", false},
        {"0.2", "nonsense", false}, {"+1", "0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(_newer(c.offered, c.running), c.newer) << c.offered << " / " << c.running;
}

TEST_F(Updates, ASignedManifestOfNoLaterVersionIsNeitherOfferedNorInstalled) {
    const std::string body = "#!/bin/sh\n";
    serve(offer(manifest_for(body), publisher), body);
    ASSERT_EQ(check("0.1")["update"], true);
    std::vector<Launch> launched;
    set_launch_observer([&](const Launch& l) { launched.push_back(l); });
    // Older, equal and suffixed versions are signed properly yet answered as no update, and they
    // leave the 0.2 offer in place.
    for (const char* version : {"0.1", "0.0.9", "0.2-rc1"}) {
        Json old = Json::parse(manifest_for(body));
        old["version"] = version;
        serve(offer(old.dump(), publisher), body);
        EXPECT_EQ(check("0.1"), (Json{{"update", false}})) << version;
        EXPECT_EQ(info()["version"], "0.2") << version;  // the later one offered before stays
    }
    // The same signed 0.2 is old news to a program already at 0.2: a download
    // it would allow stays unoffered, and nothing is started.
    _reset();
    serve(offer(manifest_for(body), publisher), body);
    // The same 0.2 against a running 0.2 is not newer, so no download starts and install finds
    // nothing ready.
    EXPECT_EQ(check("0.2"), (Json{{"update", false}}));
    EXPECT_FALSE(start());
    EXPECT_EQ(install(true), Install::NotReady);
    EXPECT_TRUE(launched.empty());
}

TEST(UpdateLauncher, RunsTheCheckedInstallerAfterTheProgramEnded) {
    test::TempDir dir;
    const fs::path installer = dir.path() / "setup.sh";
    const fs::path record = dir.path() / "args.txt";
    const std::string script = "#!/bin/sh\necho \"$@\" > '" + record.string() + "'\n";
    std::ofstream(installer) << script;
    fs::permissions(installer, fs::perms::owner_all);
    const std::string digest = codec::hex(crypto::sha256(script));
    // The launcher is built beside the bridge driver, so its path comes from TEMDIX_BRIDGE's
    // folder.
    const std::string launcher = fs::path(TEMDIX_BRIDGE).parent_path() / "temdix-install";

    // The child sleeps 300 ms and exits; its pid is the process the launcher waits for.
    const pid_t sleeper = fork();
    if (sleeper == 0) {
        usleep(300000);
        _exit(0);
    }
    const auto run = [&](const std::string& sum) {
        const pid_t p = fork();
        if (p == 0) {
            // The arguments are the pid to wait for, the expected digest and the installer path.
            execl(launcher.c_str(), launcher.c_str(), std::to_string(sleeper).c_str(), sum.c_str(),
                  installer.c_str(), nullptr);
            _exit(127);
        }
        int status = 0;
        waitpid(p, &status, 0);
        return WEXITSTATUS(status);
    };
    // The sleeper is reaped on a thread of its own while run blocks waiting for the launcher.
    std::thread reaper([&] { waitpid(sleeper, nullptr, 0); });
    EXPECT_EQ(run(std::string(64, '0')), 5);  // wrong digest: nothing runs
    reaper.join();
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(run(digest), 0);
    std::ifstream in(record);
    std::string line;
    std::getline(in, line);
    // The installer receives the silent-install switches as its only arguments.
    EXPECT_EQ(line, "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART");
}

// Bytes read so far by a running process, as the kernel counts them.
std::uint64_t bytes_read(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    for (std::string key; in >> key;) {
        std::uint64_t value = 0;
        in >> value;
        if (key == "rchar:") return value;
    }
    return 0;
}

// The launcher started on an installer for a program that has ended already.
pid_t launch_after_end(const std::string& digest, const fs::path& installer) {
    const std::string launcher = fs::path(TEMDIX_BRIDGE).parent_path() / "temdix-install";
    // This child exits and is reaped at once, so the pid handed to the launcher names a process
    // that has already ended.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    const pid_t p = fork();
    if (p == 0) {
        execl(launcher.c_str(), launcher.c_str(), std::to_string(gone).c_str(), digest.c_str(),
              installer.c_str(), nullptr);
        _exit(127);
    }
    return p;
}

TEST(UpdateLauncher, AFileRewrittenInPlaceDuringTheCheckNeverRunsItsNewBytes) {
    test::TempDir dir;
    const fs::path installer = dir.path() / "setup.sh";
    const fs::path record = dir.path() / "ran.txt";
    // A script long enough that checking it takes a while; the shell stops
    // at its first exit and never reads the padding.
    const std::string original = "#!/bin/sh\necho original > '" + record.string() + "'\nexit 0\n#" +
                                 std::string(32 << 20, 'x') + "\n";
    std::ofstream(installer, std::ios::binary) << original;
    fs::permissions(installer, fs::perms::owner_all);
    const std::string digest = codec::hex(crypto::sha256(original));
    const std::string head = "#!/bin/sh\necho modified";

    const pid_t p = launch_after_end(digest, installer);
    // Once the launcher is well into the file, its head is rewritten in place.
    while (bytes_read(p) < (4u << 20) && waitpid(p, nullptr, WNOHANG) == 0) usleep(50);
    const int fd = open(installer.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // pwrite over the first bytes changes the file in place, on the same inode, rather than
    // replacing it.
    ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    close(fd);
    int status = 0;
    waitpid(p, &status, 0);

    std::string ran;
    std::getline(std::ifstream(record), ran);
    EXPECT_NE(ran, "modified");
    const int code = WEXITSTATUS(status);
    // Either the launcher ran the bytes it checked (exit 0, "original") or it saw the change and
    // refused (exit 5, nothing ran). The modified head must never run.
    EXPECT_TRUE((code == 0 && ran == "original") || (code == 5 && ran.empty()))
        << code << " " << ran;
}

// A file larger than any download the program makes is never copied into
// memory: refused at once, however large it claims to be.
TEST(UpdateLauncher, RefusesAFileBeyondTheDownloadLimitBeforeCopyingIt) {
    test::TempDir dir;
    const fs::path installer = dir.path() / "setup.sh";
    { std::ofstream(installer) << "#!/bin/sh\ntouch '" << (dir.path() / "ran").string() << "'\n"; }
    fs::resize_file(installer, config::MAX_UPDATE_INSTALLER + 1);  // sparse: no disk taken
    const pid_t p = launch_after_end(std::string(64, '0'), installer);
    int status = 0;
    waitpid(p, &status, 0);
    // Exit 4, not the digest refusal's 5, shows the size was refused first, and the script never
    // ran.
    EXPECT_EQ(WEXITSTATUS(status), 4);
    EXPECT_FALSE(fs::exists(dir.path() / "ran"));
}

TEST(WhatsNew, NotesShowOnceAfterAnUpdate) {
    test::TempDir dir;
    Database db(dir.path() / "temdix.db");
    Api api(db);
    // With no last_version stored nothing is shown, and the version given is the program's own,
    // 0.1.
    EXPECT_EQ(api.whats_new(false), (Json{{"show", false}, {"version", "0.1"}, {"notes", Json::array()}}));
    EXPECT_EQ(api.whats_new(true)["show"], true);
    db.set_setting("last_version", "0.0.9");
    db.set_setting("update_notes", R"({"version": "0.1", "notes": ["Nové"]})");
    // An update from 0.0.9 with notes for 0.1 shows them once. The next call shows nothing,
    // because the call records the current version.
    EXPECT_EQ(api.whats_new(false), (Json{{"show", true}, {"version", "0.1"}, {"notes", {"Nové"}}}));
    EXPECT_EQ(api.whats_new(false)["show"], false);
    db.set_setting("update_notes", R"({"version": "0.0.9", "notes": ["Staré"]})");
    // Notes stored for another version are not shown, even when forced.
    EXPECT_EQ(api.whats_new(true)["notes"], Json::array());
    db.set_setting("update_notes", "nonsense");
    db.set_setting("last_version", "0.0.8");
    // Unreadable notes throw and last_version stays 0.0.8, so the version is recorded only after
    // the notes have been read.
    EXPECT_THROW(api.whats_new(false), std::exception);
    EXPECT_EQ(db.get_setting("last_version"), "0.0.8");
}

}  // namespace
}  // namespace temdix::updater
