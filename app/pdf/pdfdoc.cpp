// A whole document: the story of blocks from the title band to the footer
// notes, and what every page carries (frame, page number, footer, STORNO).

#include "app/pdf/pdfdoc.hpp"

#include "app/core/errors.hpp"
#include "app/core/text.hpp"
#include "app/core/values.hpp"

namespace temdix::pdfdoc {

namespace {

// A record that is not an object, or that lacks the key, gives an empty string; otherwise the
// value goes through value::text_unless_null.
std::string text_field(const Json& record, std::string_view key) {
    if (!record.is_object()) return {};
    const auto it = record.find(key);
    return it == record.end() ? std::string() : value::text_unless_null(*it);
}

// The footer as it fits before limit: cut at a character, ending "…".
std::string fitted(layout::Canvas& canvas, const std::string& text, double room) {
    // Text that already fits comes back whole, without the ellipsis.
    if (canvas.text_width(text) <= room) return text;
    const std::size_t n = text::length(text);
    std::size_t lo = 0, hi = n;  // lo characters (and "…") always fit
    while (lo < hi) {
        // Binary search for the largest character count whose cut plus "…" fits. Rounding mid up
        // always moves the bounds: with lo=3 and hi=4, mid is 4, and the step ends with either
        // lo=4 or hi=3.
        const std::size_t mid = (lo + hi + 1) / 2;
        if (canvas.text_width(text::cut(text, mid) + "…") <= room) lo = mid;
        else hi = mid - 1;
    }
    // When not even one character with "…" fits, the footer is dropped rather than printed as a
    // bare ellipsis.
    return lo == 0 ? std::string() : text::cut(text, lo) + "…";
}

}  // namespace

std::filesystem::path render(const Json& document, const std::filesystem::path& target, const Json& style,
                             files::Readers readers) {
    // The lock is held until return, so it covers build_file and the page callbacks too.
    auto lock = layout::render_lock();
    const Json st = full_style(style);
    const Look look(st);
    const Json& snapshot = document.at("snapshot");
    const bool vat_payer = value::truthy(snapshot.at("vat_payer"));
    const std::string kind = document.at("doc_type").get<std::string>();
    const auto kind_title = label(TITLES, kind);
    // An unknown doc_type is refused before any layout work starts.
    if (!kind_title) throw ValueError("Neznámý druh dokladu „" + kind + "“.");
    const bool invoice = kind == "invoice";
    const std::string title(invoice && vat_payer ? TAX_INVOICE_TITLE : *kind_title);
    const Json& supplier = snapshot.at("supplier");

    layout::Template t;
    t.left = t.right = 18 * MM - FRAME_PADDING;
    t.top = t.bottom = 16 * MM;
    t.frame_padding = FRAME_PADDING;
    t.title = title + " " + text_field(document, "number");
    t.author = text_field(supplier, "company_name");
    const double width = t.page_width - t.left - t.right - 2 * FRAME_PADDING;

    // Only cream-filled looks get the 3 mm spacer between blocks; outlined boxes sit directly one
    // after another.
    auto gap = [&](std::vector<layout::ElementPtr>& story) {
        if (!look.framed()) story.push_back(layout::spacer(3 * MM));
    };
    // The taxable-supply date is added only on a VAT payer's invoice. The dates are joined by four
    // non-breaking spaces.
    std::vector<std::string> dates{"Datum vystavení: <b>" + _czech_date(document.at("issue_date")) + "</b>"};
    if (invoice && vat_payer)
        dates.push_back("Datum zdanitelného plnění: <b>" + _czech_date(document.at("tax_date")) + "</b>");
    std::string dates_line;
    for (const auto& d : dates) dates_line += (dates_line.empty() ? "" : "&nbsp;&nbsp;&nbsp;&nbsp;") + d;
    layout::Cell details{layout::paragraph(dates_line, look.body)};
    const auto vehicle = _vehicle_line(document, look);
    const auto billing = _billing_line(document, look);
    // Either line may be nullptr when it is hidden. Each line that is shown gets a 1.5 mm spacer
    // before it.
    for (const auto& line : {vehicle, billing})
        if (line) details.insert(details.end(), {layout::spacer(1.5 * MM), line});

    std::vector<layout::ElementPtr> story = _head(document, title, width, look);
    gap(story);
    story.push_back(_parties(snapshot, width, look));
    gap(story);
    story.push_back(_box(std::move(details), width, look));
    gap(story);
    story.push_back(_payment_block(document, width, look));
    story.push_back(layout::spacer(5 * MM));
    story.push_back(_items_table(document, vat_payer, width, look));
    story.push_back(layout::spacer(4 * MM));
    story.push_back(_totals_block(document, vat_payer, look));
    story.push_back(layout::spacer(6 * MM));
    const auto& show = st.at("show");
    // The note is shown only when it is non-empty and show.note is truthy.
    if (const std::string note = text_field(document, "note"); !note.empty() && value::truthy(show.at("note"))) {
        std::string markup;
        // The note is escaped first and only then are its newlines turned into <br/>, so the
        // inserted break tags stay markup.
        for (char c : _escape(note)) markup += c == '\n' ? std::string("<br/>") : std::string(1, c);
        story.push_back(layout::paragraph(markup, look.body));
        story.push_back(layout::spacer(5 * MM));
    }
    // Signatures appear only on delivery notes, wrapped in keep_together.
    if (kind == "delivery" && value::truthy(show.at("signatures")))
        story.push_back(layout::keep_together({_signatures(width, look)}));
    std::vector<std::string> notes;
    // The non-payer sentence and the supplier's registry note share one small paragraph, joined by
    // a space.
    if (!vat_payer && value::truthy(show.at("vat_note"))) notes.push_back("Nejsem plátce DPH.");
    if (const std::string reg = text_field(supplier, "registry_note"); !reg.empty()) notes.push_back(_escape(reg));
    if (!notes.empty()) {
        story.push_back(layout::spacer(6 * MM));
        std::string joined;
        for (const auto& n : notes) joined += (joined.empty() ? "" : " ") + n;
        story.push_back(layout::paragraph(joined, look.small));
    }

    // One line at the foot of the page: a line break in the text is a blank.
    const std::string foot_text = value::truthy(st.at("footer_on"))
                                      ? text::cut(layout::one_line(text::trim(text_field(st, "footer_text"))), 150)
                                      : std::string();
    const bool cancelled = value::truthy(document.at("cancelled"));
    const bool frame = value::truthy(show.at("page_frame"));
    const bool page_number = value::truthy(show.at("page_number"));
    const double page_w = t.page_width, page_h = t.page_height;
    // The callback captures locals by reference, which holds only because build_file runs before
    // render returns.
    t.on_page = [&](layout::Canvas& c, int page) {
        c.save();
        if (frame) {
            c.stroke_color(look.ink);
            // The dilenska look draws a heavier frame line.
            c.line_width(look.tpl == "dilenska" ? 1.6 : 1.2);
            // The frame is inset by PAGE_FRAME_MARGIN on every side. One edge is moved 2 mm
            // further in.
            c.stroke_rect(PAGE_FRAME_MARGIN, PAGE_FRAME_MARGIN + 2 * MM, page_w - 2 * PAGE_FRAME_MARGIN,
                          page_h - 2 * PAGE_FRAME_MARGIN - 2 * MM);
        }
        c.font(look.small->font(), 8);
        c.fill_color(STEEL);
        double footer_end = page_w - PAGE_FRAME_MARGIN;
        if (page_number) {
            const std::string strana = "Strana " + std::to_string(page);
            c.text_right(page_w - PAGE_FRAME_MARGIN, 8 * MM, strana);
            // The footer's right limit shrinks by the page label's width plus a 3 mm gap.
            footer_end -= c.text_width(strana) + 3 * MM;
        }
        // A long footer would run over the page number (or off the paper).
        if (!foot_text.empty())
            c.text(PAGE_FRAME_MARGIN, 8 * MM, fitted(c, foot_text, footer_end - PAGE_FRAME_MARGIN));
        // STORNO is drawn last, over the page content, at 18% opacity and rotated 45° about the
        // page centre.
        if (cancelled) {
            c.font(look.total->font(), 90);
            c.fill_color({0.7, 0.14, 0.09}, 0.18);
            c.translate(page_w / 2, page_h / 2);
            c.rotate(45);
            c.text_centred(0, 0, "STORNO");
        }
        // restore undoes the translate and rotate, so the next page starts from the saved state.
        c.restore();
    };
    layout::build_file(t, std::move(story), target, readers);
    return target;
}

}  // namespace temdix::pdfdoc
