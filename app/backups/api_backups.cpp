#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/api.hpp"
#include "app/backups/cloudbackup.hpp"
#include "app/net/online.hpp"
#include "app/core/clock.hpp"
#include "app/core/files.hpp"
#include "app/core/log.hpp"
#include "app/store/paths.hpp"
#include "app/photos/photos.hpp"
#include "platform/desktop.hpp"

namespace temdix {
namespace {
namespace fs = std::filesystem;

// Backups kept after each new one.
constexpr std::size_t KEEP = 60;

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// "temdix-2025-03-07-083015.db": names sort in the order of time.
std::string backup_name(const clock::LocalTime& t) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02u-%02d%02d%02d",
                  static_cast<int>(t.date.year()), static_cast<unsigned>(t.date.month()),
                  static_cast<unsigned>(t.date.day()), t.hour, t.minute, t.second);
    return "temdix-" + std::string(stamp) + ".db";
}

// names: the backups in dir, newest first.
void prune(const fs::path& dir, const std::vector<std::string>& names) {
    if (names.size() <= KEEP) return;
    for (std::size_t i = KEEP; i < names.size(); ++i) {
        std::error_code ec;
        fs::remove(dir / names[i], ec);
        // Another backup pruning at the same moment may have been first.
        if (ec && ec != std::errc::no_such_file_or_directory)
            throw fs::filesystem_error("Starou zálohu nelze smazat", dir / names[i], ec);
    }
}

}  // namespace

// "temdix-*.db" in any case, since a copy the shop renamed by hand is still
// one of them. The names that backup_now writes sort in the order of time.
std::vector<std::string> Api::_backup_names(const fs::path& dir) {
    std::vector<std::pair<std::string, std::string>> found;  // lower case, name
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        std::string low = ascii_lower(name);
        if (low.size() >= 10 && low.starts_with("temdix-") && low.ends_with(".db"))
            found.emplace_back(std::move(low), std::move(name));
    }
    std::sort(found.begin(), found.end(), std::greater<>());
    std::vector<std::string> names;
    names.reserve(found.size());
    for (auto& f : found) names.push_back(std::move(f.second));
    return names;
}

Json Api::backup_now() {
    const std::string name = backup_name(clock::now());
    const fs::path dir = paths::backup_dir();
    // What killed backups left in the folder goes first, of any build and
    // noted or not (a disk away at the start that dropped its entries, or a
    // data disk too full to note the backup), as before each PDF in its
    // folder: a backup the ledger names, killed or still under way in another
    // program, is the ledger's.
    files::remove_abandoned(dir);
    // The day's own backup beside the page ends with the close, which it
    // would otherwise hold up for as long as a large store, or the photos a
    // new backup disk lacks, take to copy; the next backup makes it whole.
    const auto keep_going = [] { return !rounds::ending_here(); };
    _db.backup_to(dir / name, keep_going);
    photos::mirror_to(dir / u8"Fotky aut", keep_going);
    // Only after a whole backup stands may older ones go.
    prune(dir, _backup_names(dir));
    return {{"ok", true}, {"name", name}};
}

Json Api::daily_backup() {
    const std::string today = "temdix-" + clock::iso_date(clock::today());
    for (const auto& name : _backup_names(paths::backup_dir()))
        if (name.starts_with(today)) return false;
    return backup_now();
}

bool Api::open_backup_folder() {
    if (const char* v = std::getenv("TEMDIX_NO_OPEN"); v && std::string(v) == "1") return true;
    platform::open_path(paths::backup_dir());
    return true;
}

// ---- Cloud backups ----

namespace {

Json cloud_state(Database& db, bool with_error) {
    Json j = Json::object();
    j["available"] = online::online_services_enabled();
    j["ready"] = cloudbackup::ready();
    j["on"] = db.get_setting("cloud_backup", "1") != "0";
    j["last"] = db.get_setting("cloud_last");
    if (with_error) j["error"] = db.get_setting("cloud_error");
    return j;
}

using api::refusal;

}  // namespace

Json Api::cloud_status() { return cloud_state(_db, true); }

Json Api::cloud_toggle(const Json& on) {
    _db.set_setting("cloud_backup", value::truthy(on) ? "1" : "0");
    return cloud_status();
}

Json Api::cloud_backup_now() {
    if (!cloudbackup::ready())
        return refusal("Zálohy v cloudu se zapnou, jakmile se Temdix spojí se serverem.");
    Json result;
    // A full or read-only disk, the store held or moved: the computer's own
    // trouble, which no internet mends, told in the store's words.
    std::optional<std::string> trouble;
    try {
        result = cloudbackup::backup(_db, _cloud_runs);
    } catch (const cloudbackup::Stopped&) {
        // No failure of the backup's own: the last one's words stay.
        return refusal(std::string(CLOSING));
    } catch (const std::exception& e) {
        trouble = db::trouble_sentence(e);
        result = refusal("offline");
    }
    if (result.value("ok", false)) {
        _db.set_setting("cloud_last", result["at"]);
        _db.set_setting("cloud_error", "");
        Json answer{{"ok", true}};
        answer.update(cloud_status());
        answer["photos"] = result["photos"];
        return answer;
    }
    const std::string error = result.value("error", "");
    const std::string message =
        trouble                      ? *trouble
        : error == "offline"         ? "Nejde se spojit se serverem. Záloha proběhne sama, až bude internet."
        : error == "store-too-large" ? "Data jsou na zálohu v cloudu příliš velká. Zálohy v tomto počítači se dělají dál."
                                     : "Zálohu se nepodařilo nahrát.";
    _db.set_setting("cloud_error", message);
    Json answer = refusal(message);
    answer.update(cloud_state(_db, false));
    return answer;
}

Json Api::cloud_list() {
    Json list;
    try {
        list = cloudbackup::listing();
    } catch (const std::exception&) {
        return refusal("Nejde se spojit se serverem.");
    }
    const auto member = [&](const char* key) {
        return list.is_object() && list.contains(key) && list[key].is_array() ? list[key] : Json::array();
    };
    Json dbs = Json::array();
    for (const Json& entry : member("dbs")) {
        const std::string date = entry.at("date").get<std::string>();
        dbs.push_back({{"date", date}, {"date_cz", api::_cz(date)}, {"size", entry.at("size")}});
    }
    return {{"ok", true}, {"dbs", std::move(dbs)}, {"photos", member("files").size()}};
}

Json Api::cloud_restore(const Json& day) {
    backup_now();
    const std::string text = value::text_or_empty(day);
    // The day becomes part of the server path: only a real date goes there.
    if (!clock::parse_iso_date(text)) return refusal("Záloha z tohoto dne není k dispozici.");
    try {
        return cloudbackup::restore(_db, text, _cloud_runs);
    } catch (const cloudbackup::StoreUnchanged&) {
        return refusal("Obnovení se nepodařilo. Současná data zůstala beze změny.");
    } catch (const std::exception&) {
        return refusal("Data jsou obnovená, ale některé fotky se nepodařilo stáhnout.");
    }
}

Json Api::cloud_code() {
    try {
        return {{"ok", true}, {"code", cloudbackup::recovery_code()}};
    } catch (const std::exception&) {
        return refusal("Nejde se spojit se serverem.");
    }
}

bool Api::_end_cloud_runs(std::chrono::milliseconds limit) {
    if (_cloud_runs.stop(limit)) return true;
    log::warning("Program se zavírá, ačkoli záloha v cloudu ještě běží.");
    return false;
}

void register_backup_methods(bridge::Registry<Api>& r) {
    r.add("cloud_status", &Api::cloud_status, {});
    r.add("cloud_toggle", &Api::cloud_toggle, {"on"});
    r.add("cloud_backup_now", &Api::cloud_backup_now, {});
    r.add("cloud_list", &Api::cloud_list, {});
    r.add("cloud_restore", &Api::cloud_restore, {"day"});
    r.add("cloud_code", &Api::cloud_code, {});
    r.add("backup_now", &Api::backup_now, {});
    r.add("daily_backup", &Api::daily_backup, {});
    r.add("open_backup_folder", &Api::open_backup_folder, {});
}

}  // namespace temdix
