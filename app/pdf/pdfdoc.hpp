#pragma once
// The shop's documents as A4 PDF files: the look a style record chooses, the
// blocks of a document from the title band to the footer notes, and the page
// decoration. A document record is the mapping documents::render builds (or a
// sample document); a style record is what the look designer edits.

#include <array>
#include <filesystem>
#include <memory>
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
    // A colour that is not "#" and six hex digits is refused with a
    // ValueError before any font is touched.
    explicit Look(Json st);

    Json st;
    std::string tpl;
    layout::Color ink, accent, cream;
    double line_w = 0.6;
    layout::StylePtr body, small, title, number, box_head, right, cell_head, cell_head_right, total;

    // Content boxes outlined (true) or set off by a cream fill (false).
    bool framed() const;
};

}  // namespace temdix::pdfdoc
