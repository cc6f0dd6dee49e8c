/*
 * Connects the page to the updater: checking, a background download, progress, and installing
 * either now or when the window closes. update_install saves the new version's notes in the
 * update_notes setting, and whats_new reads them back after a version change.
 */
#include <chrono>
#include <functional>

#include "app/backups/updater.hpp"
#include "app/shell/api.hpp"

namespace temdix {

Json Api::update_check() { return updater::check(APP_VERSION); }

bool Api::update_start() {
    // The updater is given a launcher that runs its download as the round named update_download.
    return updater::start_download([this](std::function<void()> download) {
        return _start_round("update_download", std::move(download));
    });
}

Json Api::update_progress() { return updater::progress(); }

Json Api::update_install(bool now) {
    const Json info = updater::info();
    const auto member = [&](const char* key, Json fallback) {
        return info.is_object() && info.contains(key) ? info[key] : fallback;
    };
    Json notes = Json::object();
    notes["version"] = member("version", "");
    notes["notes"] = member("notes", Json::array());
    // Saved before any install, so that whats_new in the next version can show notes whose version
    // matches its own.
    _db.set_setting("update_notes", stored_json(notes));

    if (!now) {
        // The install is left to on_closing, which runs it only if the download is ready by then.
        _install_on_close = true;
        return {{"ok", true}, {"later", true}};
    }
    backup_now();
    // The closing that follows must not start a second installer.
    _install_on_close = false;
    switch (updater::install(true)) {
        case updater::Install::Started: break;
        case updater::Install::NotReady:
            return api::refusal("Aktualizace ještě není stažená.");
        case updater::Install::Refused: return api::refusal(updater::DOWNLOAD_FAILED);
    }
    if (platform::Window* window = _window) {
        // The window closes only when sleep_for returns true after its 800 ms.
        _start_round("update_close", [window] {
            if (rounds::sleep_for(std::chrono::milliseconds(800))) window->close();
        });
    }
    return {{"ok", true}};
}

void Api::on_closing() {
    // Without the deferred flag and a "ready" phase, closing does nothing.
    if (!_install_on_close || updater::progress()["phase"] != "ready") return;
    backup_now();
    updater::install(false);
}

Json Api::whats_new(bool force) {
    const std::string last = _db.get_setting("last_version");
    const std::string stored = _db.get_setting("update_notes");
    const Json notes_record = stored.empty() ? Json::object() : parse_json_text(stored);
    // An empty last_version, as on a first run, never counts as a change; because last_version is
    // overwritten on every call, only the first call after a change shows the notes unless force
    // is set.
    const bool changed = !last.empty() && last != APP_VERSION;
    _db.set_setting("last_version", std::string(APP_VERSION));
    Json notes = Json::array();
    // Notes saved for another version give an empty list.
    if (notes_record.is_object() && notes_record.value("version", Json()) == Json(APP_VERSION) &&
        notes_record.contains("notes"))
        notes = notes_record["notes"];
    return {{"show", changed || force}, {"version", APP_VERSION}, {"notes", notes}};
}

void register_update_methods(bridge::Registry<Api>& r) {
    r.add("update_check", &Api::update_check, {});
    r.add("update_start", &Api::update_start, {});
    r.add("update_progress", &Api::update_progress, {});
    // now defaults to true, so a call without arguments installs at once.
    r.add("update_install", &Api::update_install, {{"now", true}});
    r.add("whats_new", &Api::whats_new, {{"force", false}});
    r.add("on_closing", &Api::on_closing, {});
}

}  // namespace temdix
