// The style record, the font families and the look of one rendering.

#include <mutex>

#include "app/core/errors.hpp"
#include "app/core/text.hpp"
#include "app/core/values.hpp"
#include "app/pdf/fonts.hpp"
#include "app/pdf/pdfdoc.hpp"

namespace temdix::pdfdoc {

namespace {

// Every show flag starts out true. full_style lays the caller's entries over this record.
Json default_style() {
    Json show = Json::object();
    for (const char* key : {"qr", "vehicle", "mileage", "billing", "supplier_contact", "note",
                            "page_frame", "page_number", "signatures", "vat_note"})
        show[key] = true;
    return Json{{"template", "zakladni"}, {"ink", "#1B1E4A"},      {"accent", "#FFC400"},
                {"head_font", "arial"},   {"body_font", "arial"},  {"size", "normal"},
                {"logo_pos", "left"},     {"logo_size", "medium"}, {"show", show},
                {"footer_on", false},     {"footer_text", ""},     {"billing_label", ""}};
}

// Null, false, zero, "", and empty arrays or objects all count as none. Any of them as a style
// yields the defaults unchanged.
bool counts_as_empty(const Json& v) {
    if (v.is_null()) return true;
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number()) return v.get<double>() == 0;
    if (v.is_string()) return v.get_ref<const std::string&>().empty();
    return v.empty();  // arrays and objects
}

// The entries of given over a copy of base, for a value that is a style or
// counts as none.
Json merged(const Json& base, const Json& given) {
    Json out = base;
    if (counts_as_empty(given)) return out;
    if (!given.is_object()) throw ValueError("Vzhled dokladu musí být objekt.");
    for (const auto& [key, value] : given.items()) out[key] = value;
    return out;
}

// A string that Color::parse accepts is returned. Null gets its own message. Any other value is
// quoted in the error, cut to 40 characters with an ellipsis when it was longer.
layout::Color colour(const Json& v) {
    if (v.is_string())
        if (auto c = layout::Color::parse(v.get_ref<const std::string&>())) return *c;
    if (v.is_null()) throw ValueError("Barva ve vzhledu dokladu není vyplněná.");
    // The value is shown as typed, but never at any length.
    const std::string shown = value::text_of(v);
    throw ValueError("Barva „" + text::cut(shown, 40) + (text::length(shown) > 40 ? "…" : "") +
                     "“ ve vzhledu dokladu není platná.");
}

layout::StylePtr make_style(std::string name, layout::StylePtr parent, std::optional<std::string> face,
                       std::optional<double> size, std::optional<double> leading,
                       std::optional<layout::Color> color, std::optional<layout::Align> align) {
    auto s = std::make_shared<layout::ParagraphStyle>();
    s->name = std::move(name);
    s->parent = std::move(parent);
    s->face = std::move(face);
    s->size = size;
    s->leading = leading;
    s->color = color;
    s->align = align;
    return s;
}

}  // namespace

const Json DEFAULT_STYLE = default_style();

// A non-empty style that is not an object throws in the first merge. The show flags are merged key
// by key, so {"show": {"qr": false}} leaves the other flags true.
Json full_style(const Json& style) {
    Json out = merged(DEFAULT_STYLE, style);
    const Json given_show = style.is_object() && style.contains("show") ? style["show"] : Json();
    out["show"] = merged(DEFAULT_STYLE["show"], given_show);
    return out;
}

// An unknown key falls back to FONTS[0], and among matching entries the last one wins. The family
// is registered under "T-<key>" and "T-<key>-Bold" only if that name is not registered yet.
std::pair<std::string, std::string> _font(std::string_view key) {
    const FontFiles* family = &FONTS[0];
    for (const auto& f : FONTS)
        if (f.key == key) family = &f;
    std::string regular = "T-" + std::string(family->key);
    std::string bold = regular + "-Bold";
    if (!fonts::registered(regular))
        fonts::add_family(regular, std::filesystem::path(family->regular), bold,
                          std::filesystem::path(family->bold));
    return {regular, bold};
}

void check_style(const Json& st) {
    colour(st.at("ink"));
    colour(st.at("accent"));
}

Look::Look(Json style) : st(std::move(style)) {
    using layout::Align;
    // The colours are validated before any field is set, so a bad ink or accent fails before fonts
    // are loaded.
    check_style(st);
    tpl = st.at("template").is_string() ? st.at("template").get<std::string>() : value::text_of(st.at("template"));
    ink = colour(st.at("ink"));
    accent = colour(st.at("accent"));
    cream = *layout::Color::parse(tpl == "zakladni" ? "#EEE8DC" : "#F1F3F6");
    auto text = [](const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
    const auto [body_font, body_bold] = _font(text(st.at("body_font")));
    const auto [head_font, head_bold] = _font(text(st.at("head_font")));
    // "larger" scales the body styles by 1.12, e.g. body text from 9.5 to 10.64 pt. The title and
    // number sizes stay fixed.
    const double k = st.at("size") == "larger" ? 1.12 : 1.0;
    line_w = tpl == "dilenska" ? 1.6 : tpl == "zakladni" ? 0.9 : 0.6;

    const layout::Color white = layout::WHITE;
    const layout::Color band = *layout::Color::parse("#EEE8DC");
    body = make_style("body", nullptr, body_font, 9.5 * k, 13 * k, ink, Align::left);
    small = make_style("small", body, body_font, 8 * k, 10.5 * k, STEEL, Align::left);
    const double title_size = tpl == "dilenska" ? 26 : 20;
    // zakladni and moderni draw the title band filled with ink, so the title turns white and the
    // number uses the cream "#EEE8DC".
    const bool on_band = tpl == "zakladni" || tpl == "moderni";
    title = make_style("title", body, head_bold, title_size, title_size + 4, on_band ? white : ink, Align::left);
    number = make_style("number", body, head_font, 11, 15, on_band ? band : ink, Align::right);
    box_head = make_style("boxhead", small, body_bold, 8 * k, 10.5 * k, ink, Align::left);
    right = make_style("right", body, body_font, 9.5 * k, 13 * k, ink, Align::right);
    const bool head_white = tpl == "zakladni" || tpl == "dilenska";
    cell_head = make_style("cellhead", small, body_bold, 8 * k, 10.5 * k, head_white ? white : ink, Align::left);
    cell_head_right = make_style("cellheadright", cell_head, body_bold, 8 * k, 10.5 * k,
                            head_white ? white : ink, Align::right);
    total = make_style("total", body, head_bold, 13 * k, 17 * k, ink, Align::right);
}

bool Look::framed() const { return tpl == "zakladni" || tpl == "dilenska" || tpl == "usporna"; }

}  // namespace temdix::pdfdoc
