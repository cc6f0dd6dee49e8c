// One direction of the cloud backup in a process of its own, so that the
// benchmark reads the peak memory of that direction alone. Run as
//   cloud_peak backup|restore SERVER_URL
// on the store of the data folder (the environment's home); prints "ok
// seconds bytes": whether it succeeded, how long it took, and how far the
// peak resident memory rose above what the process held before it began.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>

#include "app/backups/cloudbackup.hpp"
#include "app/core/clock.hpp"
#include "app/core/config.hpp"
#include "app/net/http.hpp"
#include "app/store/db.hpp"
#include "app/store/paths.hpp"

namespace {

// A "Vm...:" line of /proc/self/status, in bytes.
std::uint64_t status_bytes(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace temdix;
    if (argc != 3) return 2;
    const std::string direction = argv[1];
    config::Endpoints e = config::endpoints();
    e.server.url = argv[2];
    config::set_endpoints(e);
    http::global_init();
    Database db(paths::database_path());
    cloudbackup::Runs runs;

    const std::uint64_t before = status_bytes("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts afresh from here
    const auto start = std::chrono::steady_clock::now();
    const Json result = direction == "backup"
                            ? cloudbackup::backup(db, runs)
                            : cloudbackup::restore(db, clock::iso_date(clock::today()), runs);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const std::uint64_t peak = status_bytes("VmHWM:");
    const bool ok = result.value("ok", false);
    std::cout << ok << " " << took.count() << " " << (peak > before ? peak - before : 0) << "\n";
    return ok ? 0 : 1;
}
