/*
 * Reads the "modules" setting and parses it as JSON, returning it only when it is an object and an
 * empty object otherwise.
 */
#include "app/shell/modules.hpp"

#include "app/core/log.hpp"

namespace temdix {

Json read_modules(Database& db) {
    const std::string text = db.get_setting("modules");
    if (text.empty()) return Json::object();
    try {
        Json modules = parse_json_text(text);
        if (modules.is_object()) return modules;
        log::warning("Nastavení modulů není objekt, moduly jsou vypnuté.");
    } catch (const Json::parse_error&) {
        log::warning("Nastavení modulů není platný JSON, moduly jsou vypnuté.");
    }
    // Both failure paths end here, each after logging its one warning.
    return Json::object();
}

}  // namespace temdix
