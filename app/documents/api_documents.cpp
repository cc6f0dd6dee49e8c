#include <filesystem>
#include <fstream>

#include "app/core/errors.hpp"
#include "app/documents/documents.hpp"
#include "app/shell/api.hpp"

namespace temdix {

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
}

}  // namespace temdix
