// The program: the shop's store behind the page in one window. Everything from
// the start of the process to its end happens here, on the main thread, in a
// fixed order; the background duties run as the Api's rounds, which its close
// ends before the store closes.

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "app/shell/api.hpp"
#include "app/backups/dailybackup.hpp"
#include "app/backups/leftovers.hpp"
#include "app/store/db.hpp"
#include "app/core/files.hpp"
#include "app/core/log.hpp"
#include "app/core/rounds.hpp"
#include "app/demo/demo.hpp"
#include "app/net/http.hpp"
#include "app/net/online.hpp"
#include "app/phone/mobile.hpp"
#include "app/store/paths.hpp"
#include "platform/webview.hpp"

namespace temdix {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* RELOAD_HOOK = "window.temdixReload && window.temdixReload()";
constexpr auto WATCH_EVERY = 600ms;
constexpr auto FIRST_CYCLE_AFTER = 3s;
constexpr auto CYCLE_EVERY = 6h;
constexpr auto CALLS_END_WITHIN = 10s;

// The desktop groups the program's windows under this name.
void set_taskbar_identity() {
    g_set_prgname("Temdix.Temdix");
    g_set_application_name("Temdix");
}

// Every web view speaks Czech, whatever the system's own language, so the
// page shows 4. 12. 2026 and 14:30.
std::vector<std::string> webview_languages;
void use_czech_webview() {
    webview_languages = {"cs-CZ"};
}

// The end of the desktop session, `kill`, `systemctl` and a terminal's Ctrl+C
// or hang-up close the window as its close button does, so the program ends
// through the same steps. GLib turns the signal into a call on the main loop;
// nothing runs inside the signal handler itself.
void close_on_signals(platform::Window& window) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(
            signal,
            [](gpointer w) -> gboolean {
                static_cast<platform::Window*>(w)->close();
                return G_SOURCE_CONTINUE;
            },
            &window);
}

// The newest modification time of any file under dir, in seconds; 0 with none.
double stamp(const fs::path& dir) {
    double newest = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        // The file clock's own epoch lies in the future; count from 1970.
        const auto t = std::chrono::file_clock::to_sys(entry.last_write_time());
        newest = std::max(newest, std::chrono::duration<double>(t.time_since_epoch()).count());
    }
    return newest;
}

// Preview only: reloads the page whenever a file under `ui` changes, so a page
// author sees each save at once.
void watch_ui(platform::Window& window) {
    const fs::path ui = paths::resource_dir() / "ui";
    double last = stamp(ui);
    while (rounds::sleep_for(WATCH_EVERY)) {
        double now;
        try {
            now = stamp(ui);
        } catch (const fs::filesystem_error&) {
            continue;  // a file went away mid-walk; the next poll sees the result
        }
        if (now == last) continue;
        last = now;
        try {
            window.evaluate(RELOAD_HOOK);
        } catch (...) {
            // A page that is loading or gone reloads by itself.
        }
    }
}

// One round of the duties that talk to the service's own server.
void background_cycle(Api& api, platform::Window& window) {
    try {
        api.server_housekeeping();
    } catch (...) {
        // A round the close cut short failed for no fault of the server's.
        if (rounds::ending_here()) return;
        log::error("Spojení se serverem selhalo", std::current_exception());
    }
    const Json offer = api.update_check();
    if (offer.value("update", false) && !rounds::ending_here())
        window.evaluate("window.Updater && Updater.offer(" +
                        offer.dump(-1, ' ', false, Json::error_handler_t::replace) + ")");
}

void background_loop(Api& api, platform::Window& window) {
    if (!online::online_services_enabled()) return;
    if (!rounds::sleep_for(FIRST_CYCLE_AFTER)) return;
    do {
        try {
            background_cycle(api, window);
        } catch (...) {
            if (!rounds::ending_here()) log::error("Práce na pozadí selhala", std::current_exception());
        }
    } while (rounds::sleep_for(CYCLE_EVERY));
}

int run() {
    http::global_init();  // before the first thread
    use_czech_webview();
    const bool preview = paths::is_preview();
    log::configure(paths::data_dir() / "temdix.log");
    log::info(std::string("Temdix ") + std::string(Api::APP_VERSION) + " se spouští.");
    // Every write from here on notes itself, so that what a kill cuts short
    // is found again without a look into the shop's folders.
    files::keep_ledger(paths::ledger_dir());
    // What writes and cloud backups cut short by a killed program left behind.
    leftovers::remove();

    // Never destroyed: a page call still running past the close's limit may
    // still use the store and the bridge object while the process ends.
    auto& db = *new Database(paths::database_path());
    leftovers::remove_unkept_photos(db);
    // The preview store holds the demo shop before anything reads it; a
    // seeding that fails ends the start.
    if (preview) demo::seed(db, std::nullopt, true);
    auto& api = *new Api(db, preview);

    const fs::path ui = paths::resource_dir() / "ui";
    platform::WindowOptions options;
    options.title = preview ? "Temdix – náhled" : "Temdix";
    options.page = ui / "index.html";
    if (const fs::path icon = ui / "assets" / "temdix.ico"; fs::exists(icon)) options.icon = icon;
    options.storage = paths::data_dir() / "webview";
    options.languages = webview_languages;
    platform::ScriptBridge bridge{
        Api::method_names(),
        [&api](const std::string& method, const Json& args) {
            return api.answer(method, args);
        }};
    auto& window = *new platform::WebViewWindow(std::move(options), std::move(bridge));

    api._attach_window(&window);
    // The phone companion cycles whether or not the online services are on: each
    // cycle asks the switch itself.
    mobile::Mobile* phone = preview ? nullptr : &api._mob();
    if (phone) {
        phone->changed = [&window](int n) {
            window.evaluate("window.Phone && Phone.changed(" + std::to_string(n) + ")");
        };
        api._start_round("phone_sync", [phone] { phone->loop(); });
    }
    window.on_closing([&api] { api.on_closing(); });
    close_on_signals(window);
    if (preview) api._start_round("watch_ui", [&window] { watch_ui(window); });
    api._start_round("background_loop", [&api, &window] { background_loop(api, window); });
    // The day's first backup, beside the page (its copy holds nothing a page
    // call needs), and again after each midnight while the program stays open.
    api._start_round("daily_backup", [&db, &api] {
        dailybackup::Watch watch(db, api);
        do watch.look();
        while (rounds::sleep_for(dailybackup::LOOK_EVERY));
    });

    window.run();
    // Closed by its button or by a signal alike, as the bridge closes when
    // its input ends. A step that hangs holds the close up only so long.
    api._close(CALLS_END_WITHIN);
    return 0;
}

}  // namespace
}  // namespace temdix

int main() {
    using namespace temdix;
    set_taskbar_identity();
    int status = 1;
    try {
        status = run();
    } catch (const std::exception& e) {
        log::error("Program nelze spustit", e);
        std::cerr << "temdix: " << e.what() << "\n";
        // A full or read-only disk, the store held by another program: said as
        // the page's calls say it, not in a library's words.
        platform::show_error("Program Temdix se nepodařilo spustit.",
                             db::trouble_sentence(e).value_or(e.what()));
    } catch (...) {
        log::error("Program nelze spustit", std::current_exception());
        platform::show_error("Program Temdix se nepodařilo spustit.", "Neznámá chyba.");
    }
    // A page call past the close's limit may be mid-call: end the process
    // without running static destructors or the libraries' clean-up under
    // its feet. The log writes through on every record.
    std::fflush(nullptr);
    std::_Exit(status);
}
