#include "app/shell/modules.hpp"

#include "app/core/log.hpp"

namespace temdix {

Json read_modules(Database& db) {
    const std::string text = db.get_setting("modules");
    if (text.empty()) return Json::object();
    try {
        return parse_json_text(text);
    } catch (const Json::parse_error&) {
        log::warning("Nastavení modulů není platný JSON, moduly jsou vypnuté.");
        return Json::object();
    }
}

}  // namespace temdix
