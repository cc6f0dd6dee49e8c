// The PDF engine read back with poppler's tools.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "app/core/decimal.hpp"
#include "app/pdf/fonts.hpp"
#include "app/pdf/layout.hpp"
#include "app/pdf/pdfdoc.hpp"
#include "support.hpp"

namespace temdix {
namespace {

using namespace layout;

// Reads the whole file in binary mode, so the failed-build test can compare the old PDF byte for
// byte.
std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Text of one page (all when page is 0) in content-stream order.
std::string page_text(const std::filesystem::path& pdf, int page = 0) {
    // -raw keeps text in content-stream order rather than reading order. -enc UTF-8 keeps Czech
    // letters and the no-break space intact for the string comparisons.
    std::vector<std::string> args{"pdftotext", "-raw", "-enc", "UTF-8"};
    // -f and -l bound the first and last page to the same number, so only that page is extracted.
    // With page 0 the whole document comes back.
    if (page) args.insert(args.end(), {"-f", std::to_string(page), "-l", std::to_string(page)});
    args.insert(args.end(), {pdf.string(), "-"});
    return test::run_program(args);
}

// One word's box as pdftotext -bbox reports it. y0 is the top edge, since the baseline test
// subtracts y0 from a baseline lower on the page. page is 1-based, as counted by words().
struct Word {
    std::string text;
    double x0, y0, x1, y1;
    int page;
};

std::vector<Word> words(const std::filesystem::path& pdf) {
    // The -bbox output is HTML with one word element per extracted word, grouped under page
    // elements.
    const std::string html = test::run_program({"pdftotext", "-bbox", pdf.string(), "-"});
    std::vector<Word> out;
    // Words before the first "<page " marker would get page 0. The header holds none, so real
    // words start at page 1.
    int page = 0;
    // The attributes must appear in exactly this order. The text is captured raw, so any entity in
    // it stays as written.
    const std::regex word(R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
    std::size_t pos = 0;
    // Cuts the HTML at each "<page " marker. Each chunk, from just past one marker to the next, is
    // searched for words of one page. When no marker is left, the remaining tail is still scanned
    // before the loop ends.
    for (std::size_t next; (next = html.find("<page ", pos)) != std::string::npos || pos < html.size();) {
        const std::size_t end = next == std::string::npos ? html.size() : next;
        const std::string chunk = html.substr(pos, end - pos);
        for (std::sregex_iterator it(chunk.begin(), chunk.end(), word), stop; it != stop; ++it) {
            // Coordinates go through the project's own decimal reader rather than a
            // locale-dependent parse.
            const auto at = [&](int i) { return decimal::read((*it)[i].str()).value(); };
            out.push_back({(*it)[5], at(1), at(2), at(3), at(4), page});
        }
        if (next == std::string::npos) break;
        ++page;
        // Skipping the six characters of "<page " keeps the next find from matching the same
        // marker again.
        pos = next + 6;
    }
    return out;
}

// Each test gets a fresh temporary directory holding out.pdf, plus two styles on the Arial family.
class LayoutTest : public ::testing::Test {
protected:
    LayoutTest() {
        const auto [regular, bold] = pdfdoc::_font("arial");
        // 10 pt text on 12 pt leading: every wrapped body line is 12 high, which the height checks
        // below multiply.
        body = std::make_shared<ParagraphStyle>(ParagraphStyle{"body", nullptr, regular, 10, 12, BLACK, Align::left});
        // right names body as its parent and sets only the alignment, leaving the empty fields to
        // come from body.
        auto r = std::make_shared<ParagraphStyle>(ParagraphStyle{"right", body, {}, {}, {}, {}, Align::right});
        right = r;
        pdf = dir.path() / "out.pdf";
    }
    Template page() const {
        Template t;
        // A 50 pt margin on every side. The baseline and right-edge arithmetic in later tests
        // starts from this 50.
        t.left = t.right = t.top = t.bottom = 50;
        return t;
    }
    test::TempDir dir;
    StylePtr body, right;
    std::filesystem::path pdf;
};

TEST_F(LayoutTest, MarkupBecomesTextBoldAndLines) {
    struct Case {
        std::string markup;
        std::string text;  // as pdftotext reads it
        int lines;
    } cases[] = {
        {"a &amp; b &lt;c&gt;", "a & b <c>", 1},
        {"  many\n\t  blanks   here  ", "many blanks here", 1},
        {"one<br/>two", "one\ntwo", 2},
        {"one<br/><br/>three", "one\nthree", 3},  // the empty line keeps its height
        {"<b>tučně</b> a ne", "tučně a ne", 1},
        {"", "", 1},
        // Long enough to be shaped in pieces, bold across their seams.
        {"<b>" + [] { std::string s = "x"; for (int i = 0; i < 49; ++i) s += "<br/>x"; return s; }() + "</b> a konec",
         [] { std::string s = "x"; for (int i = 0; i < 49; ++i) s += "\nx"; return s; }() + " a konec", 50},
    };
    // The same path is rebuilt for each case, so every read sees only that case's output.
    for (const auto& c : cases) {
        auto p = paragraph(c.markup, body);
        // wrap returns the height: for example, "one<br/><br/>three" is three lines, 3 × 12 = 36.
        EXPECT_DOUBLE_EQ(p->wrap(400), c.lines * 12.0) << c.markup;
        build_file(page(), {p}, pdf);
        std::string text = page_text(pdf);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\f')) text.pop_back();
        EXPECT_EQ(text, c.text) << c.markup;
    }
    // Rejected markup: an unknown tag, an unknown entity, a closing tag with no opening, an entity
    // without its semicolon, and an unterminated tag.
    for (const char* bad : {"<i>x</i>", "a &copy; b", "x </b>", "&amp", "<b"})
        EXPECT_THROW(paragraph(bad, body), std::invalid_argument) << bad;
}

TEST_F(LayoutTest, NoBreakSpaceHoldsWordsTogether) {
    // Narrow enough that "1 000 km" must break somewhere: only at the plain blank.
    auto p = paragraph("1&nbsp;000&nbsp;000 km", body);
    // The no-break-space-only text stays on one 12 pt line even at width 1000, so nothing else
    // splits it.
    const double one = paragraph("1&nbsp;000&nbsp;000", body)->wrap(1000);
    EXPECT_DOUBLE_EQ(one, 12.0);
    // At width 60 the only allowed break is the plain blank before "km": two lines, 24.
    EXPECT_DOUBLE_EQ(p->wrap(60), 24.0);
    build_file(page(), {table({72}, {{{p}}})}, pdf);
    std::string text = page_text(pdf);
    // Plain blanks become '_' so that either form poppler uses for the no-break space matches one
    // of the two patterns.
    std::replace(text.begin(), text.end(), ' ', '_');  // whichever blank poppler writes
    EXPECT_TRUE(text.find("1\u00A0000\u00A0000\nkm") != std::string::npos ||
                text.find("1_000_000\nkm") != std::string::npos)
        << text;
}

TEST_F(LayoutTest, AWordWiderThanItsWidthIsSetSmaller) {
    // body: 10 pt on 12; a line of the smallest size (6 pt) is 7.2 high.
    struct Case {
        // Each case gives the accepted height range of the wrapped paragraph at the given width.
        std::string markup;
        double width;
        double min_height, max_height;
    } cases[] = {
        {"Autoservis Novák", 200, 12, 12},             // fits as it is
        {"Autoservis Novák", 40, 7.2 * 2, 12 * 2 - 1},  // each word alone, a little smaller
        {"1&nbsp;000&nbsp;000,00&nbsp;Kč", 50, 12, 12},  // one word: one smaller line, in a line's room
        {std::string(30, 'W'), 40, 7.2 * 4, 7.2 * 30},  // too wide at 6 pt: broken between characters
    };
    for (const auto& c : cases) {
        auto p = paragraph(c.markup, body);
        // Heights may fall anywhere in the range, because the reduced size is chosen by the
        // layout, not fixed here.
        const double h = p->wrap(c.width);
        EXPECT_GE(h, c.min_height - 1e-6) << c.markup << " in " << c.width;
        EXPECT_LE(h, c.max_height + 1e-6) << c.markup << " in " << c.width;
        auto t = table({c.width}, {{{p}}});
        // Zero side padding makes the text width equal to the column width, so the per-word width
        // check compares against c.width directly.
        t->padding(Side::left, {}, 0).padding(Side::right, {}, 0);
        build_file(page(), {t}, pdf);
        std::string joined;
        for (const auto& w : words(pdf)) {
            joined += w.text;
            EXPECT_LE(w.x1 - w.x0, c.width + 0.5) << w.text;
        }
        // Extracted words carry no blanks between them. So the expected text drops both &nbsp; and
        // spaces, e.g. "AutoservisNovák".
        std::string plain = std::regex_replace(c.markup, std::regex("&nbsp;"), "");
        plain.erase(std::remove(plain.begin(), plain.end(), ' '), plain.end());
        // Any U+00A0 poppler keeps inside a word is removed before comparing.
        EXPECT_EQ(std::regex_replace(joined, std::regex("\u00A0"), ""), plain);
    }
}

TEST_F(LayoutTest, TextSetSmallerSharesTheBaselineOfItsRow) {
    // "Celkem" at its size beside an amount too wide for its column at that size.
    for (const VAlign v : {VAlign::top, VAlign::middle, VAlign::bottom}) {
        // At 55 pt the amount is too wide for its column at 10 pt, so it must be set smaller.
        auto t = table({100, 55}, {{{paragraph("Celkem", body)}, {paragraph("1&nbsp;000&nbsp;000,00&nbsp;Kč", right)}}});
        t->valign({}, v).padding(Side::left, {}, 0).padding(Side::right, {}, 0);
        build_file(page(), {t}, pdf);
        // With one row, the label is the first word and the amount the last in the output.
        const auto ws = words(pdf);
        ASSERT_GE(ws.size(), 2u);
        const Word& label = ws.front();
        const Word& amount = ws.back();
        ASSERT_EQ(label.text, "Celkem");
        // A box more than 1 pt shorter than the label's shows that the amount was reduced.
        ASSERT_LT(amount.y1 - amount.y0, label.y1 - label.y0 - 1) << "not set smaller";
        // The label's first baseline: the frame's top (margin 50, padding 6),
        // the cell's padding 3 and the size 10. Poppler's boxes reach a fixed
        // share of their size above the baseline.
        const double baseline = 50 + 6 + 3 + 10;
        // The fraction of the label's box above its known baseline, 69 = 50 + 6 + 3 + 10. It is
        // then applied to the amount's box to estimate the amount's baseline.
        const double above = (baseline - label.y0) / (label.y1 - label.y0);
        // Whatever the vertical alignment, the smaller amount must sit on the label's baseline
        // within 0.3 pt.
        EXPECT_NEAR(amount.y0 + above * (amount.y1 - amount.y0), baseline, 0.3) << static_cast<int>(v);
    }
}

TEST_F(LayoutTest, RightAlignedTextEndsAtThePadding) {
    auto t = table({200}, {{{paragraph("Celkem", right)}}});
    t->padding(Side::right, {}, 7);
    Template tp = page();
    build_file(tp, {t}, pdf);
    const auto ws = words(pdf);
    ASSERT_EQ(ws.size(), 1u);
    // The frame starts at margin 50 plus padding 6 and loses 100 of margins and 12 of padding in
    // width.
    const double frame_left = 50 + 6, frame_width = tp.page_width - 100 - 12;
    // The 200-wide table is centred in the frame, so its right edge lies half of (frame width +
    // 200) from the frame's left.
    const double table_right = frame_left + (frame_width + 200) / 2;
    // Right alignment must end the word at the right edge minus the 7 pt padding.
    EXPECT_NEAR(ws[0].x1, table_right - 7, 0.3);
}

TEST_F(LayoutTest, LongTableRepeatsItsHeaderAndBreaksBetweenRows) {
    std::vector<std::vector<Cell>> rows{{{paragraph("Hlavička", body)}}};
    for (int i = 0; i < 120; ++i)
        rows.push_back({{paragraph("řádek " + std::to_string(i) + "<br/>druhý " + std::to_string(i), body)}});
    auto t = table({300}, std::move(rows));
    // The first row, "Hlavička", is repeated at the top of every page the table reaches.
    t->repeat_rows(1);
    build_file(page(), {t}, pdf);
    // 120 two-line rows must overflow onto at least three pages for the repetition and break
    // checks to mean anything.
    ASSERT_GE(last_page_count(), 3);
    std::set<int> seen;
    for (int p = 1; p <= last_page_count(); ++p) {
        const std::string text = page_text(pdf, p);
        EXPECT_EQ(text.rfind("Hlavička\n", 0), 0u) << "page " << p;
        for (int i = 0; i < 120; ++i) {
            const bool first = text.find("řádek " + std::to_string(i) + "\n") != std::string::npos;
            const bool second = text.find("druhý " + std::to_string(i) + "\n") != std::string::npos;
            // Both lines of a row are found on the same page, or neither is, so no row is split
            // across a break.
            EXPECT_EQ(first, second) << "row " << i << " torn on page " << p;
            if (first) seen.insert(i);
        }
    }
    EXPECT_EQ(seen.size(), 120u);
}

TEST_F(LayoutTest, OneCellTallerThanAPageLosesNoLine) {
    std::string markup;
    for (int i = 0; i < 200; ++i) markup += "line" + std::to_string(i) + "<br/>";
    // The second paragraph alone, 200 lines of 12 pt, is taller than a page, so the cell itself
    // has to split.
    auto t = table({300}, {{{paragraph("Hlava", body), paragraph(markup, body)}}});
    // Border and fill are set so the split cell is also drawn in its parts.
    t->box({}, 1, BLACK).fill({}, WHITE);
    build_file(page(), {paragraph("před", body), t}, pdf);
    EXPECT_GE(last_page_count(), 3);
    const std::string text = page_text(pdf);
    for (int i = 0; i < 200; ++i)
        EXPECT_NE(text.find("line" + std::to_string(i) + "\n"), std::string::npos) << i;
}

TEST_F(LayoutTest, KeepTogetherMovesWholeAndCallbackPrecedesEveryPage) {
    Template t = page();
    std::vector<int> pages;
    t.on_page = [&](Canvas& c, int n) {
        pages.push_back(n);
        c.font("T-arial", 8);
        c.text(40, 20, "Hlava" + std::to_string(n));
    };
    // The spacer leaves 30 pt of the frame. The kept group is 12 + 40 + 12 = 64 pt, so it cannot
    // fit and moves whole to page 2.
    std::vector<ElementPtr> story{spacer(t.page_height - 100 - 12 - 30)};
    story.push_back(keep_together({paragraph("Předal", body), spacer(40), paragraph("Převzal", body)}));
    build_file(t, story, pdf);
    EXPECT_EQ(pages, (std::vector<int>{1, 2}));
    EXPECT_EQ(page_text(pdf, 1).find("Předal"), std::string::npos);
    EXPECT_EQ(page_text(pdf, 2).rfind("Hlava2\nPředal\nPřevzal", 0), 0u) << page_text(pdf, 2);
}

TEST_F(LayoutTest, OnlyUsedFacesAreEmbeddedAndFontsAreReadOnce) {
    const auto before = fonts::files_read();
    const bool before_calibri = fonts::registered("T-calibri");
    build_file(page(), {paragraph("obyčejně", body)}, pdf);
    std::string list = test::run_program({"pdffonts", pdf.string()});
    EXPECT_NE(list.find("LiberationSans"), std::string::npos) << list;
    // Regular text alone must not embed the bold face.
    EXPECT_EQ(list.find("Bold"), std::string::npos) << list;
    build_file(page(), {paragraph("<b>tučně</b>", body)}, pdf);
    list = test::run_program({"pdffonts", pdf.string()});
    EXPECT_NE(list.find("LiberationSans-Bold"), std::string::npos) << list;
    // One face, whatever number of subsets the output makes of it.
    std::set<std::string> faces;
    // Embedded subsets are listed as six capitals, '+', then the face name. The set collapses
    // repeated subsets of one face.
    const std::regex face(R"re(\n[A-Z]{6}\+(\S+))re");
    for (std::sregex_iterator it(list.begin(), list.end(), face), stop; it != stop; ++it) faces.insert((*it)[1]);
    EXPECT_EQ(faces, std::set<std::string>{"LiberationSans-Bold"}) << list;
    // Carlito has no no-break space; the blank must not pull in another face.
    auto carlito = std::make_shared<ParagraphStyle>(*body);
    carlito->face = pdfdoc::_font("calibri").first;
    build_file(page(), {paragraph("1&nbsp;000&nbsp;Kč", carlito)}, pdf);
    list = test::run_program({"pdffonts", pdf.string()});
    faces.clear();
    for (std::sregex_iterator it(list.begin(), list.end(), face), stop; it != stop; ++it) faces.insert((*it)[1]);
    EXPECT_EQ(faces, std::set<std::string>{"Carlito"}) << list;
    // Two more files are read only if the Calibri family was not yet registered (regular and
    // bold), so each family is loaded once.
    EXPECT_EQ(fonts::files_read(), before + (before_calibri ? 0 : 2));
    // An unknown family name falls back to the Arial pair.
    EXPECT_EQ(pdfdoc::_font("comic"), (std::pair<std::string, std::string>{"T-arial", "T-arial-Bold"}));
    // A missing font file throws fonts::Error naming that file, and the family stays unregistered.
    try {
        fonts::add_family("T-none", dir.path() / "none.ttf", "T-none-Bold", dir.path() / "none-bold.ttf");
        ADD_FAILURE();
    } catch (const fonts::Error& e) {
        EXPECT_EQ(std::string(e.what()), "Chybí soubor písma " + (dir.path() / "none.ttf").string() + ".");
    }
    EXPECT_FALSE(fonts::registered("T-none"));
}

TEST_F(LayoutTest, FailedBuildLeavesTheOldFileAsItWas) {
    build_file(page(), {paragraph("starý", body)}, pdf);
    const std::string old = read(pdf);
    Template t = page();
    // The callback throws during the build, after the old file already exists at the same path.
    t.on_page = [](Canvas&, int) { throw std::runtime_error("boom"); };
    EXPECT_THROW(build_file(t, {paragraph("nový", body)}, pdf), std::runtime_error);
    EXPECT_EQ(read(pdf), old);
    // A path in a missing directory fails with WriteError.
    EXPECT_THROW(build_file(page(), {paragraph("nový", body)}, dir.path() / "no" / "such.pdf"), WriteError);
    // Only out.pdf remains in the directory, so neither failed build leaves another file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(PdfdocLook, FullStyleCompletesAndRefuses) {
    // Null, false, zeros, the empty string and empty containers each yield the full default style.
    const Json empties[] = {nullptr, false, 0, 0.0, "", Json::array(), Json::object()};
    for (const auto& e : empties) EXPECT_EQ(pdfdoc::full_style(e), pdfdoc::DEFAULT_STYLE) << e;
    // Unknown keys, in show and at the top level, are kept after the known ones, and an explicit
    // null stays null.
    Json st = pdfdoc::full_style(Json{{"show", {{"qr", false}, {"extra", 1}}}, {"mine", "x"}, {"ink", nullptr}});
    EXPECT_EQ(st["show"]["qr"], false);
    EXPECT_EQ(st["show"]["vehicle"], true);
    EXPECT_EQ(st["show"].back(), 1);
    EXPECT_EQ(st.back(), "x");
    EXPECT_TRUE(st["ink"].is_null());
    // A null show takes the default show whole.
    EXPECT_EQ(pdfdoc::full_style(Json{{"show", nullptr}})["show"], pdfdoc::DEFAULT_STYLE["show"]);
    // Changing the returned style leaves DEFAULT_STYLE as it was.
    st["show"]["note"] = false;
    EXPECT_EQ(pdfdoc::DEFAULT_STYLE["show"]["note"], true);
    // A style that is not an object, or a show that is not one, fails with the same message.
    for (const Json& bad : {Json(true), Json(3), Json("zakladni"), Json::array({1}), Json{{"show", "x"}}}) {
        try {
            pdfdoc::full_style(bad);
            ADD_FAILURE() << bad;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "Vzhled dokladu musí být objekt.");
        }
    }
}

TEST(PdfdocLook, TemplatesSizesAndColours) {
    struct Case {
        std::string tpl;
        bool framed;
        double line_w, title_size;
        Color title, number, cell_head;
        std::string cream;
    };
    const Color ink = *Color::parse("#1B1E4A"), band = *Color::parse("#EEE8DC");
    const Case cases[] = {
        {"zakladni", true, 0.9, 20, WHITE, band, WHITE, "#EEE8DC"},
        {"moderni", false, 0.6, 20, WHITE, band, ink, "#F1F3F6"},
        {"dilenska", true, 1.6, 26, ink, ink, WHITE, "#F1F3F6"},
        {"usporna", true, 0.6, 20, ink, ink, ink, "#F1F3F6"},
        {"Zakladni", false, 0.6, 20, ink, ink, ink, "#F1F3F6"},
    };
    for (const auto& c : cases) {
        // Each template name is looked up exactly. "Zakladni" does not match "zakladni" and gets
        // the unframed row.
        pdfdoc::Look look(pdfdoc::full_style(Json{{"template", c.tpl}}));
        EXPECT_EQ(look.framed(), c.framed) << c.tpl;
        EXPECT_EQ(look.line_w, c.line_w) << c.tpl;
        EXPECT_EQ(look.title->font_size(), c.title_size) << c.tpl;
        EXPECT_EQ(look.title->line_leading(), c.title_size + 4) << c.tpl;
        EXPECT_EQ(look.title->text_color(), c.title) << c.tpl;
        EXPECT_EQ(look.number->text_color(), c.number) << c.tpl;
        EXPECT_EQ(look.cell_head->text_color(), c.cell_head) << c.tpl;
        EXPECT_EQ(look.cell_head_right->alignment(), Align::right) << c.tpl;
        EXPECT_EQ(look.cream, *Color::parse(c.cream)) << c.tpl;
    }
    // The title and number keep 20 and 11 under "larger", while the body, small and total styles
    // grow.
    pdfdoc::Look larger(pdfdoc::full_style(Json{{"size", "larger"}, {"head_font", "georgia"}}));
    EXPECT_NEAR(larger.body->font_size(), 10.64, 1e-9);
    EXPECT_NEAR(larger.small->line_leading(), 11.76, 1e-9);
    EXPECT_NEAR(larger.total->line_leading(), 19.04, 1e-9);
    EXPECT_EQ(larger.title->font_size(), 20);
    EXPECT_EQ(larger.number->font_size(), 11);
    // head_font sets the total's face to the bold Georgia family; small stays on Arial.
    EXPECT_EQ(larger.total->font(), "T-georgia-Bold");
    EXPECT_EQ(larger.small->font(), "T-arial");
}

// The colour is checked before any font is loaded: no file read, and "tahoma" never registered.
TEST(PdfdocLook, BadColourFailsBeforeAnyFont) {
    const auto before = fonts::files_read();
    try {
        pdfdoc::Look look(pdfdoc::full_style(Json{{"accent", "navy"}, {"body_font", "tahoma"}}));
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Barva „navy“ ve vzhledu dokladu není platná.");
    }
    EXPECT_EQ(fonts::files_read(), before);
    EXPECT_FALSE(fonts::registered("T-tahoma"));
}

}  // namespace
}  // namespace temdix
