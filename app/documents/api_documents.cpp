#include <filesystem>
#include <fstream>

#include "app/core/errors.hpp"
#include "app/documents/documents.hpp"
#include "app/documents/rates.hpp"
#include "app/shell/api.hpp"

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

namespace fs = std::filesystem;

// ---- saving a copy of a document's PDF ----

Json Api::save_document_pdf(Id did) {
    const fs::path file = documents::render(_db, did);
    if (!_window) return nullptr;
    const auto chosen = _window->save_file(file.filename().string(), {{"PDF", {"*.pdf", "*.PDF"}}});
    if (!chosen || chosen->empty()) return nullptr;
    const ValueError failed("PDF se nepodařilo uložit do " + chosen->string() + ".");
    std::error_code ec;
    if (fs::equivalent(file, *chosen, ec)) throw failed;
    if (!fs::copy_file(file, *chosen, fs::copy_options::overwrite_existing, ec) || ec) throw failed;
    documents::add_history(_db, did, "Uloženo jako PDF");
    return chosen->string();
}

// ---- registration ----

void register_document_methods(bridge::Registry<Api>& r) {
    r.add("save_document_pdf", &Api::save_document_pdf, {"did"});
    r.add("eur_rate", &Api::eur_rate, {});
}

}  // namespace temdix
