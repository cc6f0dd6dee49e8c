// The workshop radio of the links tab: its stored state and its search.

#include "app/core/text.hpp"
#include "app/links/radio.hpp"
#include "app/shell/api.hpp"

namespace temdix {
namespace {

constexpr std::int64_t DEFAULT_VOLUME = 60;

// The stored station list; a text that is no JSON list counts as none, so
// one bad save cannot keep the radio from starting.
Json stored_stations(Database& db) {
    const std::string text = db.get_setting("radio_stations");
    if (text.empty()) return Json::array();
    try {
        Json parsed = parse_json_text(text);
        if (parsed.is_array()) return parsed;
    } catch (const Json::exception&) {
    }
    return Json::array();
}

}  // namespace

Json Api::radio_state() {
    Json stations = stored_stations(_db);
    Json current = "";
    // Only an absent key falls back to the first station; a stored "" stays.
    const Json stored = _db.one("SELECT value FROM settings WHERE key = ?", {"radio_station"});
    if (!stored.is_null()) {
        current = value::text_unless_null(stored["value"]);
    } else if (!stations.empty() && stations[0].is_object() && stations[0].contains("id")) {
        current = stations[0]["id"];
    }
    std::int64_t volume = DEFAULT_VOLUME;
    if (const std::string text = _db.get_setting("radio_volume"); !text.empty()) {
        try {
            volume = value::to_id(Json(text));
        } catch (const ValueError&) {
            volume = DEFAULT_VOLUME;
        }
    }
    return Json{{"stations", std::move(stations)}, {"current", std::move(current)}, {"volume", volume}};
}

bool Api::radio_save(const Json& stations, const Json& current, const Json& volume) {
    // Read before anything is written: a volume that is no number must not
    // leave a half-saved state behind.
    const std::optional<std::int64_t> level =
        volume.is_null() ? std::nullopt : std::optional(value::to_id(volume));
    if (!stations.is_null()) _db.set_setting("radio_stations", stored_json(stations));
    if (!current.is_null()) _db.set_setting("radio_station", value::text_of(current));
    if (level) _db.set_setting("radio_volume", std::to_string(*level));
    return true;
}

Json Api::radio_search(const Json& name_arg, const Json& country_arg, const Json& genre_arg) {
    const std::string name = text::trim(value::text_or_empty(name_arg));
    const std::string country = text::trim(value::text_or_empty(country_arg));
    const std::string genre = text::trim(value::text_or_empty(genre_arg));
    try {
        if (radio::looks_like_address(name)) {
            const radio::Station found = radio::find_stream(name);
            const radio::Found item{found.name.empty() ? name : found.name, found.stream, name,
                                    "Z adresy stránky"};
            return Json{{"ok", true}, {"items", Json::array({radio::to_json(item)})}};
        }
        const auto code = radio::country_code(country);
        if (!code)
            return api::refusal("Zemi „" + country +
                                "“ neznám. Zkuste třeba Česko, Slovensko, Německo nebo nechte prázdné.");
        Json items = Json::array();
        for (const radio::Found& f : radio::search_catalog(name, *code, radio::genre_label(genre)))
            items.push_back(radio::to_json(f));
        return Json{{"ok", true}, {"items", std::move(items)}};
    } catch (const links::LinkError& e) {
        return api::refusal(e.what());
    }
}

void register_radio_methods(bridge::Registry<Api>& r) {
    r.add("radio_state", &Api::radio_state, {});
    r.add("radio_save", &Api::radio_save,
          {{"stations", nullptr}, {"current", nullptr}, {"volume", nullptr}});
    r.add("radio_search", &Api::radio_search, {{"name", ""}, {"country", ""}, {"genre", ""}});
}

}  // namespace temdix
