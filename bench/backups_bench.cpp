// The cloud backup's container of a shop's store both ways, beside gzip and
// openssl doing the same compression and encryption in a pipeline; a whole
// restore of that store from a loopback server; the peak memory of a backup
// and a restore of a 500 MB store; the page's small calls while a local
// backup copies a large store; and the update's installer download with
// its digest, beside curl followed by sha256sum.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/backups/cloudbackup.hpp"
#include "app/core/clock.hpp"
#include "app/core/codec.hpp"
#include "app/core/config.hpp"
#include "app/core/crypto.hpp"
#include "app/net/http.hpp"
#include "app/shell/api.hpp"
#include "app/store/paths.hpp"
#include "fake_server.hpp"
#include "programs.hpp"
#include "shop.hpp"

namespace {

namespace fs = std::filesystem;
using namespace temdix;

const std::string KEY(32, '\x5a');

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The 100,000-customer shop's store (about 40 MB) as one file, and its container.
struct Store {
    fs::path dir = fs::temp_directory_path() / ("temdix-backups-bench-" + std::to_string(getpid()));
    fs::path file = dir / "store.db";
    std::string bytes;
    std::string sealed;

    Store() {
        fs::create_directories(dir);
        bench::shop(100000).backup_to(file);
        bytes = read_file(file);
        sealed = cloudbackup::_enc(bytes, KEY);
    }
    ~Store() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Store& store() {
    static Store s;
    return s;
}

void label_size(benchmark::State& state, std::size_t bytes) {
    state.SetLabel(std::to_string(bytes / (1024 * 1024)) + " MiB store");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_cloud_seal_store(benchmark::State& state) {
    Store& s = store();
    for (auto _ : state) benchmark::DoNotOptimize(cloudbackup::_enc(s.bytes, KEY));
    label_size(state, s.bytes.size());
}
BENCHMARK(BM_cloud_seal_store)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_cloud_open_store(benchmark::State& state) {
    Store& s = store();
    for (auto _ : state) benchmark::DoNotOptimize(cloudbackup::_dec(s.sealed, KEY, s.bytes.size()));
    label_size(state, s.bytes.size());
}
BENCHMARK(BM_cloud_open_store)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The same work by the programs: read the file, compress, encrypt, write.
std::vector<std::string> openssl(bool decrypt) {
    std::vector<std::string> args{"openssl", "enc", "-aes-256-ctr", "-K", codec::hex(KEY), "-iv",
                                  std::string(32, '0')};
    if (decrypt) args.push_back("-d");
    return args;
}

void BM_gzip_openssl_seal_store(benchmark::State& state) {
    if (!bench::have_program("gzip") || !bench::have_program("openssl")) {
        state.SkipWithError("gzip or openssl is not installed");
        return;
    }
    Store& s = store();
    const fs::path out = s.dir / "store.gz.enc";
    for (auto _ : state)
        if (!bench::run_pipeline({{"gzip", "-6", "-c"}, openssl(false)}, s.file, out))
            state.SkipWithError("the pipeline failed");
    label_size(state, s.bytes.size());
}
BENCHMARK(BM_gzip_openssl_seal_store)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_gzip_openssl_open_store(benchmark::State& state) {
    if (!bench::have_program("gzip") || !bench::have_program("openssl")) {
        state.SkipWithError("gzip or openssl is not installed");
        return;
    }
    Store& s = store();
    const fs::path sealed = s.dir / "store.gz.enc";
    const fs::path out = s.dir / "store.out";
    if (!bench::run_pipeline({{"gzip", "-6", "-c"}, openssl(false)}, s.file, sealed)) {
        state.SkipWithError("the pipeline failed");
        return;
    }
    for (auto _ : state)
        if (!bench::run_pipeline({openssl(true), {"gzip", "-d", "-c"}}, sealed, out))
            state.SkipWithError("the pipeline failed");
    label_size(state, s.bytes.size());
}
BENCHMARK(BM_gzip_openssl_open_store)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The service's server as far as backups go: objects kept by path.
struct BackupServer {
    std::mutex lock;
    std::map<std::string, std::string> objects;
    test::FakeServer fake;

    BackupServer() {
        fake.on([this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard guard(lock);
            if (req.path == "/v1/backup/key") {
                res.set_content(Json{{"ok", true}, {"key", codec::base64url(KEY)}}.dump(),
                                "application/json");
            } else if (req.path == "/v1/backup/list") {
                Json dbs = Json::array();
                for (const auto& [path, body] : objects)
                    if (path.starts_with("/v1/backup/db/"))
                        dbs.push_back({{"date", path.substr(14)}, {"size", body.size()}});
                res.set_content(Json{{"dbs", dbs}, {"files", Json::array()}}.dump(), "application/json");
            } else if (req.method == "PUT") {
                objects[req.path] = req.body;
                res.set_content(R"({"ok": true})", "application/json");
            } else if (const auto it = objects.find(req.path); it != objects.end()) {
                res.set_content(it->second, "application/octet-stream");
            } else {
                res.status = 404;
            }
        });
    }
};

// Online services on a scratch home: the data folders and the server address
// point at this run's own.
struct OnlineScratch {
    fs::path home = fs::temp_directory_path() / ("temdix-online-bench-" + std::to_string(getpid()));
    config::Endpoints saved = config::endpoints();

    explicit OnlineScratch(const std::string& server) {
        fs::create_directories(home);
        unsetenv("TEMDIX_HOME");
        unsetenv("TEMDIX_NAHLED");
        for (const char* v : {"APPDATA", "LOCALAPPDATA", "HOME", "XDG_DATA_HOME"})
            setenv(v, home.c_str(), 1);
        config::Endpoints e = saved;
        e.server.url = server;
        e.server.timeouts.total = std::chrono::milliseconds(0);
        config::set_endpoints(e);
    }
    ~OnlineScratch() {
        config::set_endpoints(saved);
        std::error_code ec;
        fs::remove_all(home, ec);
    }
};

// The page's restore of the day's store: the local backup first, the download,
// the checks, the copy into the live store.
void BM_cloud_restore_store(benchmark::State& state) {
    Store& s = store();
    BackupServer server;
    OnlineScratch scratch(server.fake.url());
    fs::create_directories(paths::database_path().parent_path());
    fs::copy_file(s.file, paths::database_path(), fs::copy_options::overwrite_existing);
    Database db(paths::database_path());
    db.set_setting("auto_backup", "0");
    Api api(db);
    if (api.cloud_backup_now().value("ok", false) != true) {
        state.SkipWithError("the backup was not stored");
        return;
    }
    const std::string day = clock::iso_date(clock::today());
    for (auto _ : state)
        if (api.cloud_restore(day).value("ok", false) != true) state.SkipWithError("restore failed");
    label_size(state, s.bytes.size());
}
BENCHMARK(BM_cloud_restore_store)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- Peak memory of a 500 MB store ----

// The shop's store grown past 500 MB with repairs whose parts lists are long
// hex texts (they compress about two to one, as a store's text does at best).
std::uint64_t grow_store(const fs::path& file) {
    Database db(file);
    const auto size = [&] {
        return db.one("PRAGMA page_count")["page_count"].get<std::uint64_t>() *
               db.one("PRAGMA page_size")["page_size"].get<std::uint64_t>();
    };
    while (size() < 500'000'000)
        db.transaction([&] {
            db.run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                   "INSERT INTO repairs(car_id, day, title, parts, created_at) "
                   "SELECT 1 + abs(random()) % 100000, '2024-05-0' || (1 + i % 9), 'Servisní prohlídka', "
                   "hex(randomblob(1000)), '2025-01-01T10:00:00' FROM n");
        });
    return size();
}

// One direction in a fresh process: ok, seconds and the peak memory growth.
struct Peak {
    bool ok = false;
    double seconds = 0;
    double bytes = 0;
};

Peak peak_of(const std::string& direction, const std::string& server) {
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "cloud_peak";
    const fs::path out = fs::temp_directory_path() / ("temdix-peak-" + std::to_string(getpid()));
    Peak p;
    p.ok = bench::run_pipeline({{program.string(), direction, server}}, "/dev/null", out);
    std::ifstream(out) >> p.ok >> p.seconds >> p.bytes;
    fs::remove(out);
    return p;
}

// The cloud backup of the store and its restore, each in a process of its
// own: the time of both, and how far each raised its peak resident memory.
void BM_cloud_500mb_store_peak_memory(benchmark::State& state) {
    BackupServer server;
    OnlineScratch scratch(server.fake.url());
    fs::create_directories(paths::database_path().parent_path());
    fs::copy_file(store().file, paths::database_path(), fs::copy_options::overwrite_existing);
    const std::uint64_t size = grow_store(paths::database_path());
    Peak backup, restore;
    for (auto _ : state) {
        backup = peak_of("backup", server.fake.url());
        restore = peak_of("restore", server.fake.url());
        if (!backup.ok || !restore.ok) state.SkipWithError("the backup or the restore failed");
        state.SetIterationTime(backup.seconds + restore.seconds);
    }
    const double mib = 1024.0 * 1024.0;
    state.counters["store_MiB"] = static_cast<double>(size) / mib;
    state.counters["backup_s"] = backup.seconds;
    state.counters["backup_peak_MiB"] = backup.bytes / mib;
    state.counters["restore_s"] = restore.seconds;
    state.counters["restore_peak_MiB"] = restore.bytes / mib;
    state.counters["peak_of_store"] = std::max(backup.bytes, restore.bytes) / static_cast<double>(size);
}
BENCHMARK(BM_cloud_500mb_store_peak_memory)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// ---- A small call during a local backup ----

// A store of about 500 MB, as a shop builds up over the years: 10,000
// customers with a vehicle each and 120,000 repairs with long parts lists.
struct BigStore {
    fs::path dir = fs::temp_directory_path() / ("temdix-big-store-bench-" + std::to_string(getpid()));
    std::unique_ptr<Database> db;

    BigStore() {
        fs::create_directories(dir);
        db = std::make_unique<Database>(dir / "temdix.db");
        db->run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
                "INSERT INTO customers(id, name, created_at) "
                "SELECT i, 'Zákazník ' || i, '2025-01-01T10:00:00' FROM n");
        db->run("INSERT INTO cars(id, customer_id, make, model, created_at) "
                "SELECT id, id, 'Škoda', 'Octavia', created_at FROM customers");
        // In slices, so the journal never holds more than one of them.
        for (int slice = 0; slice < 12; ++slice)
            db->run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
                    "INSERT INTO repairs(car_id, day, title, parts, created_at) "
                    "SELECT 1 + (i * 7919) % 10000, '2024-05-01', 'Servis', hex(randomblob(2000)), "
                    "'2025-01-01T10:00:00' FROM n");
    }
    ~BigStore() {
        db.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::size_t bytes() { return fs::file_size(dir / "temdix.db"); }
};

using Steady = std::chrono::steady_clock;

// One small call of the page's, in milliseconds: a customer read and a
// setting written (committed to the disk).
double small_call(Database& db, int n) {
    const auto start = Steady::now();
    benchmark::DoNotOptimize(db.one("SELECT name FROM customers WHERE id = ?", {1 + n % 10000}));
    db.set_setting("bench_calls", n);
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The page's small calls, one after the other, first for a quiet second and
// then for as long as a local backup of the store runs beside them. The
// worst call during the copy is to stay within three times the quiet worst
// or 250 ms, whichever is more.
void BM_small_call_during_backup(benchmark::State& state) {
    static BigStore store;
    const fs::path target = store.dir / "temdix-backup.db";
    std::vector<double> quiet, during;
    double copying = 0;
    int n = 0;
    for (auto _ : state) {
        for (const auto until = Steady::now() + std::chrono::seconds(1); Steady::now() < until;)
            quiet.push_back(small_call(*store.db, n++));
        std::atomic<bool> done = false;
        const auto start = Steady::now();
        std::thread copy([&] {
            store.db->backup_to(target);
            done = true;
        });
        while (!done) during.push_back(small_call(*store.db, n++));
        copy.join();
        copying += std::chrono::duration<double>(Steady::now() - start).count();
    }
    const double quiet_worst = *std::max_element(quiet.begin(), quiet.end());
    const double worst = during.empty() ? 0 : *std::max_element(during.begin(), during.end());
    state.counters["quiet_median_ms"] = median(quiet);
    state.counters["quiet_worst_ms"] = quiet_worst;
    state.counters["during_median_ms"] = median(during);
    state.counters["during_worst_ms"] = worst;
    state.counters["calls_during"] = static_cast<double>(during.size()) / static_cast<double>(state.iterations());
    state.counters["copy_s"] = copying / static_cast<double>(state.iterations());
    state.counters["within_limit"] = worst <= std::max(3 * quiet_worst, 250.0);
    state.SetLabel(std::to_string(store.bytes() / (1000 * 1000)) + " MB store");
}
BENCHMARK(BM_small_call_during_backup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- The installer download ----

constexpr std::size_t INSTALLER = 200 * 1000 * 1000;

test::FakeServer& installer_server() {
    static test::FakeServer* s = [] {
        auto* fake = new test::FakeServer();
        static const std::string block = crypto::random_bytes(http::MiB);
        fake->on([](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(INSTALLER, "application/octet-stream",
                                     [](size_t offset, size_t length, httplib::DataSink& sink) {
                                         const size_t at = offset % block.size();
                                         return sink.write(block.data() + at,
                                                           std::min(length, block.size() - at));
                                     });
        });
        return fake;
    }();
    return *s;
}

fs::path installer_target() {
    return fs::temp_directory_path() / ("temdix-installer-bench-" + std::to_string(getpid()) + ".bin");
}

// The updater's own path: the stream goes to the file and through the digest
// at once, so the file is never read a second time.
void BM_update_download_with_digest(benchmark::State& state) {
    http::Request r;
    r.url = installer_server().url() + "/setup.bin";
    r.max_body = 2 * INSTALLER;
    r.timeouts.total = {};
    const fs::path target = installer_target();
    for (auto _ : state) {
        crypto::Sha256 digest;
        http::download(r, target, {}, [&](std::string_view bytes) { digest.update(bytes); });
        benchmark::DoNotOptimize(digest.finish());
    }
    fs::remove(target);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * INSTALLER));
}
BENCHMARK(BM_update_download_with_digest)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_curl_then_sha256sum(benchmark::State& state) {
    if (!bench::have_program("curl") || !bench::have_program("sha256sum")) {
        state.SkipWithError("curl or sha256sum is not installed");
        return;
    }
    const fs::path target = installer_target();
    const std::string url = installer_server().url() + "/setup.bin";
    for (auto _ : state)
        if (!bench::run_pipeline({{"curl", "-s", "-f", "-o", target.string(), url}}, "/dev/null",
                                 "/dev/null") ||
            !bench::run_pipeline({{"sha256sum", target.string()}}, "/dev/null", "/dev/null"))
            state.SkipWithError("curl or sha256sum failed");
    fs::remove(target);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * INSTALLER));
}
BENCHMARK(BM_curl_then_sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
