/*
 * Keeps one process-wide font registry: a fontconfig set created empty, a Pango font map bound to
 * it, and a single shaping context. add_family checks the regular and bold files by reading their
 * family and weight. It then adds both files to the set, tells the map to reload, and records each
 * registered name with the family and a bold flag. face turns a name back into that family and
 * flag, and context hands out the shared context. The registry's mutex guards the name table and
 * the file counter; context returns the context without taking it.
 */
#include "app/pdf/fonts.hpp"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <map>
#include <mutex>

namespace temdix::fonts {

namespace {

struct Registry {
    std::mutex mutex;
    FcConfig* config = nullptr;
    PangoFontMap* map = nullptr;
    PangoContext* context = nullptr;
    // Registered name to face; std::less<> lets string_view names be looked up without building a
    // string.
    std::map<std::string, Face, std::less<>> faces;
    // Counts files added to the set, two per completed registration.
    std::size_t files_read = 0;

    Registry() {
        // A freshly created configuration holds no fonts, so only files added through add_family
        // are ever found.
        config = FcConfigCreate();
        map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
        pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), config);
        context = pango_font_map_create_context(map);
        pango_cairo_context_set_resolution(context, 72.0);
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        pango_cairo_context_set_font_options(context, options);
        // Pango keeps its own copy of the options, so this one is freed at once.
        cairo_font_options_destroy(options);
        // Glyph positions stay fractional rather than being rounded to whole units.
        pango_context_set_round_glyph_positions(context, FALSE);
    }
};

// Lives for the whole process: faces stay registered until it ends.
Registry& registry() {
    // Allocated once and never deleted, so no destructor runs at exit; the local static is
    // initialised once even when threads race to it.
    static Registry* r = new Registry;
    return *r;
}

struct Query {
    std::string family;
    int weight = 0;
};

// Reads the first face in the file (index 0). A weight missing from the pattern leaves 0, which
// fails the bold check in add_family.
Query query(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec))
        throw Error("Chybí soubor písma " + file.string() + ".");
    int count = 0;
    FcPattern* pattern = FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(file.c_str()), 0,
                                         nullptr, &count);
    // A file fontconfig cannot parse yields no pattern.
    if (!pattern) throw Error("Soubor písma " + file.string() + " nelze přečíst.");
    Query q;
    FcChar8* family = nullptr;
    if (FcPatternGetString(pattern, FC_FAMILY, 0, &family) == FcResultMatch)
        q.family = reinterpret_cast<const char*>(family);
    FcPatternGetInteger(pattern, FC_WEIGHT, 0, &q.weight);
    FcPatternDestroy(pattern);
    if (q.family.empty()) throw Error("Soubor písma " + file.string() + " nelze přečíst.");
    return q;
}

}  // namespace

bool registered(std::string_view regular_name) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.faces.contains(regular_name);
}

void add_family(std::string_view regular_name, const std::filesystem::path& regular,
                std::string_view bold_name, const std::filesystem::path& bold) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Checked under the lock, so two threads registering one name read the files once.
    if (r.faces.contains(regular_name)) return;
    const Query normal = query(regular);
    const Query heavy = query(bold);
    // Example: a bold file of another family, or one whose weight is below FC_WEIGHT_BOLD such as
    // a semibold cut, is refused before anything is added.
    if (heavy.family != normal.family || heavy.weight < FC_WEIGHT_BOLD)
        throw Error("Soubor písma " + bold.string() + " není tučný řez písma " + normal.family + ".");
    for (const auto* file : {&regular, &bold}) {
        if (!FcConfigAppFontAddFile(r.config, reinterpret_cast<const FcChar8*>(file->c_str())))
            throw Error("Soubor písma " + file->string() + " nelze přečíst.");
        ++r.files_read;
        // The map is told after each file, so the next shaping sees the new fonts.
        pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(r.map));
    }
    // Both names point at one family; the bold flag picks the weight when text is shaped.
    r.faces.emplace(std::string(regular_name), Face{normal.family, false});
    r.faces.emplace(std::string(bold_name), Face{normal.family, true});
}

Face face(std::string_view name) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.faces.find(name);
    if (it == r.faces.end()) throw Error("Písmo " + std::string(name) + " není zaregistrované.");
    return it->second;
}

std::size_t files_read() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.files_read;
}

PangoContext* context() { return registry().context; }

}  // namespace temdix::fonts
