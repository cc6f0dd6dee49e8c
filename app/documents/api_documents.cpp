#include "app/shell/api.hpp"

#include "app/documents/rates.hpp"  // euro rate

namespace temdix {

// ---- Euro rate ----
// The bank's rate of the day; when it cannot be had, the last one that could,
// marked old. Stored as {rate, date} in eur_rate_last.
Json Api::eur_rate() {
    try {
        const rates::EurRate fresh = rates::fetch_eur();
        _db.set_setting("eur_rate_last", Json{{"rate", fresh.rate}, {"date", fresh.date}}.dump());
        return Json{{"ok", true}, {"rate", fresh.rate}, {"date", fresh.date},
                    {"date_cz", api::_cz(fresh.date)}};
    } catch (const std::exception&) {
        // Offline, or the file changed its form: the stored rate serves.
    }
    const std::string stored = _db.get_setting("eur_rate_last");
    if (stored.empty()) return Json{{"ok", false}};
    // A stored value that is not what this method wrote fails the call.
    const Json last = Json::parse(stored);
    const std::string date = last.at("date").get<std::string>();
    return Json{{"ok", true}, {"old", true}, {"rate", last.at("rate")}, {"date", date},
                {"date_cz", api::_cz(date)}};
}
// ---- end of euro rate ----

void register_document_methods(bridge::Registry<Api>& r) {
    r.add("eur_rate", &Api::eur_rate, {});  // euro rate
}

}  // namespace temdix
