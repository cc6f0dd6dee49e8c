#pragma once
// The shop's documents as A4 PDF files: the look a style record chooses, the
// blocks of a document from the title band to the footer notes, and the page
// decoration. A document record is the mapping documents::render builds (or a
// sample document); a style record is what the look designer edits.

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/json.hpp"
#include "app/pdf/layout.hpp"

namespace temdix::pdfdoc {

using layout::MM;

// ---- the look ----

// The full style with every key at its default, in the stored key order.
extern const Json DEFAULT_STYLE;

// style completed with the defaults: every default key in order, then the
// given entries (a given key keeps the default's place, a new key goes after
// them); show is merged the same way one level down. null, false, 0, "", []
// and {} count as no style (or no show); any other value that is not an
// object is refused with a ValueError. The result shares nothing with either.
Json full_style(const Json& style);

// Refuses with a ValueError in Czech a full style that the rendering could
// not draw (a colour that is not "#" and six hex digits), before any font is
// touched. Whatever renders, the preview and the test print included, and
// whatever stores a look check it here.
void check_style(const Json& st);

struct FontFiles {
    std::string_view key;
    std::string_view regular;
    std::string_view bold;
};
// The seven families a style may name, in the order the designer lists them:
// metric twins of the office faces, as the system's font packages install them.
inline constexpr std::array<FontFiles, 7> FONTS{{
    {"arial", "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
     "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf"},
    {"calibri", "/usr/share/fonts/truetype/crosextra/Carlito-Regular.ttf",
     "/usr/share/fonts/truetype/crosextra/Carlito-Bold.ttf"},
    {"georgia", "/usr/share/fonts/truetype/dejavu/DejaVuSerifCondensed.ttf",
     "/usr/share/fonts/truetype/dejavu/DejaVuSerifCondensed-Bold.ttf"},
    {"verdana", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
     "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"},
    {"segoe", "/usr/share/fonts/truetype/open-sans/OpenSans-Regular.ttf",
     "/usr/share/fonts/truetype/open-sans/OpenSans-Bold.ttf"},
    {"tahoma", "/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf"},
    {"trebuchet", "/usr/share/fonts/truetype/lato/Lato-Regular.ttf",
     "/usr/share/fonts/truetype/lato/Lato-Bold.ttf"},
}};

// The face names ("T-arial", "T-arial-Bold") of a font key, registering the
// family on its first use; an unknown key means arial. A missing file fails
// with a fonts::Error naming it; no other family stands in.
std::pair<std::string, std::string> _font(std::string_view key);

inline constexpr double FRAME_PADDING = 6;
inline constexpr double BOX_PADDING = 7;
inline constexpr double BOX_LINE = 0.9;
inline constexpr double PAGE_FRAME_MARGIN = 11 * MM;
inline constexpr double QR_SIZE = 24 * MM;
inline constexpr layout::Color LINE{201 / 255.0, 208 / 255.0, 210 / 255.0};
inline constexpr layout::Color STEEL{86 / 255.0, 101 / 255.0, 111 / 255.0};

// The resolved appearance of one rendering, made once from a full style.
struct Look {
    // A style that check_style refuses is refused here the same way.
    explicit Look(Json st);

    Json st;
    std::string tpl;
    layout::Color ink, accent, cream;
    double line_w = 0.6;
    layout::StylePtr body, small, title, number, box_head, right, cell_head, cell_head_right, total;

    // Content boxes outlined (true) or set off by a cream fill (false).
    bool framed() const;
};

// ---- the document ----

struct Label {
    std::string_view key;
    std::string_view text;
};
// The printed title of each kind (a VAT payer's invoice has its own).
inline constexpr std::array<Label, 3> TITLES{
    {{"invoice", "Faktura"}, {"delivery", "Dodací list"}, {"quote", "Cenová nabídka"}}};
inline constexpr std::string_view TAX_INVOICE_TITLE = "Faktura – daňový doklad";
// The default label in front of the billing text, per kind.
inline constexpr std::array<Label, 3> BILLING{
    {{"invoice", "Fakturujeme Vám"}, {"delivery", "Dodáváme Vám"}, {"quote", "Nabízíme Vám"}}};
// The payment methods a document may carry, with their printed names.
inline constexpr std::array<Label, 3> PAYMENT_LABELS{
    {{"prevod", "Převodem"}, {"hotove", "Hotově"}, {"karta", "Kartou"}}};
// The text of key in a table, or none.
std::optional<std::string_view> label(const std::array<Label, 3>& table, std::string_view key);

// Writes the document as a PDF file at target (atomically: a failure leaves
// the file there as it was) in the given style, completed with the
// defaults. Renders of the whole process run one at a time. Answers target.
// A document the shop hands on is readable by all, as the documents folder
// is; a sample the program keeps in its data folder is the owner's alone.
std::filesystem::path render(const Json& document, const std::filesystem::path& target,
                             const Json& style = nullptr, files::Readers readers = files::Readers::Everyone);

// A logo file that exists but cannot be read is refused with a ValueError in
// Czech. A document renders without such a logo (and a WARNING in the log);
// the look designer's preview checks here first, so the user learns why.
void check_logo(const std::filesystem::path& file);

// The numeric payment reference of an invoice (its number's last 10 digits)
// or a delivery note ("9" and the last 9).
std::string variable_symbol(const Json& document);

// The blocks of a document, top to bottom. Texts from the record are escaped
// into the markup here; an absent optional field counts as empty.
std::string _escape(std::string_view text);
// "5. 3. 2026"; anything but a valid ISO date is refused with a ValueError.
std::string _czech_date(const Json& iso);
// The quantity as its amount is computed from it (money::quantity_text):
// 2,5; 1 234 567; 0,00001.
std::string _quantity(const Json& value);
layout::ElementPtr _box(layout::Cell content, double width, const Look& look, double pad_top = 5,
                        double pad_bottom = 7);
layout::ElementPtr _party(const Json& party, std::string_view name_key, const Look& look, bool contact);
layout::ElementPtr _parties(const Json& snapshot, double width, const Look& look);
// nullptr when the line is not shown.
layout::ElementPtr _billing_line(const Json& document, const Look& look);
layout::ElementPtr _vehicle_line(const Json& document, const Look& look);
// The centred logo (when it stands in the centre), then the title band.
std::vector<layout::ElementPtr> _head(const Json& document, std::string_view title, double width,
                                      const Look& look);
layout::ElementPtr _items_table(const Json& document, bool vat_payer, double width, const Look& look);
layout::ElementPtr _totals_block(const Json& document, bool vat_payer, const Look& look);
// nullptr when the document carries no code.
layout::ElementPtr _qr_image(const Json& document, const Look& look);
layout::ElementPtr _payment_block(const Json& document, double width, const Look& look);
layout::ElementPtr _signatures(double width, const Look& look);

}  // namespace temdix::pdfdoc
