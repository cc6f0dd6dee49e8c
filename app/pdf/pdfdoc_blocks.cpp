// The blocks of a document: title band, party boxes and detail lines, items
// table and totals, payment block with its QR code, signatures.

#include <cmath>

#include "app/core/clock.hpp"
#include "app/core/errors.hpp"
#include "app/core/log.hpp"
#include "app/core/text.hpp"
#include "app/core/values.hpp"
#include "app/core/money.hpp"
#include "app/pdf/pdfdoc.hpp"
#include "app/pdf/qr.hpp"
#include "app/photos/image.hpp"

namespace temdix::pdfdoc {

using layout::Align;
using layout::Cell;
using layout::ElementPtr;
using layout::Range;
using layout::Side;
using layout::VAlign;

namespace {

// A field as text; absent and null are empty.
std::string field(const Json& record, std::string_view key) {
    // A record that is not an object, such as a null or absent sub-record, gives empty text
    // instead of throwing, so callers can pass optional parts of the snapshot straight in.
    if (!record.is_object()) return {};
    const auto it = record.find(key);
    return it == record.end() ? std::string() : value::text_unless_null(*it);
}

// The lookup uses at(), so it throws if the style has no show object or no such key. Every key
// this file asks for is among those default_style sets, so a style built by full_style has them.
bool shown(const Look& look, std::string_view key) { return value::truthy(look.st.at("show").at(key)); }

// Escaped, each line feed a line break.
std::string with_breaks(std::string_view text) {
    // Escaping comes first and line feeds become <br/> afterwards. In the other order the inserted
    // tag would itself be escaped. Example: "a<b" then a line feed then "c" gives "a&lt;b<br/>c".
    const std::string escaped = _escape(text);
    std::string out;
    for (char c : escaped) {
        if (c == '\n') out += "<br/>";
        else out += c;
    }
    return out;
}

// The logo as PNG bytes and its width over its height.
std::pair<std::string, double> read_logo(const std::filesystem::path& file) {
    // Throws image::Error for a file it cannot decode. check_logo and _head catch that error, each
    // in its own way. The ratio is width over height, so a 300 by 100 pixel logo gives 3.0.
    const image::Image img = image::Image::open_file(file);
    std::string png = img.png({.compression = 1});
    return {std::move(png), static_cast<double>(img.width()) / img.height()};
}

// doc_type must be present and a string. Every kind test in this file compares this value with
// "invoice", "quote" or "delivery".
std::string kind_of(const Json& document) { return document.at("doc_type").get<std::string>(); }

// "21&nbsp;%": a rate never parts from its sign, however narrow the cell.
std::string percent(std::int64_t rate) { return std::to_string(rate) + "&nbsp;%"; }

}  // namespace

// A linear scan in which the first entry with the key wins. An unknown key gives nullopt:
// _payment_block turns that into an error, while _billing_line falls back to an empty name.
std::optional<std::string_view> label(const std::array<Label, 3>& table, std::string_view key) {
    for (const auto& l : table)
        if (l.key == key) return l.text;
    return std::nullopt;
}

// The input is scanned one character at a time, so an '&' already in the text becomes "&amp;"
// exactly once, e.g. "A&B" gives "A&amp;B". Quotes pass through unchanged, because the result is
// used only as paragraph text.
std::string _escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// Only a JSON string that parse_iso_date accepts gets through; a null, a number or a bad string
// raises a ValueError that quotes the value. Day and month are printed without leading zeros, so
// the fifth day of the third month reads "5. 3." followed by the year.
std::string _czech_date(const Json& iso) {
    const auto day = iso.is_string() ? clock::parse_iso_date(iso.get<std::string>()) : std::nullopt;
    if (!day) throw ValueError("Datum „" + value::text_unless_null(iso) + "“ není platné.");
    return std::to_string(static_cast<unsigned>(day->day())) + ". " +
           std::to_string(static_cast<unsigned>(day->month())) + ". " + std::to_string(static_cast<int>(day->year()));
}

std::string _quantity(const Json& value) { return money::quantity_text(value); }

// A single cell in a one-column table. Templates that count as framed get a box ruled in ink; all
// others get a cream fill with no border.
ElementPtr _box(Cell content, double width, const Look& look, double pad_top, double pad_bottom) {
    auto t = layout::table({width}, {{std::move(content)}});
    t->padding(Side::left, {}, BOX_PADDING)
        .padding(Side::right, {}, BOX_PADDING)
        .padding(Side::top, {}, pad_top)
        .padding(Side::bottom, {}, pad_bottom);
    if (look.framed()) t->box({}, look.line_w, look.ink);
    else t->fill({}, look.cream);
    return t;
}

// Output lines, in order: the bold name, which is always present even when empty; the street; zip
// and city joined by a space; IČO and DIČ on one line; and contact details only when contact is
// set. A line whose fields are all empty is left out.
ElementPtr _party(const Json& party, std::string_view name_key, const Look& look, bool contact) {
    std::vector<std::string> lines{"<b>" + _escape(field(party, name_key)) + "</b>"};
    if (auto street = field(party, "street"); !street.empty()) lines.push_back(_escape(street));
    std::vector<std::string> place;
    for (const char* k : {"zip", "city"})
        if (auto v = field(party, k); !v.empty()) place.push_back(v);
    if (!place.empty()) lines.push_back(_escape(text::join(place, " ")));
    std::vector<std::string> ids;
    if (auto v = field(party, "ico"); !v.empty()) ids.push_back("IČO: " + _escape(v));
    if (auto v = field(party, "dic"); !v.empty()) ids.push_back("DIČ: " + _escape(v));
    // The ids are escaped one by one before the join, so the &nbsp; entities between them stay
    // markup.
    if (!ids.empty()) lines.push_back(text::join(ids, "&nbsp;&nbsp;&nbsp;"));
    if (contact) {
        std::vector<std::string> reach;
        for (const char* k : {"phone", "email", "web"})
            if (auto v = field(party, k); !v.empty()) reach.push_back(_escape(v));
        if (!reach.empty()) lines.push_back(text::join(reach, ", "));
    }
    return layout::paragraph(text::join(lines, "<br/>"), look.body);
}

// Two equal columns: headings in row 0, party text in row 1. The supplier's contact line follows
// the style's supplier_contact flag, and the customer never gets one.
ElementPtr _parties(const Json& snapshot, double width, const Look& look) {
    auto t = layout::table(
        {width / 2, width / 2},
        {{{layout::paragraph("Dodavatel", look.box_head)}, {layout::paragraph("Odběratel", look.box_head)}},
         {{_party(snapshot.at("supplier"), "company_name", look, shown(look, "supplier_contact"))},
          {_party(snapshot.at("customer"), "name", look, false)}}});
    // Each cell range reads first column, first row, last column, last row, with -1 meaning the
    // last one. Headings get 3 pt above and below; the later bottom padding gives the party row 8
    // pt.
    t->valign({}, VAlign::top)
        .padding(Side::left, {}, BOX_PADDING)
        .padding(Side::right, {}, BOX_PADDING)
        .padding(Side::top, {0, 0, -1, 0}, 3)
        .padding(Side::bottom, {0, 0, -1, 0}, 3)
        .padding(Side::bottom, {0, 1, -1, 1}, 8);
    // Per column: zakladni fills the heading cream and boxes the whole column; dilenska boxes the
    // column and rules under the heading; usporna only boxes it. Any other template, moderni
    // included, fills both rows cream with no border.
    for (int c = 0; c < 2; ++c) {
        if (look.tpl == "zakladni") {
            t->fill({c, 0, c, 0}, look.cream).box({c, 0, c, 1}, look.line_w, look.ink);
        } else if (look.tpl == "dilenska") {
            t->box({c, 0, c, 1}, look.line_w, look.ink).line_below({c, 0, c, 0}, look.line_w, look.ink);
        } else if (look.tpl == "usporna") {
            t->box({c, 0, c, 1}, look.line_w, look.ink);
        } else {
            t->fill({c, 0, c, 1}, look.cream);
        }
    }
    // Only moderni draws a 6 pt white line after the first column, which opens a gap between the
    // two cream fills.
    if (look.tpl == "moderni") t->line_after({0, 0, 0, 1}, 6, layout::WHITE);
    return t;
}

// Returns nullptr when there is no billing text or the style hides it. The label comes from the
// style's billing_label, then from the document's own billing_label, then from the BILLING entry
// for the document's kind, and may end up empty.
ElementPtr _billing_line(const Json& document, const Look& look) {
    const std::string text = field(document, "billing_text");
    if (text.empty() || !shown(look, "billing")) return nullptr;
    std::string name = field(look.st, "billing_label");
    if (name.empty()) name = field(document, "billing_label");
    if (name.empty()) name = std::string(label(BILLING, kind_of(document)).value_or(""));
    return layout::paragraph("<b>" + _escape(name) + ":</b> " + with_breaks(text), look.body);
}

// The snapshot itself must exist, since it is read with at(), but the vehicle is optional. No line
// is made when the vehicle is missing, not an object, empty, or hidden by the style.
ElementPtr _vehicle_line(const Json& document, const Look& look) {
    const Json& snapshot = document.at("snapshot");
    const Json vehicle = snapshot.is_object() && snapshot.contains("vehicle") ? snapshot["vehicle"] : Json();
    if (!vehicle.is_object() || vehicle.empty() || !shown(look, "vehicle")) return nullptr;
    std::vector<std::string> name_parts;
    for (const char* k : {"make", "model"})
        if (auto v = field(vehicle, k); !v.empty()) name_parts.push_back(v);
    std::vector<std::string> parts;
    if (!name_parts.empty()) parts.push_back("<b>" + _escape(text::join(name_parts, " ")) + "</b>");
    if (auto v = field(vehicle, "plate"); !v.empty()) parts.push_back("SPZ " + _escape(v));
    if (auto v = field(vehicle, "vin"); !v.empty()) parts.push_back("VIN " + _escape(v));
    // Mileage is added only when it is present, not null, and allowed by the style. A value that
    // is not a number goes through value::to_id first.
    const Json mileage = document.contains("mileage") ? document["mileage"] : Json();
    if (!mileage.is_null() && shown(look, "mileage")) {
        const std::string digits = std::to_string(mileage.is_number() ? mileage.get<std::int64_t>() : value::to_id(mileage));
        std::string grouped;
        // Digits are grouped in threes from the right and a minus sign never starts a group.
        // Example: 1234567 gives "1 234 567", and -1234 gives "-1 234", because index 1 is skipped
        // as the group start.
        const std::size_t start = digits[0] == '-' ? 1 : 0;
        for (std::size_t i = 0; i < digits.size(); ++i) {
            // A non-breaking space, so the figure never wraps inside a narrow cell.
            if (i > start && (digits.size() - i) % 3 == 0) grouped += "\u00A0";
            grouped += digits[i];
        }
        parts.push_back(grouped + " km");
    }
    return layout::paragraph("Vozidlo: " + text::join(parts, ", "), look.body);
}

// A file that does not exist, or whose existence check fails, passes without complaint. Only a
// file that exists but cannot be decoded raises a ValueError for the user, whereas _head merely
// logs the same failure and leaves the logo out.
void check_logo(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return;
    try {
        read_logo(file);
    } catch (const image::Error&) {
        throw ValueError("Logo se nepodařilo přečíst. Vyberte ho prosím znovu.");
    }
}

// Returns one or two elements: a centred logo row when logo_pos is "center", then the title band.
// A logo_pos of "none", an empty path or a missing file means no logo.
std::vector<ElementPtr> _head(const Json& document, std::string_view title, double width, const Look& look) {
    const std::string pos = field(look.st, "logo_pos");
    const std::string path = field(document, "logo_path");
    std::error_code ec;
    ElementPtr logo;
    double logo_w = 0;
    if (pos != "none" && !path.empty() && std::filesystem::exists(path, ec)) {
        const std::string size = field(look.st, "logo_size");
        // The height in mm is 15 for "small", 30 for "large", and 22 for any other value.
        double h = size == "small" ? 15 * MM : size == "large" ? 30 * MM : 22 * MM;
        // A logo that cannot be read must not stop the shop's documents: they
        // go out without it (the look designer's preview says why).
        try {
            auto [png, aspect] = read_logo(path);
            logo_w = h * aspect;
            // A very wide logo would leave the title no room: its width is held
            // to what leaves the title 40 mm, the height following it.
            const double most = 0.7 * width - 2 * BOX_PADDING - 40 * MM;
            if (logo_w > most) {
                h *= most / logo_w;
                logo_w = most;
            }
            logo = layout::image_png(std::move(png), logo_w, h);
        } catch (const image::Error& e) {
            log::warning("Logo " + path + " nejde přečíst, doklad je bez něj: " + e.what());
            logo = nullptr;
        }
    }
    std::vector<ElementPtr> out;
    // A centred logo gets its own full-width row above the band. Clearing it afterwards keeps it
    // out of the band's cells.
    if (logo && pos == "center") {
        auto top = layout::table({width}, {{{logo}}});
        top->align({}, Align::center).padding(Side::bottom, {}, 6);
        out.push_back(top);
        logo = nullptr;
    }
    // The title, and the logo if any, share 70% of the width. The logo cell is the logo plus
    // padding on both sides. Any position other than "right", including the default "left", puts
    // the logo before the title.
    std::vector<Cell> cells{{layout::paragraph(_escape(title), look.title)}};
    std::vector<double> widths{0.7 * width};
    if (logo) {
        const double cell = logo_w + 2 * BOX_PADDING;
        if (pos == "right") {
            cells.push_back({logo});
            widths = {0.7 * width - cell, cell};
        } else {
            cells.insert(cells.begin(), Cell{logo});
            widths = {cell, 0.7 * width - cell};
        }
    }
    cells.push_back({layout::paragraph("č. <b>" + _escape(field(document, "number")) + "</b>", look.number)});
    // The number cell takes 30% plus BOX_LINE, so the band's columns add up to width + BOX_LINE.
    widths.push_back(0.3 * width + BOX_LINE);
    auto head = layout::table(widths, {cells});
    head->padding(Side::left, {}, BOX_PADDING)
        .padding(Side::right, {}, BOX_PADDING)
        .valign({}, VAlign::middle)
        .padding(Side::top, {}, 6)
        .padding(Side::bottom, {}, 6);
    using layout::Cap;
    // zakladni and moderni fill the band with ink; for them Look makes the title white and the
    // number cream, so both read on the dark fill. zakladni also adds a 3 pt accent rule, dilenska
    // a 3.5 pt ink rule, and any other template a thin accent rule.
    if (look.tpl == "zakladni") head->fill({}, look.ink).line_below({}, 3, look.accent, Cap::butt);
    else if (look.tpl == "moderni") head->fill({}, look.ink);
    else if (look.tpl == "dilenska") head->line_below({}, 3.5, look.ink, Cap::butt);
    else head->line_below({}, 1.2, look.accent, Cap::butt);
    out.push_back(head);
    return out;
}

ElementPtr _items_table(const Json& document, bool vat_payer, double width, const Look& look) {
    const std::string currency = document.at("currency").get<std::string>();
    // The fixed columns are quantity 20, unit price 28, VAT 12 (VAT payers only) and total 28 mm:
    // 76 mm, or 88 mm for payers. The description takes the rest, so the columns always add up to
    // width.
    std::vector<double> widths{width - (vat_payer ? 88 : 76) * MM, 20 * MM, 28 * MM};
    std::vector<Cell> header{{layout::paragraph("Popis", look.cell_head)},
                             {layout::paragraph("Množství", look.cell_head_right)},
                             {layout::paragraph("Cena za j.", look.cell_head_right)}};
    if (vat_payer) {
        widths.push_back(12 * MM);
        header.push_back({layout::paragraph("DPH", look.cell_head_right)});
    }
    widths.push_back(28 * MM);
    header.push_back({layout::paragraph("Celkem", look.cell_head_right)});
    std::vector<std::vector<Cell>> rows{header};
    // Each item must carry unit_price as an integer, plus description, quantity and unit (which
    // may be null), and vat_rate for VAT payers. The line total is computed again by
    // money::line_net from quantity and price; it is not read from the totals.
    for (const Json& item : document.at("items")) {
        const std::int64_t price = item.at("unit_price").get<std::int64_t>();
        std::vector<Cell> row{
            {layout::paragraph(_escape(value::text_unless_null(item.at("description"))), look.body)},
            {layout::paragraph(_quantity(item.at("quantity")) + " " +
                                   _escape(value::text_unless_null(item.at("unit"))),
                               look.right)},
            {layout::paragraph(money::format_money(price, currency), look.right)}};
        if (vat_payer)
            row.push_back({layout::paragraph(percent(item.at("vat_rate").get<std::int64_t>()), look.right)});
        row.push_back({layout::paragraph(money::format_money(money::line_net(item.at("quantity"), price), currency), look.right)});
        rows.push_back(std::move(row));
    }
    auto t = layout::table(widths, std::move(rows));
    // The header row repeats on each page. Every row below the header gets a thin rule, and only
    // the outer columns get the box padding on their outer side.
    t->repeat_rows(1)
        .padding(Side::top, {}, 4)
        .padding(Side::bottom, {}, 5)
        .valign({}, VAlign::top)
        .padding(Side::left, {0, 0, 0, -1}, BOX_PADDING)
        .padding(Side::right, {-1, 0, -1, -1}, BOX_PADDING)
        .line_below({0, 1, -1, -1}, 0.4, LINE);
    // zakladni and dilenska fill the header with ink and box the table, which is why Look gives
    // their cell headings white text. moderni uses a cream header with a rule under it. Other
    // templates rule above and below the header and under the last row.
    if (look.tpl == "zakladni" || look.tpl == "dilenska") {
        t->fill({0, 0, -1, 0}, look.ink).box({}, look.line_w, look.ink);
    } else if (look.tpl == "moderni") {
        t->fill({0, 0, -1, 0}, look.cream).line_below({0, 0, -1, 0}, 1.2, look.ink);
    } else {
        t->line_above({0, 0, -1, 0}, look.line_w, look.ink)
            .line_below({0, 0, -1, 0}, look.line_w, look.ink)
            .line_below({0, -1, -1, -1}, look.line_w, look.ink);
    }
    return t;
}

// Builds the rows first and the table afterwards. For VAT payers each recap rate adds a base row
// and a VAT row. An EUR invoice with a rate adds a crown VAT row too, so with two rates the total
// sits at row 6.
ElementPtr _totals_block(const Json& document, bool vat_payer, const Look& look) {
    const std::string currency = document.at("currency").get<std::string>();
    const Json& totals = document.at("totals");
    std::vector<std::vector<Cell>> rows;
    auto row = [&](const std::string& label_text, const std::string& amount, const layout::StylePtr& style) {
        rows.push_back({{layout::paragraph(label_text, style)}, {layout::paragraph(amount, style)}});
    };
    const std::string kind = kind_of(document);
    const std::string rate = field(document, "rate");
    // The crown rows need EUR and a non-empty rate. The total's conversion row appears for any
    // kind, but the crown VAT rows appear only for invoices.
    const bool rate_row = currency == "EUR" && !rate.empty();
    if (vat_payer) {
        for (const Json& r : totals.at("recap")) {
            const std::string shown_rate = percent(r.at("rate").get<std::int64_t>());
            const std::int64_t vat = r.at("vat").get<std::int64_t>();
            row("Základ " + shown_rate, money::format_money(r.at("base").get<std::int64_t>(), currency), look.right);
            row("DPH " + shown_rate, money::format_money(vat, currency), look.right);
            // A tax document in a foreign currency states its tax in crowns
            // too: each rate's VAT converted by itself.
            if (rate_row && kind == "invoice")
                row("DPH " + shown_rate + " v Kč", money::format_money(money::to_czk(vat, "EUR", rate), "CZK"),
                    look.right);
        }
    }
    // The total row's index is kept so that its padding, fill and rules can be aimed at it once
    // the table exists.
    const int total_row = static_cast<int>(rows.size());
    const std::int64_t total = totals.at("total").get<std::int64_t>();
    row(kind == "invoice" ? "Celkem k úhradě" : kind == "quote" ? "Celkem za nabídku" : "Celkem",
        money::format_money(total, currency), look.total);
    if (rate_row) {
        // The rate is shown with a decimal comma, e.g. "25.125" becomes "25,125", but the original
        // string is what goes into the conversion.
        std::string shown_rate = rate;
        for (char& c : shown_rate)
            if (c == '.') c = ',';
        row("Kurz ČNB " + shown_rate + " Kč/€", money::format_money(money::to_czk(total, "EUR", rate), "CZK"), look.right);
    }
    auto t = layout::table({50 * MM, 38 * MM}, std::move(rows));
    t->place(Align::right)
        .padding(Side::right, {}, BOX_PADDING)
        .padding(Side::top, {}, 2)
        .padding(Side::bottom, {}, 2)
        .padding(Side::top, {0, total_row, -1, total_row}, 5)
        .padding(Side::bottom, {0, total_row, -1, total_row}, 7)
        .box({}, look.line_w, look.ink);
    // usporna marks the total with a 1.4 pt line only. Other templates fill it with the accent
    // colour. The conversion row, when present, is set apart by a line above it.
    if (look.tpl == "usporna") {
        t->line_above({0, total_row, -1, total_row}, 1.4, look.ink);
    } else {
        t->fill({0, total_row, -1, total_row}, look.accent)
            .line_above({0, total_row, -1, total_row}, look.line_w, look.ink);
    }
    if (rate_row) t->line_above({0, total_row + 1, -1, total_row + 1}, look.line_w, look.ink);
    return t;
}

// Keeps only the digits of the number, e.g. "FA-123-45" gives "12345". Delivery notes get "9" plus
// at most their last 9 digits, so "DL-0007" gives "90007". Other kinds get at most their last 10
// digits. A number without digits gives "" or "9".
std::string variable_symbol(const Json& document) {
    std::string digits;
    for (char c : field(document, "number"))
        if (c >= '0' && c <= '9') digits += c;
    auto last = [&](std::size_t n) { return digits.size() > n ? digits.substr(digits.size() - n) : digits; };
    return kind_of(document) == "delivery" ? "9" + last(9) : last(10);
}

// No code is made without an IBAN from the supplier's account, for cancelled documents, for
// quotes, when the style hides it, or unless the payment method is "prevod". The cancelled field
// must be present.
ElementPtr _qr_image(const Json& document, const Look& look) {
    const Json& supplier = document.at("snapshot").at("supplier");
    const auto iban = money::to_iban(field(supplier, "bank_account"));
    if (!iban || value::truthy(document.at("cancelled"))) return nullptr;
    const std::string kind = kind_of(document);
    if (kind == "quote" || !shown(look, "qr") || field(document, "payment_method") != "prevod") return nullptr;
    // Neither payment standard has a use for a code that pays nothing or
    // less, and neither can carry an amount beyond its own limit.
    const bool euro = document.at("currency") == "EUR";
    const std::int64_t total = document.at("totals").at("total").get<std::int64_t>();
    if (total <= 0 || total > (euro ? money::EPC_MAX_TOTAL : money::SPAYD_MAX_TOTAL)) return nullptr;
    // Invoices say "Faktura" and every other kind reaching this point says "Dodaci list", followed
    // by the number.
    const std::string message = std::string(kind == "invoice" ? "Faktura" : "Dodaci list") + " " + field(document, "number");
    const std::string vs = variable_symbol(document);
    // The EPC payload carries the supplier's name and puts the variable symbol into the message.
    // The SPAYD payload carries the symbol separately.
    const std::string text = euro
                                 ? money::epc_qr(*iban, field(supplier, "company_name"), total, message + " VS " + vs)
                                 : money::spayd(*iban, total, vs, message);
    // Drawn with qr::png's defaults of 6 px per module and a quiet zone of 2 modules, then scaled
    // to a QR_SIZE square.
    return layout::image_png(qr::png(qr::encode(text)), QR_SIZE, QR_SIZE, true);
}

ElementPtr _payment_block(const Json& document, double width, const Look& look) {
    // A quote gets a box with either its validity date or a note that prices are indicative, and
    // no payment method is checked.
    if (kind_of(document) == "quote") {
        const std::string due = field(document, "due_date");
        const std::string line = due.empty() ? "Ceny jsou orientační, platí po dohodě."
                                             : "Platnost nabídky do: <b>" + _czech_date(due) + "</b>";
        return _box({layout::paragraph("Nabídka", look.box_head), layout::spacer(1 * MM),
                     layout::paragraph(line, look.body)},
                    width, look);
    }
    const std::string method = field(document, "payment_method");
    const auto method_label = label(PAYMENT_LABELS, method);
    // A method without a PAYMENT_LABELS entry stops the rendering with an error that names the
    // document number and the method.
    if (!method_label)
        throw ValueError("Doklad " + field(document, "number") + " má neznámý způsob platby „" + method + "“.");
    const Json& supplier = document.at("snapshot").at("supplier");
    std::vector<std::string> lines{"Způsob platby: <b>" + std::string(*method_label) + "</b>"};
    const std::string account = field(supplier, "bank_account");
    // The account and variable symbol lines appear only for "prevod" with an account filled in.
    // The due date appears only for invoices, and the paid date for any kind. A malformed date in
    // either raises from _czech_date.
    if (!account.empty() && method == "prevod") {
        lines.push_back("Číslo účtu: <b>" + _escape(account) + "</b>");
        lines.push_back("Variabilní symbol: <b>" + variable_symbol(document) + "</b>");
    }
    if (const auto due = field(document, "due_date"); kind_of(document) == "invoice" && !due.empty())
        lines.push_back("Splatnost: <b>" + _czech_date(due) + "</b>");
    if (const auto paid = field(document, "paid_date"); !paid.empty())
        lines.push_back("Uhrazeno: <b>" + _czech_date(paid) + "</b>");
    Cell content{layout::paragraph("Platební údaje", look.box_head), layout::spacer(1 * MM),
                 layout::paragraph(text::join(lines, "<br/>"), look.body)};
    ElementPtr code = _qr_image(document, look);
    if (!code) return _box(std::move(content), width, look);
    // The QR column is QR_SIZE plus 6, which is the 3 pt padding on each side. The text column
    // gets the rest of the width.
    auto t = layout::table({width - QR_SIZE - 6, QR_SIZE + 6}, {{std::move(content), {code}}});
    t->valign({0, 0, 0, 0}, VAlign::top)
        .padding(Side::left, {0, 0, 0, 0}, BOX_PADDING)
        .valign({1, 0, 1, 0}, VAlign::middle)
        .padding(Side::left, {1, 0, 1, 0}, 3)
        .padding(Side::right, {1, 0, 1, 0}, 3)
        .padding(Side::top, {}, 4)
        .padding(Side::bottom, {}, 5);
    if (look.framed()) t->box({}, look.line_w, look.ink);
    else t->fill({}, look.cream);
    return t;
}

ElementPtr _signatures(double width, const Look& look) {
    auto t = layout::table({width / 2, width / 2},
                           {{{layout::paragraph("Předal", look.box_head)},
                             {layout::paragraph("Převzal (podpis, datum)", look.box_head)}},
                            {{}, {}}});
    // The headings sit in row 0 and row 1 is left empty at 18 mm for handwriting. Each column is
    // boxed on its own.
    t->row_height(1, 18 * MM)
        .padding(Side::top, {0, 0, -1, 0}, 3)
        .padding(Side::bottom, {0, 0, -1, 0}, 3)
        .padding(Side::left, {}, BOX_PADDING)
        .box({0, 0, 0, 1}, look.line_w, look.ink)
        .box({1, 0, 1, 1}, look.line_w, look.ink);
    return t;
}

}  // namespace temdix::pdfdoc
