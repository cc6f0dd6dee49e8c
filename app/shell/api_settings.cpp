// The page's general methods: its start-up values, the end of the first-run
// setup, the settings page with its one-key write, and the calendar's columns.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/core/clock.hpp"
#include "app/core/decimal.hpp"
#include "app/core/text.hpp"
#include "app/customers/service.hpp"
#include "app/documents/documents.hpp"
#include "app/links/links.hpp"
#include "app/net/online.hpp"
#include "app/shell/api.hpp"
#include "app/shell/modules.hpp"
#include "app/store/paths.hpp"

namespace temdix {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view NO_NAME = "Napište jméno nebo název sloupce.";
constexpr std::string_view LAST_COLUMN = "Kalendář potřebuje aspoň jeden sloupec.";

// Backups listed on the settings page.
constexpr std::size_t LISTED_BACKUPS = 5;

// Keys holding JSON text: the page may send them as values, and their readers
// parse what is stored.
constexpr std::string_view JSON_KEYS[] = {"bank_accounts", "work_catalog", "modules"};
// The shop contacts the service's server keeps; a change uploads the profile.
constexpr std::string_view PROFILE_KEYS[] = {"supplier_name", "supplier_phone", "supplier_email",
                                             "supplier_ico"};

template <std::size_t N>
bool among(const std::string_view (&keys)[N], std::string_view key) {
    return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

bool setting_key(std::string_view key) {
    return std::find(Api::SETTING_KEYS.begin(), Api::SETTING_KEYS.end(), key) !=
           Api::SETTING_KEYS.end();
}

using api::refusal;

// n code points of s from code point `from` on; file names may hold any letters.
std::string chars(std::string_view s, std::size_t from, std::size_t n) {
    s.remove_prefix(text::cut(s, from).size());
    return text::cut(s, n);
}

std::string megabytes(std::uintmax_t bytes) {
    return decimal::fixed(static_cast<double>(bytes) / 1024.0 / 1024.0, 1) + " MB";
}

// {name, size, at} of the newest backups, from their names alone.
Json backup_list(const fs::path& dir, const std::vector<std::string>& newest_first) {
    Json out = Json::array();
    const std::size_t taken = std::min(newest_first.size(), LISTED_BACKUPS);
    for (std::size_t i = 0; i < taken; ++i) {
        const std::string& file = newest_first[i];
        const std::string stem =
            text::valid_utf8(std::string_view(file).substr(0, file.size() - 3));
        if (text::length(stem) < 22) continue;
        // A copy renamed by hand may have no date where ours has it; the list
        // cannot say when it was made.
        const std::string day = chars(stem, 7, 10);
        if (!clock::parse_iso_date(day)) continue;
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(dir / file, ec);
        if (ec) continue;  // gone since the folder was read
        out.push_back(
            {{"name", stem},
             {"size", megabytes(size)},
             {"at", api::_cz(day) + " v " + chars(stem, 18, 2) + ":" + chars(stem, 20, 2)}});
    }
    return out;
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes(fs::file_size(file), '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        throw fs::filesystem_error("Soubor nelze přečíst", file,
                                   std::make_error_code(std::errc::io_error));
    return bytes;
}

}  // namespace

Json Api::app_info() {
    return {{"shop", _db.get_setting("shop_name", "Můj servis")},
            {"preview", _preview},
            {"navy", _db.get_setting("theme_navy")},
            {"amber", _db.get_setting("theme_amber")},
            {"size", _db.get_setting("ui_size", "normal")},
            {"background", _db.get_setting("ui_background", "mrizka")},
            {"modules", read_modules(_db)},
            {"work_start", _db.get_setting("work_start", "7:00")},
            {"work_end", _db.get_setting("work_end", "17:00")},
            {"setup_done", _db.get_setting("setup_done") == "1"}};
}

bool Api::finish_setup() {
    _db.set_setting("setup_done", "1");
    _push_profile();
    return true;
}

Json Api::settings() {
    Json out = Json::object();
    for (const auto key : SETTING_KEYS) out[std::string(key)] = _db.get_setting(key);
    out["shop_name"] = _db.get_setting("shop_name");
    out["mechanics"] = _db.mechanics();
    out["works"] = documents::works(_db);
    Json next = Json::object();
    for (const auto& type : documents::TYPES)
        next[std::string(type.kind)] = documents::suggest_number(_db, type.kind);
    out["next"] = std::move(next);
    out["intervals"] = service::defaults(_db);
    const fs::path logo = paths::data_dir() / "logo.png";
    const bool has_logo = fs::exists(logo);
    out["logo"] = has_logo;
    out["logo_data"] = has_logo ? links::data_url(read_file(logo)) : std::string();
    const fs::path backups = paths::backup_dir();
    out["backups"] = backup_list(backups, _backup_names(backups));
    out["backup_folder"] = backups.string();
    out["version"] = std::string(APP_VERSION) + (_preview ? " (náhled)" : "");
    return out;
}

bool Api::set_setting(const Json& key, const Json& value) {
    if (!key.is_string()) return false;
    const std::string& name = key.get_ref<const std::string&>();
    if (!setting_key(name)) return false;
    std::string stored;
    if (among(JSON_KEYS, name)) {
        // A value of another shape would break every later read of the key
        // (the invoice form, the page's start-up); empty text is what the list
        // readers take for "nothing stored".
        const bool modules = name == "modules";
        const auto fits = [&](const Json& v) { return modules ? v.is_object() : v.is_array(); };
        if (value.is_string()) {
            stored = value.get<std::string>();
            if ((modules || !stored.empty()) && !fits(parse_json_text_or_discarded(stored)))
                return false;
        } else {
            if (!fits(value)) return false;
            stored = stored_json(value);
        }
    } else if (value.is_string()) {
        stored = value.get<std::string>();
    } else {
        stored = value::text_unless_null(value);
    }
    if (name == "supplier_name") {
        // The page shows shop_name; the two never part.
        _db.transaction([&] {
            _db.set_setting(name, stored);
            _db.set_setting("shop_name", stored);
        });
    } else {
        _db.set_setting(name, stored);
    }
    if (among(PROFILE_KEYS, name) && _db.get_setting("setup_done") == "1") _push_profile();
    return true;
}

Json Api::save_mechanic(const Json& mid, const Json& name, const Json& color) {
    const std::string clean = text::trim(value::text_or_empty(name));
    if (clean.empty()) return refusal(NO_NAME);
    const std::optional<Id> id =
        value::truthy(mid) ? std::optional(value::to_id(mid)) : std::nullopt;
    const Id saved = _db.save_mechanic(id, clean, value::text_unless_null(color));
    return {{"ok", true}, {"id", saved}};
}

Json Api::remove_mechanic(const Json& mid) {
    // Two removals at once must not both see two columns and leave none.
    std::lock_guard g(_db.lock());
    if (_db.mechanics().size() <= 1) return refusal(LAST_COLUMN);
    _db.remove_mechanic(value::to_id(mid));
    return {{"ok", true}};
}

void Api::_push_profile() {
    Json shop = _shop_profile();
    Json stats = _stats();
    // Nothing waits for the upload, so nothing could hear of its failure;
    // the close ends it, and the next housekeeping round sends the profile again.
    _start_round("profile_push", [shop = std::move(shop), stats = std::move(stats)] {
        try {
            online::update_profile(shop, stats);
        } catch (...) {
        }
    });
}

Json Api::_shop_profile() {
    return {{"name", _db.get_setting("supplier_name")},
            {"phone", _db.get_setting("supplier_phone")},
            {"email", _db.get_setting("supplier_email")},
            {"ico", _db.get_setting("supplier_ico")},
            {"city", _db.get_setting("supplier_city")}};
}

Json Api::_stats() {
    const Json row = _db.one(
        "SELECT (SELECT COUNT(*) FROM customers WHERE archived_at IS NULL) AS customers, "
        "(SELECT COUNT(*) FROM cars WHERE archived_at IS NULL) AS cars, "
        "(SELECT COUNT(*) FROM documents) AS documents");
    return {
        {"customers", row["customers"]}, {"cars", row["cars"]}, {"documents", row["documents"]}};
}

void register_settings_methods(bridge::Registry<Api>& r) {
    r.add("app_info", &Api::app_info, {});
    r.add("finish_setup", &Api::finish_setup, {});
    r.add("settings", &Api::settings, {});
    r.add("set_setting", &Api::set_setting, {"key", "value"});
    r.add("save_mechanic", &Api::save_mechanic, {"mid", "name", "color"});
    r.add("remove_mechanic", &Api::remove_mechanic, {"mid"});
}

}  // namespace temdix
