#pragma once
// A small flowing page-layout engine for the shop's documents, on cairo and
// pango: styled paragraphs with a little inline markup, spacers, images,
// tables and keep-together groups flow down one frame a page; a per-page
// callback draws what every page carries. Measures are points, y grows
// downwards inside the engine; the page canvas speaks PDF coordinates (y up).
//
// The shaping state is process-wide: every build takes render_lock(), and a
// caller that measures or builds several things as one piece of work (a whole
// document) holds it for all of them.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/core/errors.hpp"
#include "app/core/files.hpp"

typedef struct _cairo cairo_t;

namespace temdix::layout {

inline constexpr double MM = 72.0 / 25.4;
inline constexpr double A4_WIDTH = 210 * MM;
inline constexpr double A4_HEIGHT = 297 * MM;

// The one lock of all layout work in the process.
std::unique_lock<std::recursive_mutex> render_lock();

struct Color {
    double r = 0, g = 0, b = 0;
    // "#RRGGBB" (either case); anything else gives none.
    static std::optional<Color> parse(std::string_view text);
    bool operator==(const Color&) const = default;
};
inline constexpr Color BLACK{0, 0, 0};
inline constexpr Color WHITE{1, 1, 1};

enum class Align { left, center, right };
enum class VAlign { top, middle, bottom };

// A named paragraph style; an attribute it leaves unset comes from its parent.
struct ParagraphStyle {
    std::string name;
    std::shared_ptr<const ParagraphStyle> parent;
    std::optional<std::string> face;  // a registered face name ("T-arial-Bold")
    std::optional<double> size;
    std::optional<double> leading;
    std::optional<Color> color;
    std::optional<Align> align;

    std::string font() const;
    double font_size() const;      // 10 at the root
    double line_leading() const;   // 12 at the root
    Color text_color() const;      // black at the root
    Align alignment() const;       // left at the root
};
using StylePtr = std::shared_ptr<const ParagraphStyle>;

// Something that flows down a frame.
class Element;
using ElementPtr = std::shared_ptr<Element>;

class Element {
public:
    virtual ~Element() = default;
    // The height this element takes at the given width.
    virtual double wrap(double width) = 0;
    // The width it covers when laid out in width (images: their own width).
    virtual double used_width(double width) { return width; }
    // A first part no taller than height and the rest; none when no split
    // helps. forced: the element heads an empty frame, so a first part must
    // be given even if it overflows.
    virtual std::optional<std::pair<ElementPtr, ElementPtr>> split(double width, double height,
                                                                   bool forced);
    // Draws with the top-left corner at (x, top), after wrap(width).
    virtual void draw(cairo_t* cr, double x, double top, double width) = 0;
    // Spacers vanish at a page end; groups are placed whole or not at all.
    virtual bool is_spacer() const { return false; }
    virtual const std::vector<ElementPtr>* group() const { return nullptr; }
};

// The markup: <b>, </b>, <br/>, &nbsp;, &amp;, &lt;, &gt;; other tags or
// entities throw std::invalid_argument. White space collapses to one blank,
// the no-break space stays and never breaks. Control characters other than
// tab and line break are dropped, here as in all text of a page.
ElementPtr paragraph(std::string_view markup, StylePtr style);
ElementPtr spacer(double height);
// A picture at width × height with its transparency. From a file through the
// program's image reader (so its limits hold), or from PNG bytes. nearest:
// every pixel a sharp square (codes meant for scanners).
ElementPtr image_file(const std::filesystem::path& file, double width, double height,
                      bool nearest = false);
ElementPtr image_png(std::string png, double width, double height, bool nearest = false);
// Moved whole to the next page when the rest of the page is too short; flowed
// like its parts when it is taller than a whole frame.
ElementPtr keep_together(std::vector<ElementPtr> parts);

// A cell holds a stack of elements, top to bottom; empty is an empty cell.
using Cell = std::vector<ElementPtr>;

// First and last (column, row) of a command; -1 is the last one.
struct Range {
    int c0 = 0, r0 = 0, c1 = -1, r1 = -1;
};
enum class Side { left, right, top, bottom };
enum class Cap { square, butt };

class Table : public Element {
public:
    Table(std::vector<double> widths, std::vector<std::vector<Cell>> rows);

    // Commands, applied in the order given. Cell defaults: paddings 6 left
    // and right, 3 top and bottom, content at the bottom, left-aligned.
    Table& valign(Range r, VAlign v);
    // Horizontal place of content that is not a paragraph (paragraphs align
    // themselves by their style).
    Table& align(Range r, Align a);
    Table& padding(Side side, Range r, double points);
    Table& fill(Range r, Color c);
    Table& box(Range r, double width, Color c);
    Table& line_above(Range r, double width, Color c, Cap cap = Cap::square);
    Table& line_below(Range r, double width, Color c, Cap cap = Cap::square);
    Table& line_after(Range r, double width, Color c, Cap cap = Cap::square);
    // Rows repeated at the top of every further part.
    Table& repeat_rows(int n);
    // A fixed height for one row instead of its content's.
    Table& row_height(int row, double height);
    // Where the table stands in a wider or narrower frame: centred (the
    // default, overhanging equally when wider) or against the right edge.
    Table& place(Align a);

    double wrap(double width) override;
    std::optional<std::pair<ElementPtr, ElementPtr>> split(double width, double height,
                                                           bool forced) override;
    void draw(cairo_t* cr, double x, double top, double width) override;

    struct Command;
    struct Row;
    struct Shared;
    struct Attr;

private:
    Attr attr(int col, int orig) const;
    explicit Table(std::shared_ptr<Shared> shared, std::vector<Row> rows);
    std::shared_ptr<Shared> shared_;
    std::vector<Row> rows_;
    std::vector<double> heights_;
    double laid_width_ = -1;
};
using TablePtr = std::shared_ptr<Table>;
TablePtr table(std::vector<double> widths, std::vector<std::vector<Cell>> rows);

// s without the C0 control characters but tab, line feed and carriage
// return: a NUL would end the text there, the others print as boxes.
std::string printable(std::string_view s);
// The same as one line: each line break (CR LF, CR or LF) a blank. The page
// canvas draws a text as one line, so nothing after a break goes missing.
std::string one_line(std::string_view s);

// Drawing on a page in PDF coordinates: origin bottom left, y up, points.
class Canvas {
public:
    Canvas(cairo_t* cr, double page_height);
    void save();
    void restore();
    void stroke_color(Color c);
    void fill_color(Color c, double opacity = 1.0);
    void line_width(double w);
    void stroke_rect(double x, double y, double w, double h);
    void font(std::string_view face, double size);
    // One line of plain text, its baseline at y; a line break in it is a blank.
    void text(double x, double y, std::string_view s);
    void text_right(double x, double y, std::string_view s);
    void text_centred(double x, double y, std::string_view s);
    double text_width(std::string_view s);
    void translate(double dx, double dy);
    // Counter-clockwise, in degrees.
    void rotate(double degrees);

private:
    void show(double x, double y, std::string_view s, double shift);
    cairo_t* cr_;
    double page_height_;
    std::string face_;
    double size_ = 10;
    Color fill_{};
    double opacity_ = 1.0;
    Color stroke_{};
};

struct Template {
    double page_width = A4_WIDTH;
    double page_height = A4_HEIGHT;
    double left = 72, right = 72, top = 72, bottom = 72;
    double frame_padding = 6;
    std::string title;
    std::string author;
    // Runs at the start of every page, before its content; pages count from 1.
    std::function<void(Canvas&, int page)> on_page;
};

// A target that cannot be written.
class WriteError : public ValueError {
public:
    explicit WriteError(const std::string& sentence, std::error_code why = {}) : ValueError(sentence), why_(why) {}
    // What the system answered the write, where it answered.
    const std::error_code& why() const { return why_; }

private:
    std::error_code why_;
};

// The PDF of the story, in memory. Layout failures throw.
std::string build(const Template& t, std::vector<ElementPtr> story);
// The story written to target: a temporary file beside it, renamed over it
// once whole, so a failed build leaves the old file as it was. The file is
// readable by readers.
void build_file(const Template& t, std::vector<ElementPtr> story,
                const std::filesystem::path& target, files::Readers readers = files::Readers::Everyone);
// Writes bytes to target the same atomic way; WriteError when it cannot.
void write_atomic(const std::filesystem::path& target, std::string_view bytes,
                  files::Readers readers = files::Readers::Everyone);

// How many pages the last build in this thread made.
int last_page_count();

}  // namespace temdix::layout
