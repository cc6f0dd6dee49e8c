// The page interface without a window: one JSON object per line in,
// {"method": "<name>", "args": [...]}, one line per call out,
// {"result": ...} or {"error": "..."}. It opens the store exactly as the
// program does (same folders, same environment), and closes as the window
// does when its input ends. `--methods` prints the names the page can call
// instead.

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "app/shell/api.hpp"
#include "app/backups/leftovers.hpp"
#include "app/core/clock.hpp"
#include "app/core/config.hpp"
#include "app/core/errors.hpp"
#include "app/core/files.hpp"
#include "app/core/json_text.hpp"
#include "app/demo/demo.hpp"
#include "app/store/db.hpp"
#include "app/core/log.hpp"
#include "app/net/http.hpp"
#include "app/store/paths.hpp"

namespace {

// What the close may take, as in the window.
constexpr std::chrono::seconds CLOSE_WITHIN{10};

int usage() {
    std::cerr << "usage: temdix-bridge [--today YYYY-MM-DD] [--now YYYY-MM-DDTHH:MM:SS]\n"
                 "       temdix-bridge --methods\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace temdix;
    // The desktop's locale, as the window's toolkit takes it at its start.
    std::setlocale(LC_ALL, "");
    // The page's callable methods, one a line; no store is opened.
    if (argc == 2 && std::string_view(argv[1]) == "--methods") {
        for (const std::string& name : Api::method_names()) std::cout << name << "\n";
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view opt = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string_view val = argv[++i];
        if (opt == "--today") {
            const auto d = clock::parse_iso_date(val);
            if (!d) return usage();
            clock::fix(clock::LocalTime{*d, 12, 0, 0, 0});
        } else if (opt == "--now") {
            const auto t = clock::parse_iso_datetime(val);
            if (!t) return usage();
            clock::fix(*t);
        } else {
            return usage();
        }
    }
    // Checks point the outside services at fakes; the program never reads these.
    config::read_environment();
    http::global_init();
    try {
        log::configure(paths::data_dir() / "temdix.log");
        files::keep_ledger(paths::ledger_dir());
        leftovers::remove();
        Database db(paths::database_path());
        leftovers::remove_unkept_photos(db);
        if (paths::is_preview()) demo::seed(db, std::nullopt, true);
        Api api(db, paths::is_preview());
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            std::string reply;
            try {
                Json request;
                try {
                    request = parse_json_text(line);
                } catch (const std::exception& e) {
                    // The window answers a call it cannot read the same way.
                    log::warning(std::string("Nečitelné volání: ") + e.what());
                    throw ValueError("Neplatné volání programu.");
                }
                if (!request.is_object() || !request.contains("method") ||
                    !request["method"].is_string())
                    throw ValueError("Požadavek musí být objekt s textem „method“.");
                const std::string result = api.answer(request["method"].get<std::string>(),
                                                      request.value("args", Json::array()))
                                               .dump();
                reply.reserve(result.size() + 11);
                reply.append("{\"result\":").append(result).append("}");
            } catch (const ValueError& e) {
                reply = page_json({{"error", e.what()}});
            } catch (...) {
                log::error("Volání selhalo", std::current_exception());
                reply = page_json({{"error", std::string(Api::FAILED)}});
            }
            std::cout << reply << std::endl;
        }
        if (!api._close(CLOSE_WITHIN)) {
            // A round still runs on the Api, the store or the libraries that
            // the exit would tear down under it: end here, as the window does.
            std::cout.flush();
            std::fflush(nullptr);
            std::_Exit(0);
        }
    } catch (const std::exception& e) {
        std::cerr << "temdix-bridge: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
