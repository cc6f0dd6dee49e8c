// Paragraphs: the inline markup, line breaking by pango, and single lines of
// text on the page canvas.

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "app/pdf/fonts.hpp"
#include "app/pdf/layout.hpp"

namespace temdix::layout {

namespace {

struct Unref {
    void operator()(void* p) const { g_object_unref(p); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, Unref>;

struct Markup {
    std::string text;                           // '\n' where a line is broken
    std::vector<std::pair<int, int>> bold;      // byte ranges
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 && !is_blank(c); }

Markup parse(std::string_view s) {
    Markup m;
    std::vector<bool> heavy;  // per output byte
    int depth = 0;
    bool blank = false;  // a blank is owed before the next visible character
    auto put = [&](std::string_view bytes) {
        if (blank && !m.text.empty() && m.text.back() != '\n') {
            m.text += ' ';
            heavy.push_back(depth > 0);
        }
        blank = false;
        m.text += bytes;
        heavy.insert(heavy.end(), bytes.size(), depth > 0);
    };
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '<') {
            const std::size_t end = s.find('>', i);
            if (end == std::string_view::npos) throw std::invalid_argument("unclosed tag in paragraph markup");
            std::string_view tag = s.substr(i + 1, end - i - 1);
            if (tag == "b") {
                ++depth;
            } else if (tag == "/b") {
                if (depth == 0) throw std::invalid_argument("</b> without <b> in paragraph markup");
                --depth;
            } else if (tag == "br/" || tag == "br /") {
                blank = false;
                m.text += '\n';
                heavy.push_back(false);
            } else {
                throw std::invalid_argument("unknown tag <" + std::string(tag) + "> in paragraph markup");
            }
            i = end + 1;
        } else if (c == '&') {
            const std::size_t end = s.find(';', i);
            if (end == std::string_view::npos) throw std::invalid_argument("unfinished entity in paragraph markup");
            std::string_view name = s.substr(i + 1, end - i - 1);
            if (name == "nbsp") put("\u00A0");
            else if (name == "amp") put("&");
            else if (name == "lt") put("<");
            else if (name == "gt") put(">");
            else throw std::invalid_argument("unknown entity &" + std::string(name) + "; in paragraph markup");
            i = end + 1;
        } else if (is_control(c)) {
            ++i;
        } else if (is_blank(c)) {
            // A blank at a line's end is dropped: only a following character claims it.
            blank = true;
            ++i;
        } else {
            put(s.substr(i, 1));
            ++i;
        }
    }
    for (std::size_t i = 0; i < heavy.size();) {
        if (!heavy[i]) { ++i; continue; }
        std::size_t j = i;
        while (j < heavy.size() && heavy[j]) ++j;
        m.bold.emplace_back(static_cast<int>(i), static_cast<int>(j));
        i = j;
    }
    return m;
}

PangoFontDescription* describe(const std::string& face, double size) {
    const fonts::Face f = fonts::face(face);
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, f.family.c_str());
    pango_font_description_set_weight(d, f.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_absolute_size(d, size * PANGO_SCALE);
    return d;
}

LayoutPtr make_layout(const std::string& face, double size) {
    LayoutPtr layout(pango_layout_new(fonts::context()));
    PangoFontDescription* d = describe(face, size);
    pango_layout_set_font_description(layout.get(), d);
    pango_font_description_free(d);
    return layout;
}

// A paragraph laid out at one width; its pieces after a split share it.
struct Laid {
    LayoutPtr layout;
    std::vector<PangoLayoutLine*> lines;
    std::vector<double> x;  // each line's left edge, alignment included
    double width = -1;
    double size = 0, leading = 0;  // the style's, or smaller where a word needed it
};

// Text is set no smaller than this to make its widest word fit its width.
constexpr double SMALLEST_SIZE = 6;

// How far the widest line reaches, blanks at its end left out: only a word
// that is wider than the width can make a line reach beyond it.
double widest_line(PangoLayout* l) {
    const char* text = pango_layout_get_text(l);
    double most = 0;
    for (GSList* it = pango_layout_get_lines_readonly(l); it; it = it->next) {
        auto* line = static_cast<PangoLayoutLine*>(it->data);
        int end = line->start_index + line->length;
        while (end > line->start_index && (text[end - 1] == ' ' || text[end - 1] == '\n')) --end;
        int x = 0;
        pango_layout_line_index_to_x(line, end, FALSE, &x);
        most = std::max(most, static_cast<double>(x) / PANGO_SCALE);
    }
    return most;
}

class Paragraph : public Element {
public:
    Paragraph(Markup m, StylePtr style) : markup_(std::move(m)), style_(std::move(style)) {}
    Paragraph(const Paragraph& whole, int first, int count)
        : markup_(), style_(whole.style_), laid_(whole.laid_), first_(first), count_(count) {}

    double wrap(double width) override {
        if (!laid_ || (!piece() && std::abs(laid_->width - width) > 1e-9)) lay_out(width);
        return count() * laid_->leading;
    }

    std::optional<std::pair<ElementPtr, ElementPtr>> split(double width, double height,
                                                           bool forced) override {
        wrap(width);
        int fit = static_cast<int>(std::floor((height + 1e-6) / laid_->leading));
        if (fit <= 0 && forced) fit = 1;
        if (fit <= 0 || fit >= count()) return std::nullopt;
        return std::pair<ElementPtr, ElementPtr>{std::make_shared<Paragraph>(*this, first_, fit),
                                                 std::make_shared<Paragraph>(*this, first_ + fit, count() - fit)};
    }

    void draw(cairo_t* cr, double x, double top, double width) override {
        wrap(width);
        const Color c = style_->text_color();
        cairo_set_source_rgb(cr, c.r, c.g, c.b);
        const double size = laid_->size, leading = laid_->leading;
        for (int i = 0; i < count(); ++i) {
            cairo_move_to(cr, x + laid_->x[first_ + i], top + size + i * leading);
            pango_cairo_show_layout_line(cr, laid_->lines[first_ + i]);
        }
    }

private:
    bool piece() const { return count_ >= 0; }
    int count() const { return piece() ? count_ : static_cast<int>(laid_->lines.size()); }

    LayoutPtr shaped(double width, double size, PangoWrapMode wrap) const {
        LayoutPtr layout = make_layout(style_->font(), size);
        PangoLayout* l = layout.get();
        pango_layout_set_width(l, static_cast<int>(std::floor(width * PANGO_SCALE)));
        pango_layout_set_wrap(l, wrap);
        switch (style_->alignment()) {
            case Align::left: pango_layout_set_alignment(l, PANGO_ALIGN_LEFT); break;
            case Align::center: pango_layout_set_alignment(l, PANGO_ALIGN_CENTER); break;
            case Align::right: pango_layout_set_alignment(l, PANGO_ALIGN_RIGHT); break;
        }
        pango_layout_set_text(l, markup_.text.data(), static_cast<int>(markup_.text.size()));
        PangoAttrList* attrs = pango_attr_list_new();
        // A line broken inside a word gets no hyphen: amounts, numbers and
        // codes must read exactly as they are.
        pango_attr_list_insert(attrs, pango_attr_insert_hyphens_new(FALSE));
        for (auto [from, to] : markup_.bold) {
            PangoAttribute* a = pango_attr_weight_new(PANGO_WEIGHT_BOLD);
            a->start_index = static_cast<guint>(from);
            a->end_index = static_cast<guint>(to);
            pango_attr_list_insert(attrs, a);
        }
        pango_layout_set_attributes(l, attrs);
        pango_attr_list_unref(attrs);
        return layout;
    }

    void lay_out(double width) {
        auto laid = std::make_shared<Laid>();
        // Lines break between words only. A word wider than the width sets the
        // whole paragraph smaller until it fits; one that does not fit even at
        // the smallest size is the only thing broken between characters.
        const double own = style_->font_size();
        const double smallest = std::min(own, SMALLEST_SIZE);
        double size = own;
        laid->layout = shaped(width, size, PANGO_WRAP_WORD);
        for (int tries = 0; tries < 8; ++tries) {
            const double widest = widest_line(laid->layout.get());
            if (widest <= width + 0.01) break;
            if (size <= smallest) {
                laid->layout = shaped(width, size, PANGO_WRAP_WORD_CHAR);
                break;
            }
            size = std::max(smallest, size * width / widest * 0.995);
            laid->layout = shaped(width, size, PANGO_WRAP_WORD);
        }
        laid->size = size;
        laid->leading = own > 0 ? style_->line_leading() * size / own : style_->line_leading();
        PangoLayout* l = laid->layout.get();
        PangoLayoutIter* it = pango_layout_get_iter(l);
        do {
            PangoRectangle logical;
            pango_layout_iter_get_line_extents(it, nullptr, &logical);
            laid->lines.push_back(pango_layout_iter_get_line_readonly(it));
            laid->x.push_back(static_cast<double>(logical.x) / PANGO_SCALE);
        } while (pango_layout_iter_next_line(it));
        pango_layout_iter_free(it);
        laid->width = width;
        laid_ = std::move(laid);
    }

    Markup markup_;
    StylePtr style_;
    std::shared_ptr<Laid> laid_;
    int first_ = 0;
    int count_ = -1;  // -1: the whole paragraph
};

}  // namespace

std::string printable(std::string_view s) {
    std::string out(s);
    std::erase_if(out, is_control);
    return out;
}

ElementPtr paragraph(std::string_view markup, StylePtr style) {
    if (!style) throw std::invalid_argument("paragraph without a style");
    return std::make_shared<Paragraph>(parse(markup), std::move(style));
}

// ---- the page canvas's text ----

void Canvas::font(std::string_view face, double size) {
    fonts::face(face);  // fails now for a face never registered
    face_ = std::string(face);
    size_ = size;
}

double Canvas::text_width(std::string_view text) {
    const std::string s = printable(text);
    LayoutPtr layout = make_layout(face_, size_);
    pango_layout_set_text(layout.get(), s.data(), static_cast<int>(s.size()));
    PangoRectangle logical;
    pango_layout_line_get_extents(pango_layout_get_line_readonly(layout.get(), 0), nullptr, &logical);
    return static_cast<double>(logical.width) / PANGO_SCALE;
}

void Canvas::show(double x, double y, std::string_view text, double shift) {
    const std::string s = printable(text);
    LayoutPtr layout = make_layout(face_, size_);
    pango_layout_set_text(layout.get(), s.data(), static_cast<int>(s.size()));
    PangoLayoutLine* line = pango_layout_get_line_readonly(layout.get(), 0);
    PangoRectangle logical;
    pango_layout_line_get_extents(line, nullptr, &logical);
    const double w = static_cast<double>(logical.width) / PANGO_SCALE;
    cairo_save(cr_);
    cairo_set_source_rgba(cr_, fill_.r, fill_.g, fill_.b, opacity_);
    cairo_translate(cr_, x, y);
    cairo_scale(cr_, 1, -1);
    cairo_move_to(cr_, -w * shift, 0);
    pango_cairo_show_layout_line(cr_, line);
    cairo_restore(cr_);
}

void Canvas::text(double x, double y, std::string_view s) { show(x, y, s, 0); }
void Canvas::text_right(double x, double y, std::string_view s) { show(x, y, s, 1); }
void Canvas::text_centred(double x, double y, std::string_view s) { show(x, y, s, 0.5); }

}  // namespace temdix::layout
