// Whole documents rendered and read back with poppler's tools.

#include <cairo.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include <regex>

#include "app/core/decimal.hpp"
#include "app/pdf/layout.hpp"
#include "app/pdf/pdfdoc.hpp"
#include "app/pdf/qr.hpp"
#include <fstream>
#include "support.hpp"

namespace temdix {
namespace {

// Page 0 means the whole document. Raw mode keeps text in the order it was drawn, so adjacent
// cells come out on one line.
std::string text_of(const std::filesystem::path& pdf, int page = 0, bool raw = true) {
    std::vector<std::string> args{"pdftotext", "-enc", "UTF-8"};
    if (raw) args.push_back("-raw");
    if (page) args.insert(args.end(), {"-f", std::to_string(page), "-l", std::to_string(page)});
    args.insert(args.end(), {pdf.string(), "-"});
    // run_program returns the tool's standard output, because the output file is "-".
    std::string t = test::run_program(args);
    // One blank for every kind of blank poppler writes.
    return std::regex_replace(t, std::regex("\u00A0"), " ");
}

// Glyphs a PDF draws beyond its characters (a hyphen the layout added at a
// broken line): the text spans whose drawing holds more than their text.
int glyphs_without_text(const std::filesystem::path& pdf) {
    // Reads the whole PDF as bytes, so the binary streams can be searched as text.
    std::ifstream in(pdf, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    // The page's drawing lies in deflated streams; a character drawn with
    // more glyphs than its own is wrapped in a marked span naming its text.
    int found = 0;
    // Each match of "stream" starts a candidate. Advancing past "endstream" at the end of the loop
    // keeps the "stream" inside that word from being taken as a new start.
    for (std::size_t at = 0; (at = bytes.find("stream", at)) != std::string::npos;) {
        std::size_t from = at + 6;
        // PDF allows CRLF or LF after the keyword. Anything else means the match was inside other
        // text, so the search moves on without inflating.
        if (bytes.compare(from, 1, "\r") == 0) ++from;
        if (bytes.compare(from, 1, "\n") != 0) { at = from; continue; }
        ++from;
        // Without a closing endstream the rest of the file cannot be a whole stream, so the scan
        // stops.
        const std::size_t end = bytes.find("endstream", from);
        if (end == std::string::npos) break;
        // The output buffer is 64 KiB and is reused, so each inflate call appends at most that
        // much to content.
        std::string out(1 << 16, '\0');
        z_stream z{};
        if (inflateInit(&z) == Z_OK) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + from));
            z.avail_in = static_cast<uInt>(end - from);
            std::string content;
            int rc = Z_OK;
            // The loop runs while inflate returns Z_OK. Z_STREAM_END or an error ends it, so a
            // stream that is not zlib data contributes at most what was inflated before the error.
            while (rc == Z_OK) {
                z.next_out = reinterpret_cast<Bytef*>(out.data());
                z.avail_out = static_cast<uInt>(out.size());
                rc = inflate(&z, Z_NO_FLUSH);
                content.append(out.data(), out.size() - z.avail_out);
            }
            inflateEnd(&z);
            // A span runs from /ActualText to the next EMC, or to the end of the content when
            // there is none. It counts when a text-showing operator (Tj or TJ) lies inside.
            for (std::size_t span = 0; (span = content.find("/ActualText", span)) != std::string::npos;) {
                const std::size_t close = std::min(content.find("EMC", span), content.size());
                const std::string inside = content.substr(span, close - span);
                if (inside.find("Tj") != std::string::npos || inside.find("TJ") != std::string::npos) ++found;
                span = close;
            }
        }
        at = end + 9;
    }
    return found;
}

int pages(const std::filesystem::path& pdf) {
    const std::string info = test::run_program({"pdfinfo", pdf.string()});
    std::smatch m;
    // This assumes pdfinfo prints a Pages line. Without one, m[1] is empty and stoi throws.
    std::regex_search(info, m, std::regex(R"(Pages:\s+(\d+))"));
    return std::stoi(m[1]);
}

// Every line is 1.5 × 10000 = 15000 hundredths, so three lines total 45000. VAT is 45000 × 21 /
// 100 = 9450, which the tests read as 94,50 Kč. The <, > and & in texts check that markup
// characters print as typed. Only EUR gets a rate.
Json document(const std::string& kind, bool payer, const std::string& currency, int lines = 3) {
    Json items = Json::array(), recap = Json::array();
    std::int64_t total = 0;
    for (int i = 0; i < lines; ++i) {
        items.push_back({{"description", "Práce <" + std::to_string(i) + "> & díl"},
                         {"quantity", 1.5},
                         {"unit", "h"},
                         {"unit_price", 10000},
                         {"vat_rate", payer ? 21 : 0}});
        total += 15000;
    }
    const std::int64_t vat = payer ? total * 21 / 100 : 0;
    recap.push_back({{"rate", payer ? 21 : 0}, {"base", total}, {"vat", vat}});
    return Json{{"doc_type", kind},
                {"number", "F 2026/0148"},
                {"snapshot",
                 {{"supplier",
                   {{"company_name", "Autoservis Novák"},
                    {"street", "Dlouhá 5"},
                    {"ico", "12345678"},
                    {"registry_note", "Zapsán v ŽR."},
                    {"bank_account", "12-345/0100"}}},
                  {"customer", {{"name", "Jan Dvořák"}, {"city", "Brno"}}},
                  {"vehicle", {{"make", "Škoda"}, {"model", "Octavia"}, {"plate", "1B2 3456"}}},
                  {"vat_payer", payer}}},
                {"issue_date", "2026-03-02"},
                {"tax_date", "2026-03-02"},
                {"due_date", "2026-03-16"},
                {"paid_date", nullptr},
                {"payment_method", "prevod"},
                {"currency", currency},
                {"rate", currency == "EUR" ? "24.325" : ""},
                {"billing_text", "Opravu vozu"},
                {"mileage", 214800},
                {"note", "Díky & <nashledanou>\nDruhý řádek"},
                {"cancelled", false},
                {"logo_path", ""},
                {"billing_label", "Fakturujeme Vám"},
                {"items", items},
                {"totals", {{"recap", recap}, {"net", total}, {"vat", vat}, {"total", total + vat}}}};
}

// Each test gets its own temporary folder, and renders into doc.pdf inside it.
class PdfdocTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::filesystem::path pdf = dir.path() / "doc.pdf";
};

// The cases show what variable_symbol keeps of a number. "F 2026/0148" gives its digits 20260148.
// Twelve digits keep their last ten, or a 9 and their last nine for a delivery note. A number
// without digits gives "" for an invoice and "9" for a delivery note.
TEST(PdfdocParts, SymbolsDatesAndQuantities) {
    struct Vs {
        std::string kind, number, symbol;
    } symbols[] = {{"invoice", "F 2026/0148", "20260148"},
                   {"delivery", "DL 2026/0148", "920260148"},
                   {"invoice", "F 2026/00012345", "2600012345"},
                   {"delivery", "DL 2026/00012345", "9600012345"},
                   {"invoice", "bez čísel", ""},
                   {"delivery", "bez čísel", "9"}};
    for (const auto& c : symbols)
        EXPECT_EQ(pdfdoc::variable_symbol({{"doc_type", c.kind}, {"number", c.number}}), c.symbol) << c.number;
    // Day and month lose their leading zeros.
    EXPECT_EQ(pdfdoc::_czech_date("2026-03-05"), "5. 3. 2026");
    EXPECT_EQ(pdfdoc::_czech_date("2026-10-01"), "1. 10. 2026");
    // Empty, null, dotted and impossible dates all throw.
    for (const Json& bad : {Json(""), Json(nullptr), Json("5.3.2026"), Json("2026-02-30")})
        EXPECT_THROW(pdfdoc::_czech_date(bad), ValueError) << bad;
    // A quantity that would print as an endless string of digits is refused.
    for (const Json& bad : {Json("1e-999999"), Json("1e999999"), Json("tři")})
        EXPECT_THROW(pdfdoc::_quantity(bad), ValueError) << bad;
}

// Without blanks of any kind, as a check of text that may wrap in its cell.
std::string squeezed(std::string text) {
    // Both the no-break space and plain blanks are removed, so a row compares the same wherever
    // its cell wrapped.
    text = std::regex_replace(text, std::regex("\u00A0"), "");
    // The form feed is what pdftotext puts between pages.
    std::erase_if(text, [](char c) { return c == ' ' || c == '\n' || c == '\f'; });
    return text;
}

// The printed quantity is the same text whose product gives the amount. 2.4444449 × 1000000 =
// 2444444.9 → 24 444,45 Kč. 0.00001 × 100000 = 1 hundredth. 1/3 prints as its shortest text and
// gives 9999.99… → 100,00 Kč. A whole-valued double like 2.0 prints as "2".
TEST_F(PdfdocTest, QuantitiesPrintAsTheirAmountIsComputed) {
    // quantity × price on the paper is the printed amount.
    struct Case {
        Json quantity;
        std::string unit;
        std::int64_t unit_price;
        std::string row;  // quantity, unit, price and amount as printed
    } cases[] = {
        {1234567, "ks", 100, "1 234 567 ks 1,00 Kč 1 234 567,00 Kč"},
        {0.00001, "kg", 100000, "0,00001 kg 1 000,00 Kč 0,01 Kč"},
        {2.4444449, "h", 1000000, "2,4444449 h 10 000,00 Kč 24 444,45 Kč"},
        {1.5, "h", 10000, "1,5 h 100,00 Kč 150,00 Kč"},
        {2.0, "ks", 10000, "2 ks 100,00 Kč 200,00 Kč"},
        {1.0 / 3, "h", 30000, "0,3333333333333333 h 300,00 Kč 100,00 Kč"},
        {-1.5, "ks", 10000, "-1,5 ks 100,00 Kč -150,00 Kč"},
        {"0.145", "l", 100, "0,145 l 1,00 Kč 0,15 Kč"},
    };
    // Starts with no lines, so only the cases' rows are present.
    Json doc = document("invoice", false, "CZK", 0);
    for (const auto& c : cases)
        doc["items"].push_back({{"description", "Díl"}, {"quantity", c.quantity}, {"unit", c.unit},
                                {"unit_price", c.unit_price}, {"vat_rate", 0}});
    pdfdoc::render(doc, pdf);
    const std::string text = squeezed(text_of(pdf));
    // Prefixing "Díl" ties the quantity to the description that starts its row.
    for (const auto& c : cases) EXPECT_NE(text.find("Díl" + squeezed(c.row)), std::string::npos) << c.row << "\n" << text;
}

// Each case lists texts its rendering must hold and texts it must not. The EUR non-payer's 450,00
// € is 45000 × 24.325 = 1094625 hundredths, printed as 10 946,25 Kč. "neznama" checks that an
// unknown template name still renders a document.
TEST_F(PdfdocTest, KindsTemplatesPayersAndCurrencies) {
    struct Case {
        std::string kind, tpl;
        bool payer;
        std::string currency;
        std::vector<std::string> present, absent;
    } cases[] = {
        {"invoice", "zakladni", true, "CZK",
         {"Faktura – daňový doklad", "Datum vystavení: 2. 3. 2026 Datum zdanitelného plnění: 2. 3. 2026",
          "Popis Množství Cena za j. DPH Celkem", "Základ 21 % 450,00 Kč", "DPH 21 % 94,50 Kč",
          "Celkem k úhradě 544,50 Kč", "Splatnost: 16. 3. 2026", "Variabilní symbol: 20260148",
          "Zapsán v ŽR.", "Práce <0> & díl", "Díky & <nashledanou>\nDruhý řádek", "Strana 1",
          "Vozidlo: Škoda Octavia, SPZ 1B2 3456, 214 800 km", "Fakturujeme Vám: Opravu vozu"},
         {"Nejsem plátce DPH.", "Kurz ČNB"}},
        {"invoice", "moderni", false, "EUR",
         {"Faktura č. F 2026/0148", "Popis Množství Cena za j. Celkem", "Celkem k úhradě 450,00 €",
          "Kurz ČNB 24,325 Kč/€ 10 946,25 Kč", "Nejsem plátce DPH. Zapsán v ŽR."},
         {"Datum zdanitelného", "Základ", "DPH 0"}},
        {"delivery", "dilenska", true, "CZK",
         {"Dodací list", "Celkem 544,50 Kč", "Předal", "Převzal (podpis, datum)", "Variabilní symbol: 920260148"},
         {"Splatnost", "Datum zdanitelného"}},
        {"quote", "usporna", false, "CZK",
         {"Cenová nabídka", "Celkem za nabídku 450,00 Kč", "Platnost nabídky do: 16. 3. 2026"},
         {"Platební údaje", "Variabilní symbol", "Předal"}},
        {"invoice", "neznama", false, "CZK", {"Faktura č. F 2026/0148", "Celkem k úhradě 450,00 Kč"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + " " + c.tpl);
        // The third argument is the look, here only the template name.
        pdfdoc::render(document(c.kind, c.payer, c.currency), pdf, Json{{"template", c.tpl}});
        const std::string text = text_of(pdf);
        for (const auto& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
        for (const auto& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << a << "\n" << text;
        // The supplier's name must also be in the PDF's metadata, which pdfinfo prints.
        const std::string info = test::run_program({"pdfinfo", pdf.string()});
        EXPECT_NE(info.find("Autoservis Novák"), std::string::npos) << info;
    }
}

// Sixty lines and a 200-character footer force several pages.
TEST_F(PdfdocTest, EveryPageCarriesItsNumberAndStorno) {
    Json doc = document("delivery", false, "CZK", 60);
    doc["cancelled"] = true;
    pdfdoc::render(doc, pdf, Json{{"footer_on", true}, {"footer_text", std::string(200, 'W')}});
    const int n = pages(pdf);
    ASSERT_GE(n, 2);
    for (int p = 1; p <= n; ++p) {
        std::string raw = text_of(pdf, p);
        // Blanks and line ends are removed, because STORNO and "Strana N" may be split by the
        // extraction.
        raw.erase(std::remove_if(raw.begin(), raw.end(), [](char c) { return c == ' ' || c == '\n'; }), raw.end());
        EXPECT_NE(raw.find("STORNO"), std::string::npos) << p;
        EXPECT_NE(raw.find("Strana" + std::to_string(p)), std::string::npos) << p;
    }
    // The signatures stay whole; the footer stops short of the page number.
    const std::string last = text_of(pdf, n);
    EXPECT_NE(last.find("Předal Převzal (podpis, datum)"), std::string::npos) << last;
    // The bounding-box output gives each word's coordinates on page 1.
    const std::string bbox = test::run_program({"pdftotext", "-bbox", "-f", "1", "-l", "1", pdf.string(), "-"});
    std::smatch foot, strana;
    // The footer is the run of W's that ends in "…", so the match proves it was cut.
    ASSERT_TRUE(std::regex_search(bbox, foot, std::regex(R"re(xMax="([\d.]+)"[^>]*>W+…</word>)re"))) << bbox;
    ASSERT_TRUE(std::regex_search(bbox, strana, std::regex(R"re(xMin="([\d.]+)"[^>]*>Strana</word>)re")));
    const auto x = [](const std::ssub_match& m) { return decimal::read(m.str()).value(); };
    // The cut footer must end at least three millimetres before "Strana" starts, with half a point
    // of tolerance.
    EXPECT_LE(x(foot[1]), x(strana[1]) - 3 * layout::MM + 0.5);
}

// Any of \n, \r\n or \r becomes a blank, and the footer stays a single line. "\n\n" leaves one or
// more blanks, hence " +". Text after a break counts toward the length that gets cut.
TEST_F(PdfdocTest, AFooterWithLineBreaksStandsWholeOnItsOneLine) {
    struct Case {
        std::string footer;
        std::regex line;  // the footer as read back, one line of the page
    } cases[] = {
        {"Otevřeno Po–Pá 7–17 h\nSo 8–12 h, tel. 466 112 233",
         std::regex("(^|\n)Otevřeno Po–Pá 7–17 h So 8–12 h, tel\\. 466 112 233\n")},
        {"Po–Pá\r\nSo\rNe\n\nsvátky", std::regex("(^|\n)Po–Pá So Ne +svátky\n")},
        // Too long for the room: cut with "…", the text after the break included.
        {"Otevřeno Po–Pá 7–17 h\n" + std::string(200, 'W'), std::regex("(^|\n)Otevřeno Po–Pá 7–17 h W+…\n")},
    };
    for (const auto& c : cases) {
        pdfdoc::render(document("invoice", false, "CZK"), pdf, Json{{"footer_on", true}, {"footer_text", c.footer}});
        const std::string text = text_of(pdf);
        EXPECT_TRUE(std::regex_search(text, c.line)) << c.footer << "\n" << text;
    }
}

// Each rate's VAT is converted and rounded by itself. 2100 × 25.125 = 52762.5 → 527,63 Kč, and
// 1234 × 25.125 = 31004.25 → 310,04 Kč. The total is 23617 × 25.125 = 593377.125 → 5 933,77 Kč.
TEST_F(PdfdocTest, AEuroTaxInvoiceStatesEachRatesVatInCrowns) {
    Json doc = document("invoice", true, "EUR", 0);
    doc["rate"] = "25.125";
    doc["items"] = {{{"description", "Práce"}, {"quantity", 1}, {"unit", "h"}, {"unit_price", 10000}, {"vat_rate", 21}},
                    {{"description", "Díl"}, {"quantity", 1}, {"unit", "ks"}, {"unit_price", 10283}, {"vat_rate", 12}}};
    doc["totals"] = {{"recap", {{{"rate", 21}, {"base", 10000}, {"vat", 2100}}, {{"rate", 12}, {"base", 10283}, {"vat", 1234}}}},
                     {"net", 20283}, {"vat", 3334}, {"total", 23617}};
    struct Case {
        std::string name;
        Json change;
        std::vector<std::string> present, absent;
    } cases[] = {
        // 21,00 € × 25,125 = 527,625 and 12,34 € × 25,125 = 310,0425, each rounded by itself.
        {"payer's invoice", Json::object(),
         {"DPH 21 % 21,00 €\nDPH 21 % v Kč 527,63 Kč\nZáklad 12 % 102,83 €\nDPH 12 % 12,34 €\nDPH 12 % v Kč 310,04 Kč\n",
          "Kurz ČNB 25,125 Kč/€ 5 933,77 Kč"},
         {}},
        {"payer's delivery note", {{"doc_type", "delivery"}}, {"DPH 21 % 21,00 €"}, {"v Kč"}},
        {"crowns", {{"currency", "CZK"}}, {"DPH 21 % 21,00 Kč"}, {"v Kč", "Kurz"}},
        {"no rate", {{"rate", ""}}, {"DPH 21 % 21,00 €"}, {"v Kč", "Kurz"}},
        {"non-payer", {{"snapshot", {{"supplier", doc["snapshot"]["supplier"]}, {"customer", doc["snapshot"]["customer"]}, {"vat_payer", false}}}},
         {"Kurz ČNB 25,125 Kč/€"}, {"v Kč", "Základ"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json d = doc;
        // Only top-level keys are replaced. That is why the non-payer case rebuilds the whole
        // snapshot, and in doing so drops the vehicle.
        for (const auto& [k, v] : c.change.items()) d[k] = v;
        pdfdoc::render(d, pdf);
        const std::string text = text_of(pdf);
        for (const auto& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
        for (const auto& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << a << "\n" << text;
    }
}

// This searches for the first line count that puts "Předal" on page 2. Once it does, page 1 must
// hold none of the signature block, and page 2 must hold all of it on one line.
TEST_F(PdfdocTest, SignaturesThatDoNotFitMoveWholeToTheNextPage) {
    for (int lines = 15; lines < 40; ++lines) {
        pdfdoc::render(document("delivery", true, "CZK", lines), pdf);
        // A count that still fits one page, or whose signatures stayed on page 1, tries the next
        // count.
        if (pages(pdf) < 2) continue;
        const std::string second = text_of(pdf, 2);
        if (second.find("Předal") == std::string::npos) continue;
        EXPECT_EQ(text_of(pdf, 1).find("Předal"), std::string::npos);
        EXPECT_NE(second.find("Předal Převzal (podpis, datum)"), std::string::npos);
        return;
    }
    FAIL() << "no item count put the signatures on page 2";
}

// A case with an empty "holds" expects the PDF to carry no image. Otherwise the first image is
// decoded and must contain that text.
TEST_F(PdfdocTest, QrCodeOnlyWhenItCanBePaid) {
    auto totals = [](std::int64_t total) {
        return Json{{"recap", Json::array()}, {"net", total}, {"vat", 0}, {"total", total}};
    };
    struct Case {
        std::string name;
        Json change;
        std::string holds;  // a piece of the code's text; empty: no code
    } cases[] = {
        {"crown invoice", {}, "*AM:450.00*CC:CZK*"},
        {"cash", {{"payment_method", "hotove"}}, ""},
        {"cancelled", {{"cancelled", true}}, ""},
        {"nothing to pay", {{"totals", totals(0)}}, ""},
        {"quote", {{"doc_type", "quote"}}, ""},
        // The Czech text's amount has ten characters at most, the EPC
        // code's stops at 999 999 999,99 €.
        {"crowns at the limit", {{"totals", totals(999'999'999)}}, "*AM:9999999.99*"},
        {"crowns beyond it", {{"totals", totals(1'000'000'000)}}, ""},
        {"euros at the limit", {{"currency", "EUR"}, {"totals", totals(99'999'999'999)}}, "\nEUR999999999.99\n"},
        {"euros beyond it", {{"currency", "EUR"}, {"totals", totals(100'000'000'000)}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json doc = document("invoice", false, "CZK");
        for (const auto& [k, v] : c.change.items()) doc[k] = v;
        pdfdoc::render(doc, pdf);
        std::error_code ec;
        // Removes the previous case's image, so a missing code is not hidden by a stale file.
        std::filesystem::remove(dir.path() / "code-000.png", ec);
        // pdfimages writes images as code-000.png, code-001.png and so on, in PDF order. With the
        // default empty logo, the first is the QR code.
        test::run_program({"pdfimages", "-png", pdf.string(), (dir.path() / "code").string()});
        if (c.holds.empty()) {
            EXPECT_FALSE(std::filesystem::exists(dir.path() / "code-000.png"));
            continue;
        }
        // zbarimg prints the decoded payload of the image.
        const std::string text =
            test::run_program({"zbarimg", "--quiet", "--raw", (dir.path() / "code-000.png").string()});
        EXPECT_NE(text.find(c.holds), std::string::npos) << text;
    }
    Json doc = document("invoice", false, "CZK");
    // An unknown payment method must stop rendering with a message naming the document and the
    // method.
    doc["payment_method"] = "bitcoin";
    try {
        pdfdoc::render(doc, pdf);
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Doklad F 2026/0148 má neznámý způsob platby „bitcoin“.");
    }
}

TEST_F(PdfdocTest, AmountsAndWordsStayWholeOnTheirLine) {
    const auto wide = dir.path() / "wide.png";
    // Writes a blank 500 × 20 strip, a logo 25 times wider than tall.
    cairo_surface_t* strip = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 500, 20);
    cairo_surface_write_to_png(strip, wide.c_str());
    cairo_surface_destroy(strip);
    struct Case {
        std::string name;
        bool payer;
        std::int64_t unit_price;
        Json style;
        std::string logo;
        std::vector<std::string> lines;  // each read back whole on one line
        std::string description = "Práce <0> & díl";
    } cases[] = {
        {"million in the default look", false, 100000000, Json::object(), "",
         {"Práce <0> & díl 1 h 1 000 000,00 Kč 1 000 000,00 Kč", "Celkem k úhradě 1 000 000,00 Kč"}},
        {"larger size", false, 10202668, Json{{"size", "larger"}}, "",
         {"Práce <0> & díl 1 h 102 026,68 Kč 102 026,68 Kč", "Celkem k úhradě 102 026,68 Kč"}},
        // The rate's narrow cell keeps "%" beside its number.
        {"larger size, a VAT payer", true, 10202668, Json{{"size", "larger"}}, "",
         {"Práce <0> & díl 1 h 102 026,68 Kč 21 % 102 026,68 Kč", "DPH 21 % 21 425,60 Kč"}},
        {"georgia, dilenska and a wide logo", true, 15000, Json{{"head_font", "georgia"}, {"template", "dilenska"}},
         wide.string(), {"Faktura"}},
        // Too wide even at the smallest size: broken between characters, none lost.
        {"one endless word", false, 15000, Json::object(), "", {}, std::string(150, 'W')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json doc = document("invoice", c.payer, "CZK", 1);
        doc["items"][0]["quantity"] = 1;
        doc["items"][0]["unit_price"] = c.unit_price;
        // VAT is computed the same way document() does: 10202668 × 21 / 100 = 2142560, printed as
        // 21 425,60 Kč.
        const std::int64_t vat = c.payer ? c.unit_price * 21 / 100 : 0;
        doc["totals"] = {{"recap", {{{"rate", c.payer ? 21 : 0}, {"base", c.unit_price}, {"vat", vat}}}},
                         {"net", c.unit_price}, {"vat", vat}, {"total", c.unit_price + vat}};
        doc["items"][0]["description"] = c.description;
        doc["logo_path"] = c.logo;
        pdfdoc::render(doc, pdf, c.style);
        const std::string text = text_of(pdf);
        for (const auto& l : c.lines)
            EXPECT_NE(text.find("\n" + l + "\n"), std::string::npos) << l << "\n" << text;
        // Zero spans with extra glyphs means no hyphen was drawn at a break.
        EXPECT_EQ(glyphs_without_text(pdf), 0) << "a hyphen was added";
        // The count of W's checks that the endless word lost and doubled none of its letters when
        // broken.
        EXPECT_EQ(std::count(text.begin(), text.end(), 'W'), std::count(c.description.begin(), c.description.end(), 'W'));
    }
}

TEST_F(PdfdocTest, ControlCharactersAreDroppedNotTheTextAfterThem) {
    using namespace std::string_literals;
    // One line only, so the description's text is easy to find.
    Json doc = document("invoice", false, "CZK", 1);
    // The s suffix keeps the bytes after \0, which a plain C string would end at. The tab is
    // expected back as a blank.
    doc["items"][0]["description"] = "Olej\0 5W-30\x01 a\tfiltr\x1f!"s;
    doc["note"] = "Děkujeme\0 za\x07 návštěvu\nDruhý\x1b řádek"s;
    doc["snapshot"]["supplier"]["company_name"] = "Autoservis\0 Novák"s;
    // The footer gets control characters too, including a trailing one.
    pdfdoc::render(doc, pdf, Json{{"footer_on", true}, {"footer_text", "Patička\0 celá\x02"s}});
    const std::string text = text_of(pdf);
    for (const char* whole : {"Olej 5W-30 a filtr!", "Děkujeme za návštěvu\nDruhý řádek", "Patička celá"})
        EXPECT_NE(text.find(whole), std::string::npos) << whole << "\n" << text;
    // The company name with \0 must also be clean in the metadata.
    EXPECT_NE(test::run_program({"pdfinfo", pdf.string()}).find("Autoservis Novák"), std::string::npos);
}

TEST_F(PdfdocTest, ALogoThatCannotBeReadIsLeftOutWithOneWarning) {
    const auto logo = dir.path() / "logo.png";
    // A QR image encoded as PNG is a valid picture to use as the logo.
    const std::string good = qr::png(qr::encode("logo"), 6, 2);
    auto images = [&] {
        const std::string list = test::run_program({"pdfimages", "-list", pdf.string()});
        // The two heading lines of the list are subtracted, leaving one line per image.
        return std::count(list.begin(), list.end(), '\n') - 2;  // below the two heading lines
    };
    struct Case {
        std::string name, bytes;
        long images;  // the QR code, and the logo when it can be read
    } cases[] = {
        {"no picture at all", "not a picture", 1},
        {"cut short", good.substr(0, good.size() / 2), 1},
        {"whole", good, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(logo, std::ios::binary | std::ios::trunc) << c.bytes;
        test::LogCapture log;
        Json doc = document("invoice", false, "CZK");
        doc["logo_path"] = logo.string();
        pdfdoc::render(doc, pdf);
        EXPECT_NE(text_of(pdf).find("Celkem k úhradě 450,00 Kč"), std::string::npos);
        EXPECT_EQ(images(), c.images);
        // Only the whole PNG is readable, and then the PDF has two images: the logo and the QR
        // code.
        const bool readable = c.images == 2;
        // An unreadable logo is left out, with exactly one warning and no exception from render.
        EXPECT_EQ(log.warnings().size(), readable ? 0u : 1u);
        // The look designer asks first and tells the user.
        if (readable) {
            EXPECT_NO_THROW(pdfdoc::check_logo(logo));
            continue;
        }
        try {
            pdfdoc::check_logo(logo);
            ADD_FAILURE();
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "Logo se nepodařilo přečíst. Vyberte ho prosím znovu.");
        }
    }
    // A missing file is not an error for check_logo; the logo is then simply not used.
    EXPECT_NO_THROW(pdfdoc::check_logo(dir.path() / "missing.png"));
}

// About 46000 letters must come back in order. Any letter the layout lost or doubled while
// breaking the word would change the string.
TEST_F(PdfdocTest, EveryLetterOfAnEndlessWordIsPrinted) {
    // A pasted blob without a blank, of letters the document has nowhere
    // else, in no repeating order: a lost or doubled letter shows.
    auto blob = [seed = 7u](std::size_t n) mutable {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) {
            // A linear congruential step with a fixed seed, so every run builds the same blobs.
            seed = seed * 1103515245u + 12345u;
            // The upper bits pick one of four letters, which gives a sequence without a short
            // repeat.
            out += "QXWY"[(seed >> 16) % 4];
        }
        return out;
    };
    Json doc = document("invoice", false, "CZK", 1);
    const std::string name = blob(3000), billing = blob(3000), description = blob(40000);
    doc["snapshot"]["customer"]["name"] = name;
    doc["billing_text"] = billing;
    doc["items"][0]["description"] = description;
    pdfdoc::render(doc, pdf);
    // The blobs must span more than five pages, so breaks across pages are covered too.
    ASSERT_GT(pages(pdf), 5);
    std::string letters = text_of(pdf);
    // Only the four blob letters are kept, dropping every other character of the page.
    std::erase_if(letters, [](char c) { return std::string_view("QXWY").find(c) == std::string_view::npos; });
    // The letters must appear in page order: name, billing text, then description.
    EXPECT_TRUE(letters == name + billing + description) << letters.size() << " letters of "
                                                         << name.size() + billing.size() + description.size();
}

TEST_F(PdfdocTest, LogoKeepsItsProportionAndLeavesTheTitleRoom) {
    // A square logo (QR raster, 150 px) and a very wide one (a 25:1 strip).
    const auto square = dir.path() / "square.png", wide = dir.path() / "wide.png";
    std::ofstream(square, std::ios::binary) << qr::png(qr::encode("logo"), 6, 2);
    cairo_surface_t* strip = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 500, 20);
    cairo_surface_write_to_png(strip, wide.c_str());
    cairo_surface_destroy(strip);
    // Left edge and content width in points, from the millimetre constant.
    const double left = 18 * layout::MM - 0.45, width = 174 * layout::MM;
    struct Case {
        std::filesystem::path logo;
        std::string pos;
        // Where the title column begins. A square logo takes 22 mm plus padding on both sides, and
        // a wide one caps the column at 0.7 of the width less 40 mm. With no logo or a missing
        // one, the title starts at the left edge.
        double title_from;  // where the title column starts
    } cases[] = {
        {square, "left", left + 22 * layout::MM + 2 * pdfdoc::BOX_PADDING},
        {wide, "left", left + 0.7 * width - 40 * layout::MM},
        {wide, "none", left},
        {dir.path() / "missing.png", "left", left},
    };
    for (const auto& c : cases) {
        Json doc = document("invoice", false, "CZK");
        doc["logo_path"] = c.logo.string();
        pdfdoc::render(doc, pdf, Json{{"logo_pos", c.pos}});
        const std::string bbox = test::run_program({"pdftotext", "-bbox", "-f", "1", "-l", "1", pdf.string(), "-"});
        std::smatch title;
        ASSERT_TRUE(std::regex_search(bbox, title, std::regex(R"re(xMin="([\d.]+)"[^>]*>Faktura</word>)re")));
        // The title text sits one padding inside its column, within 1.5 points.
        EXPECT_NEAR(decimal::read(title[1].str()).value(), c.title_from + pdfdoc::BOX_PADDING, 1.5) << c.logo << " " << c.pos;
    }
}

}  // namespace
}  // namespace temdix
