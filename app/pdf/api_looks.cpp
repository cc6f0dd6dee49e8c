#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "app/documents/documents.hpp"
#include "app/core/errors.hpp"
#include "app/core/files.hpp"
#include "app/documents/sample.hpp"
#include "app/pdf/layout.hpp"
#include "app/pdf/pdfdoc.hpp"
#include "app/photos/image.hpp"
#include "app/shell/api.hpp"
#include "app/store/db.hpp"
#include "app/store/paths.hpp"
#include "platform/desktop.hpp"

namespace temdix {

namespace fs = std::filesystem;

namespace {

// The logo is kept no larger than this on either side.
constexpr int LOGO_BOX = 1200;
// The largest picture file taken for the logo: any sharp logo fits many times.
constexpr std::size_t LOGO_FILE_CAP = std::size_t(8) << 20;

bool is_kind(const Json& kind) {
    if (!kind.is_string()) return false;
    for (const auto& t : documents::TYPES)
        if (kind.get<std::string>() == t.kind) return true;
    return false;
}

// A file name is only ever formed from a kind the program knows.
std::string checked_kind(const Json& kind) {
    return std::string(documents::type_of(value::text_unless_null(kind)).kind);
}

fs::path logo_file() { return paths::data_dir() / "logo.png"; }

// Decoded, RGBA, shrunk into the box (never enlarged) and kept as PNG.
void store_logo(const fs::path& source) {
    const std::string png = image::Image::open_bytes(files::read_chosen(source, LOGO_FILE_CAP))
                                .decoded()
                                .rgba()
                                .shrink_to_fit(LOGO_BOX)
                                .png();
    // A failed write keeps the old logo whole.
    const fs::path target = logo_file();
    std::lock_guard lock(documents::file_lock(target));
    try {
        files::write_whole(target, png);
    } catch (const std::system_error&) {
        throw ValueError("Logo se nepodařilo uložit do " + target.string() + ".");
    }
}

}  // namespace

Json Api::doc_styles() {
    Json out = Json::object();
    // Each kind's look and flag as one save left them.
    std::lock_guard whole(_db.lock());
    for (const auto& t : documents::TYPES) {
        const std::string kind(t.kind);
        // A damaged look must not lock the designer out; the next save mends it.
        Json style = documents::stored_style(_db, kind);
        const bool same = kind != "invoice" && _db.get_setting("doc_same_" + kind, "1") == "1";
        out[kind] = {{"style", std::move(style)}, {"same", same}};
    }
    out["logo"] = fs::exists(logo_file());
    out["defaults"] = pdfdoc::DEFAULT_STYLE;
    return out;
}

std::string Api::style_preview(const Json& doc_type, const Json& style) {
    return documents::render_sample(_db, checked_kind(doc_type), style);
}

bool Api::save_doc_style(const Json& doc_type, const Json& style, bool same) {
    if (!is_kind(doc_type)) return false;
    const std::string kind = doc_type.get<std::string>();
    const Json full = pdfdoc::full_style(style);
    // A look the documents could not be drawn in is never stored.
    pdfdoc::check_style(full);
    const std::string text = stored_json(full);
    // The look and its "same look" flag are one setting to the page: two
    // saves at once store one of them whole, never a mix of both.
    _db.transaction([&] {
        _db.set_setting("doc_style_" + kind, text);
        if (kind != "invoice") _db.set_setting("doc_same_" + kind, same ? "1" : "0");
    });
    return true;
}

std::string Api::print_sample(const Json& doc_type, const Json& style) {
    const std::string kind = checked_kind(doc_type);
    const Json doc = documents::sample_document(_db, kind);
    const fs::path target = paths::data_dir() / ("zkusebni-doklad-" + kind + ".pdf");
    try {
        std::lock_guard lock(documents::file_lock(target));
        pdfdoc::render(doc, target, style, files::Readers::Owner);
    } catch (const layout::WriteError& e) {
        // The data folder's disk full or read-only: the shop mends the disk,
        // and hears so in the words every other write on it says.
        if (const auto disk = db::trouble_sentence(std::system_error(e.why()))) throw ValueError(*disk);
        throw;
    }
    if (const char* off = std::getenv("TEMDIX_NO_OPEN"); !off || std::string_view(off) != "1")
        platform::open_path(target);
    return target.string();
}

Json Api::pick_logo() {
    if (!_window) return {{"ok", false}};
    const auto chosen = _window->open_files(
        {{"Obrázky", {"*.png", "*.jpg", "*.jpeg", "*.webp", "*.PNG", "*.JPG", "*.JPEG", "*.WEBP"}}},
        false);
    if (chosen.empty() || chosen.front().empty()) return {{"ok", false}};
    store_logo(chosen.front());
    return {{"ok", true}};
}

bool Api::remove_logo() {
    std::error_code ec;
    fs::remove(logo_file(), ec);
    return true;
}

void register_look_methods(bridge::Registry<Api>& r) {
    r.add("doc_styles", &Api::doc_styles, {});
    r.add("style_preview", &Api::style_preview, {"doc_type", {"style", nullptr}});
    r.add("save_doc_style", &Api::save_doc_style, {"doc_type", {"style", nullptr}, {"same", false}});
    r.add("print_sample", &Api::print_sample, {"doc_type", {"style", nullptr}});
    r.add("pick_logo", &Api::pick_logo, {});
    r.add("remove_logo", &Api::remove_logo, {});
}

}  // namespace temdix
