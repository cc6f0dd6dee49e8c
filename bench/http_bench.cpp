// The HTTP client on loopback: a business-register lookup and a 256 MiB
// download, each beside the curl program fetching the same address from the
// same server (started once per fetch, as a shop's script would run it).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/core/config.hpp"
#include "app/customers/ares.hpp"
#include "app/net/http.hpp"
#include "fake_server.hpp"
#include "programs.hpp"


namespace {

namespace fs = std::filesystem;
using namespace temdix;

constexpr const char* CURL = "/usr/bin/curl";
// Every curl benchmark checks this path with access(X_OK) and skips itself when the program is not
// there.
constexpr std::size_t BIG = 256 * http::MiB;

const std::string RECORD = R"({"ico": "12345678", "obchodniJmeno": "Autoservis Novák s.r.o.",
  "dic": "CZ12345678", "sidlo": {"kodStatu": "CZ", "nazevStatu": "Česká republika",
  "kodKraje": 19, "nazevKraje": "Hlavní město Praha", "kodObce": 554782, "nazevObce": "Praha",
  "kodUlice": 460729, "nazevUlice": "Dlouhá", "cisloDomovni": 1234, "cisloOrientacni": 5,
  "nazevCastiObce": "Staré Město", "psc": 11000, "textovaAdresa": "Dlouhá 1234/5, 11000 Praha 1"},
  "pravniForma": "112", "financniUrad": "005", "datumVzniku": "2004-03-15",
  "datumAktualizace": "2026-01-10", "icoId": "12345678"})";

// One loopback server for every benchmark of this file.
test::FakeServer& server() {
    // The lambda runs only on the first call to server(), so all benchmarks in this file share one
    // server and one address.
    static test::FakeServer* s = [] {
        auto* fake = new test::FakeServer();
        // One MiB of 'd' bytes repeats to form the whole /big body. It is static so that the
        // capture-less provider lambda can reach it.
        static const std::string block(http::MiB, 'd');
        fake->on([](const httplib::Request& req, httplib::Response& res) {
            if (req.path == "/big") {
                res.set_content_provider(
                    BIG, "application/octet-stream",
                    [](size_t offset, size_t length, httplib::DataSink& sink) {
                        // offset % block.size() maps any offset into the block, and n stops at the
                        // block's end. For offset 1.5 MiB and length 1 MiB, this writes 0.5 MiB
                        // from the middle of the block, and the server asks again from the new
                        // offset.
                        const size_t n = std::min(length, block.size() - offset % block.size());
                        return sink.write(block.data() + offset % block.size(), n);
                    });
                return;
            }
            // Every path other than /big, including the lookup's path, gets the same JSON record.
            res.set_content(RECORD, "application/json");
        });
        return fake;
    }();
    return *s;
}

bool run_curl(const std::vector<std::string>& args) {
    // -s silences progress output, and -f makes curl fail on an HTTP error status, so
    // run_program's result tells success apart from failure.
    std::vector<std::string> all{CURL, "-s", "-f"};
    all.insert(all.end(), args.begin(), args.end());
    return bench::run_program(std::move(all));
}

void BM_ares_lookup(benchmark::State& state) {
    auto e = config::endpoints();
    e.ares.url = server().url();
    // The lookup endpoint is pointed at the loopback server before the loop, so no timed call
    // leaves the machine.
    config::set_endpoints(e);
    for (auto _ : state) {
        auto answer = ares::lookup("12345678");
        // Only the answer "ok" counts as success; anything else marks the benchmark as failed.
        if (answer.first != "ok") state.SkipWithError("lookup failed");
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_ares_lookup)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_curl_ares_record(benchmark::State& state) {
    if (access(CURL, X_OK) != 0) {
        state.SkipWithError("no curl program");
        return;
    }
    const std::string url =
        server().url() + "/ekonomicke-subjekty-v-be/rest/ekonomicke-subjekty/12345678";
    // curl starts anew on each iteration, so its process start is part of each timed fetch.
    for (auto _ : state)
        if (!run_curl({"-o", "/dev/null", "-H", "Accept: application/json", url}))
            state.SkipWithError("curl failed");
}
BENCHMARK(BM_curl_ares_record)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

fs::path download_target() {
    // The pid in the name keeps runs that happen at the same time from writing to one file.
    return fs::temp_directory_path() / ("temdix-bench-" + std::to_string(getpid()) + ".bin");
}

void BM_http_download_256mib(benchmark::State& state) {
    http::Request r;
    r.url = server().url() + "/big";
    // max_body is set to twice the served size.
    r.max_body = 2 * BIG;
    r.timeouts.total = {};
    const fs::path target = download_target();
    for (auto _ : state) http::download(r, target);
    // The file is removed once, after the loop, and not on each iteration.
    fs::remove(target);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BIG));
}
BENCHMARK(BM_http_download_256mib)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_curl_download_256mib(benchmark::State& state) {
    if (access(CURL, X_OK) != 0) {
        state.SkipWithError("no curl program");
        return;
    }
    const fs::path target = download_target();
    for (auto _ : state)
        if (!run_curl({"-o", target.string(), server().url() + "/big"}))
            state.SkipWithError("curl failed");
    fs::remove(target);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BIG));
}
BENCHMARK(BM_curl_download_256mib)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
