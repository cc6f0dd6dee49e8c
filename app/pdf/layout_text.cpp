// Paragraphs: the inline markup, line breaking by pango, and single lines of
// text on the page canvas.

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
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
    std::vector<LayoutPtr> layouts;
    std::vector<PangoLayoutLine*> lines;  // of the layouts, in order
    std::vector<double> x;  // each line's left edge, alignment included
    double width = -1;
    double size = 0, leading = 0;  // the style's, or smaller where a word needed it
    double baseline = 0;           // of the first line, below the top
    double extra = 0;              // height beyond the lines' leading
};

// Text is set no smaller than this to make its widest word fit its width.
constexpr double SMALLEST_SIZE = 6;

// The text shaped at one size, unwrapped: each character's advance and
// pango's break opportunities, both from one pass over the text. Lines are
// found by adding advances: pango's own wrapping takes time that grows with
// the square of a word's length (a pasted blob of 100,000 letters without a
// blank took over a minute).
struct Measure {
    std::vector<std::int64_t> advance;  // per character, pango units
    std::vector<PangoLogAttr> attrs;    // per character and one past the end
};

// Pango spends time in proportion to the whole text on each of its
// paragraphs, so a text of many lines is shaped as pieces of a few lines
// each: the markup cut after every LINES-th line feed, which stays at the end
// of its piece when keep is set and is dropped otherwise.
constexpr int LINES = 32;

std::vector<Markup> pieces(const Markup& m, bool keep) {
    std::vector<Markup> out;
    std::size_t k = 0;  // the first bold range not wholly in earlier pieces
    auto piece = [&](std::size_t from, std::size_t to, std::size_t next) {
        Markup p;
        p.text = m.text.substr(from, to - from);
        for (std::size_t j = k; j < m.bold.size() && static_cast<std::size_t>(m.bold[j].first) < to; ++j) {
            const auto a = std::max<std::size_t>(static_cast<std::size_t>(m.bold[j].first), from);
            const auto b = std::min<std::size_t>(static_cast<std::size_t>(m.bold[j].second), to);
            if (a < b) p.bold.emplace_back(static_cast<int>(a - from), static_cast<int>(b - from));
        }
        while (k < m.bold.size() && static_cast<std::size_t>(m.bold[k].second) <= next) ++k;
        out.push_back(std::move(p));
    };
    std::size_t from = 0;
    int feeds = 0;
    for (std::size_t i = 0; i < m.text.size(); ++i) {
        if (m.text[i] != '\n' || ++feeds % LINES != 0) continue;
        piece(from, keep ? i + 1 : i, i + 1);
        from = i + 1;
    }
    piece(from, m.text.size(), m.text.size());
    return out;
}

// Where soft line breaks go: character indices a new line starts at. The
// widest line's visible width comes back in widest.
std::vector<int> breaks(const Measure& m, std::int64_t limit, bool by_char, std::int64_t& widest) {
    const int n = static_cast<int>(m.advance.size());
    const PangoLogAttr* a = m.attrs.data();
    std::vector<int> out;
    widest = 0;
    for (int s = 0; s < n;) {
        std::int64_t w = 0, vis = 0;  // of [s, i); vis without trailing blanks
        int fit = -1;                 // the last break opportunity that fits
        std::int64_t fit_vis = 0;
        int end = n;
        std::int64_t end_vis = 0;
        bool soft = false;
        for (int i = s;; ++i) {
            if (i == n) {
                end_vis = vis;
                break;
            }
            if (i > s && a[i].is_mandatory_break) {
                end = i;
                end_vis = vis;
                break;
            }
            if (i > s && a[i].is_line_break) {
                if (vis <= limit) {
                    fit = i;
                    fit_vis = vis;
                } else {  // a word wider than the line, alone on it
                    end = i;
                    end_vis = vis;
                    soft = true;
                    break;
                }
            }
            w += m.advance[static_cast<std::size_t>(i)];
            if (!a[i].is_white) vis = w;
            if (vis <= limit) continue;
            if (fit >= 0) {
                end = fit;
                end_vis = fit_vis;
                soft = true;
                break;
            }
            if (by_char) {
                // The word is cut before this character, at a grapheme
                // boundary; a line holds at least one grapheme.
                int j = i;
                while (j > s && !a[j].is_char_break) --j;
                if (j == s)
                    for (j = i + 1; j < n && !a[j].is_char_break;) ++j;
                end = j;
                end_vis = limit;
                soft = j < n;
                break;
            }
        }
        widest = std::max(widest, end_vis);
        if (soft) out.push_back(end);
        s = end;
    }
    return out;
}

class Paragraph : public Element {
public:
    Paragraph(Markup m, StylePtr style) : markup_(std::move(m)), style_(std::move(style)) {}
    Paragraph(const Paragraph& whole, int first, int count)
        : markup_(), style_(whole.style_), laid_(whole.laid_), first_(first), count_(count) {}

    double wrap(double width) override {
        if (!laid_ || (!piece() && std::abs(laid_->width - width) > 1e-9)) lay_out(width);
        return count() * laid_->leading + laid_->extra;
    }

    std::optional<std::pair<ElementPtr, ElementPtr>> split(double width, double height,
                                                           bool forced) override {
        wrap(width);
        int fit = static_cast<int>(std::floor((height - laid_->extra + 1e-6) / laid_->leading));
        if (fit <= 0 && forced) fit = 1;
        if (fit <= 0 || fit >= count()) return std::nullopt;
        return std::pair<ElementPtr, ElementPtr>{std::make_shared<Paragraph>(*this, first_, fit),
                                                 std::make_shared<Paragraph>(*this, first_ + fit, count() - fit)};
    }

    void draw(cairo_t* cr, double x, double top, double width) override {
        wrap(width);
        const Color c = style_->text_color();
        cairo_set_source_rgb(cr, c.r, c.g, c.b);
        for (int i = 0; i < count(); ++i) {
            cairo_move_to(cr, x + laid_->x[first_ + i], top + laid_->baseline + i * laid_->leading);
            pango_cairo_show_layout_line(cr, laid_->lines[first_ + i]);
        }
    }

private:
    bool piece() const { return count_ >= 0; }
    int count() const { return piece() ? count_ : static_cast<int>(laid_->lines.size()); }

    // The text shaped at size in one unbroken line between its line breaks.
    LayoutPtr shaped(const Markup& m, double size) const {
        LayoutPtr layout = make_layout(style_->font(), size);
        PangoLayout* l = layout.get();
        pango_layout_set_text(l, m.text.data(), static_cast<int>(m.text.size()));
        PangoAttrList* attrs = pango_attr_list_new();
        // A line broken inside a word gets no hyphen: amounts, numbers and
        // codes must read exactly as they are.
        pango_attr_list_insert(attrs, pango_attr_insert_hyphens_new(FALSE));
        for (auto [from, to] : m.bold) {
            PangoAttribute* a = pango_attr_weight_new(PANGO_WEIGHT_BOLD);
            a->start_index = static_cast<guint>(from);
            a->end_index = static_cast<guint>(to);
            pango_attr_list_insert(attrs, a);
        }
        pango_layout_set_attributes(l, attrs);
        pango_attr_list_unref(attrs);
        return layout;
    }

    Measure measure(double size) const {
        Measure m;
        std::vector<int> widths;
        for (const Markup& piece : pieces(markup_, true)) {
            const std::string& text = piece.text;
            LayoutPtr layout = shaped(piece, size);
            int n = 0;
            const PangoLogAttr* attrs = pango_layout_get_log_attrs_readonly(layout.get(), &n);
            if (!m.attrs.empty()) {
                // The piece before ended in a line feed: a line must end here.
                m.attrs.pop_back();
                PangoLogAttr first = attrs[0];
                first.is_mandatory_break = first.is_line_break = first.is_char_break = TRUE;
                m.attrs.push_back(first);
                m.attrs.insert(m.attrs.end(), attrs + 1, attrs + n);
            } else {
                m.attrs.assign(attrs, attrs + n);
            }
            std::vector<int> start;  // each character's first byte
            for (std::size_t i = 0; i < text.size(); ++i)
                if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) start.push_back(static_cast<int>(i));
            const std::size_t base = m.advance.size();
            m.advance.resize(base + start.size(), 0);
            for (GSList* it = pango_layout_get_lines_readonly(layout.get()); it; it = it->next) {
                for (GSList* r = static_cast<PangoLayoutLine*>(it->data)->runs; r; r = r->next) {
                    auto* run = static_cast<PangoGlyphItem*>(r->data);
                    const auto first =
                        static_cast<std::size_t>(std::lower_bound(start.begin(), start.end(), run->item->offset) - start.begin());
                    widths.assign(static_cast<std::size_t>(run->item->num_chars), 0);
                    pango_glyph_item_get_logical_widths(run, text.data(), widths.data());
                    for (std::size_t k = 0; k < widths.size() && first + k < start.size(); ++k)
                        m.advance[base + first + k] = widths[k];
                }
            }
        }
        return m;
    }

    // The text with a line feed where each soft break falls: a blank at the
    // break becomes it, elsewhere (inside a word) one is put in; the bold
    // ranges move with their characters.
    Markup broken(const std::vector<int>& at) const {
        const std::string& text = markup_.text;
        Markup out;
        std::vector<int> put;  // byte offsets of the old text a line feed went before
        std::size_t next = 0;
        int ch = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool starts = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
            if (starts && next < at.size() && at[next] == ch) {
                ++next;
                if (!out.text.empty() && out.text.back() == ' ') {
                    out.text.back() = '\n';
                } else {
                    out.text += '\n';
                    put.push_back(static_cast<int>(i));
                }
            }
            if (starts) ++ch;
            out.text += text[i];
        }
        auto moved = [&](int byte, bool end) {
            const auto shift = end ? std::lower_bound(put.begin(), put.end(), byte) - put.begin()
                                   : std::upper_bound(put.begin(), put.end(), byte) - put.begin();
            return byte + static_cast<int>(shift);
        };
        for (auto [from, to] : markup_.bold) out.bold.emplace_back(moved(from, false), moved(to, true));
        return out;
    }

    void lay_out(double width) {
        auto laid = std::make_shared<Laid>();
        // Lines break between words only. A word wider than the width sets the
        // whole paragraph smaller until it fits; one that does not fit even at
        // the smallest size is the only thing broken between characters.
        const double own = style_->font_size();
        const double smallest = std::min(own, SMALLEST_SIZE);
        const auto limit = static_cast<std::int64_t>(std::floor((width + 0.01) * PANGO_SCALE));
        double size = own;
        Measure m = measure(size);
        std::int64_t widest = 0;
        std::vector<int> at = breaks(m, limit, false, widest);
        for (int tries = 0; tries < 8 && widest > limit; ++tries) {
            if (size <= smallest) {
                at = breaks(m, limit, true, widest);
                break;
            }
            size = std::max(smallest, size * width * PANGO_SCALE / static_cast<double>(widest) * 0.995);
            m = measure(size);
            at = breaks(m, limit, false, widest);
        }
        laid->size = size;
        laid->leading = own > 0 ? style_->line_leading() * size / own : style_->line_leading();
        // Text set smaller keeps the line's place: its first baseline where
        // the style's own would be, and a one-line paragraph as tall as one
        // line of the style, so it shares the baseline of its neighbours in
        // a row whichever way the row aligns them.
        laid->baseline = std::max(own, size);
        laid->extra = size < own ? style_->line_leading() - laid->leading : 0;
        const Align align = style_->alignment();
        for (const Markup& piece : pieces(at.empty() ? markup_ : broken(at), false)) {
            laid->layouts.push_back(shaped(piece, size));
            for (GSList* it = pango_layout_get_lines_readonly(laid->layouts.back().get()); it; it = it->next) {
                auto* line = static_cast<PangoLayoutLine*>(it->data);
                PangoRectangle logical;
                pango_layout_line_get_extents(line, nullptr, &logical);
                const double w = static_cast<double>(logical.width) / PANGO_SCALE;
                laid->lines.push_back(line);
                laid->x.push_back(align == Align::left ? 0 : align == Align::right ? width - w : (width - w) / 2);
            }
        }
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

std::string one_line(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;  // one break, one blank
        out += s[i] == '\r' || s[i] == '\n' ? ' ' : s[i];
    }
    return printable(out);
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
    const std::string s = one_line(text);
    LayoutPtr layout = make_layout(face_, size_);
    pango_layout_set_text(layout.get(), s.data(), static_cast<int>(s.size()));
    PangoRectangle logical;
    pango_layout_line_get_extents(pango_layout_get_line_readonly(layout.get(), 0), nullptr, &logical);
    return static_cast<double>(logical.width) / PANGO_SCALE;
}

void Canvas::show(double x, double y, std::string_view text, double shift) {
    const std::string s = one_line(text);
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
