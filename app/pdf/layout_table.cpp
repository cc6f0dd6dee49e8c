// Tables: fixed columns, rows as tall as their content, style commands over
// ranges of cells, repeated header rows and breaks between rows (or, for a
// row taller than a whole frame, inside it).

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "app/pdf/layout.hpp"

namespace temdix::layout {

// One style command as a builder method records it: only the fields its kind reads are set, the
// rest keep their defaults. Commands are applied in list order, so a later command over the same
// cell wins.
struct Table::Command {
    enum class Kind { valign, align, pad, fill, box, above, below, after } kind;
    Range range;
    VAlign v = VAlign::bottom;
    Align a = Align::left;
    Side side = Side::left;
    double value = 0;
    Color color{};
    Cap cap = Cap::square;
};

// The orig index lets commands and fixed heights, which are given in rows of the whole table, find
// their row again in a part made by split or in a piece of a divided row.
struct Table::Row {
    std::vector<Cell> cells;
    int orig = 0;  // the row of the whole table this one shows (or a piece of)
};

// Held by this table and by each part split from it, so a command or setting added later shows in
// all parts. rows is the whole table's row count and resolves -1 in row ranges; fixed has one slot
// per original row.
struct Table::Shared {
    std::vector<double> widths;
    std::vector<Command> commands;
    int rows = 0;
    int repeat = 0;
    Align place = Align::center;
    std::vector<std::optional<double>> fixed;
};

// A cell's paddings and placement after folding in the commands; the defaults are the cell
// defaults named on the builder methods.
struct Table::Attr {
    double left = 6, right = 6, top = 3, bottom = 3;
    VAlign v = VAlign::bottom;
    Align a = Align::left;
};

namespace {

// Tolerance so that heights which sum to exactly the space left, apart from rounding, still count
// as fitting.
constexpr double EPS = 1e-6;

// A negative index counts back from n: with n = 5, -1 gives 4 and -2 gives 3. Only one step is
// taken, so -6 gives -1 and matches no row or column.
int resolve(int i, int n) { return i < 0 ? n + i : i; }

// wrap also lays each element out at this width, which draw relies on when it draws the same
// elements at the same inner width.
double stack_height(const Cell& cell, double width) {
    double h = 0;
    for (const auto& e : cell) h += e->wrap(width);
    return h;
}

// The part of a cell's stack that fits in height, and the rest. Always
// makes progress: a first element that cannot shrink goes into the part.
std::pair<Cell, Cell> split_stack(const Cell& cell, double width, double height) {
    Cell part, rest;
    double used = 0;
    std::size_t i = 0;
    // Whole elements are taken while they fit; the first one that does not is offered a split,
    // forced only while the part is still empty. Example: height 20, elements 12 and 15 tall: the
    // first goes in (used 12), the second is asked for a part at most 8 tall.
    for (; i < cell.size(); ++i) {
        const double h = cell[i]->wrap(width);
        if (used + h <= height + EPS) {
            part.push_back(cell[i]);
            used += h;
            continue;
        }
        if (auto pieces = cell[i]->split(width, height - used, part.empty())) {
            part.push_back(pieces->first);
            rest.push_back(pieces->second);
            ++i;
        } else if (part.empty()) {
            part.push_back(cell[i]);
            ++i;
        }
        // An element that neither splits nor heads the part stays whole for the rest.
        break;
    }
    // i already points past an element that was split or taken whole, so only untouched elements
    // follow its second piece.
    rest.insert(rest.end(), cell.begin() + static_cast<std::ptrdiff_t>(i), cell.end());
    return {std::move(part), std::move(rest)};
}

}  // namespace

// Each row needs exactly one cell per column, else invalid_argument; rows get their orig numbers
// 0, 1, 2… in order and every fixed height starts unset.
Table::Table(std::vector<double> widths, std::vector<std::vector<Cell>> rows)
    : shared_(std::make_shared<Shared>()) {
    shared_->widths = std::move(widths);
    shared_->rows = static_cast<int>(rows.size());
    shared_->fixed.resize(rows.size());
    int i = 0;
    for (auto& cells : rows) {
        if (cells.size() != shared_->widths.size())
            throw std::invalid_argument("table row with a different number of cells than columns");
        rows_.push_back(Row{std::move(cells), i++});
    }
}

// Parts from split share the settings; heights_ is empty and laid_width_ -1, so the part's first
// wrap measures its own rows.
Table::Table(std::shared_ptr<Shared> shared, std::vector<Row> rows)
    : shared_(std::move(shared)), rows_(std::move(rows)) {}

TablePtr table(std::vector<double> widths, std::vector<std::vector<Cell>> rows) {
    return std::make_shared<Table>(std::move(widths), std::move(rows));
}

Table& Table::valign(Range r, VAlign v) {
    shared_->commands.push_back({.kind = Command::Kind::valign, .range = r, .v = v});
    return *this;
}
Table& Table::align(Range r, Align a) {
    shared_->commands.push_back({.kind = Command::Kind::align, .range = r, .a = a});
    return *this;
}
Table& Table::padding(Side side, Range r, double points) {
    shared_->commands.push_back({.kind = Command::Kind::pad, .range = r, .side = side, .value = points});
    return *this;
}
Table& Table::fill(Range r, Color c) {
    shared_->commands.push_back({.kind = Command::Kind::fill, .range = r, .color = c});
    return *this;
}
Table& Table::box(Range r, double width, Color c) {
    shared_->commands.push_back({.kind = Command::Kind::box, .range = r, .value = width, .color = c});
    return *this;
}
Table& Table::line_above(Range r, double width, Color c, Cap cap) {
    shared_->commands.push_back(
        {.kind = Command::Kind::above, .range = r, .value = width, .color = c, .cap = cap});
    return *this;
}
Table& Table::line_below(Range r, double width, Color c, Cap cap) {
    shared_->commands.push_back(
        {.kind = Command::Kind::below, .range = r, .value = width, .color = c, .cap = cap});
    return *this;
}
Table& Table::line_after(Range r, double width, Color c, Cap cap) {
    shared_->commands.push_back(
        {.kind = Command::Kind::after, .range = r, .value = width, .color = c, .cap = cap});
    return *this;
}
// split clamps n to between 0 and the number of rows shown.
Table& Table::repeat_rows(int n) {
    shared_->repeat = n;
    return *this;
}
// A negative row counts back from the last; an index outside the table throws std::out_of_range
// from at().
Table& Table::row_height(int row, double height) {
    shared_->fixed.at(static_cast<std::size_t>(resolve(row, shared_->rows))) = height;
    return *this;
}
Table& Table::place(Align a) {
    shared_->place = a;
    return *this;
}

// Ranges are resolved against the whole table and matched on orig. Fill, box and line commands are
// skipped here, draw handles them. Example: left padding 2 over all cells, then 10 over column 1:
// column 1 gets 10, the others 2.
Table::Attr Table::attr(int col, int orig) const {
    const int ncols = static_cast<int>(shared_->widths.size());
    Attr a;
    for (const auto& c : shared_->commands) {
        const int c0 = resolve(c.range.c0, ncols), c1 = resolve(c.range.c1, ncols);
        const int r0 = resolve(c.range.r0, shared_->rows), r1 = resolve(c.range.r1, shared_->rows);
        if (col < c0 || col > c1 || orig < r0 || orig > r1) continue;
        switch (c.kind) {
            case Command::Kind::valign: a.v = c.v; break;
            case Command::Kind::align: a.a = c.a; break;
            case Command::Kind::pad:
                switch (c.side) {
                    case Side::left: a.left = c.value; break;
                    case Side::right: a.right = c.value; break;
                    case Side::top: a.top = c.value; break;
                    case Side::bottom: a.bottom = c.value; break;
                }
                break;
            default: break;
        }
    }
    return a;
}

// Columns have fixed widths, so the frame width serves only as the cache key; a row is as tall as
// its tallest cell stack plus that cell's top and bottom padding.
double Table::wrap(double width) {
    if (std::abs(laid_width_ - width) < EPS && heights_.size() == rows_.size()) {
        double h = 0;
        for (double r : heights_) h += r;
        return h;
    }
    const std::size_t ncols = shared_->widths.size();
    heights_.clear();
    double total = 0;
    for (const Row& row : rows_) {
        double h = 0;
        for (std::size_t c = 0; c < ncols; ++c) {
            const Attr a = attr(static_cast<int>(c), row.orig);
            const double inner = shared_->widths[c] - a.left - a.right;
            h = std::max(h, stack_height(row.cells[c], inner) + a.top + a.bottom);
        }
        // A fixed height replaces the measured one, even when the content is taller.
        if (const auto& fixed = shared_->fixed[static_cast<std::size_t>(row.orig)]) h = *fixed;
        heights_.push_back(h);
        total += h;
    }
    laid_width_ = width;
    return total;
}

std::optional<std::pair<ElementPtr, ElementPtr>> Table::split(double width, double height, bool forced) {
    wrap(width);
    const std::size_t n = rows_.size();
    const std::size_t head = std::min<std::size_t>(static_cast<std::size_t>(std::max(shared_->repeat, 0)), n);
    std::size_t fit = 0;
    double used = 0;
    while (fit < n && used + heights_[fit] <= height + EPS) used += heights_[fit++];
    // All rows fit: nothing to split.
    if (fit >= n) return std::nullopt;
    auto part = [&](std::vector<Row> rows) -> ElementPtr {
        return std::shared_ptr<Table>(new Table(shared_, std::move(rows)));
    };
    using Diff = std::ptrdiff_t;
    const std::vector<Row> header(rows_.begin(), rows_.begin() + static_cast<Diff>(head));
    // Rows beyond the header fit: the first part ends before row fit, and the rest starts with a
    // copy of the header rows. With one header row in the example above, the rest shows rows 0, 2,
    // 3.
    if (fit > head) {
        std::vector<Row> first(rows_.begin(), rows_.begin() + static_cast<Diff>(fit));
        std::vector<Row> rest = header;
        rest.insert(rest.end(), rows_.begin() + static_cast<Diff>(fit), rows_.end());
        return std::pair{part(std::move(first)), part(std::move(rest))};
    }
    // Unforced, a table where only its header fits moves on whole.
    if (!forced) return std::nullopt;
    // Not one row fits an empty frame: the first row below the header is
    // divided inside its cells, each part keeping the cells' paddings.
    const std::size_t r = head < n ? head : 0;
    const Row& row = rows_[r];
    // A row with a fixed height is never divided.
    if (shared_->fixed[static_cast<std::size_t>(row.orig)]) return std::nullopt;
    // Header rows above r keep their full height in the first part, so the cells get what remains.
    double above = 0;
    for (std::size_t i = 0; i < r; ++i) above += heights_[i];
    Row top{{}, row.orig}, bottom{{}, row.orig};
    bool divided = false;
    for (std::size_t c = 0; c < shared_->widths.size(); ++c) {
        const Attr a = attr(static_cast<int>(c), row.orig);
        auto [piece, rest] = split_stack(row.cells[c], shared_->widths[c] - a.left - a.right,
                                         height - above - a.top - a.bottom);
        if (!rest.empty()) divided = true;
        top.cells.push_back(std::move(piece));
        bottom.cells.push_back(std::move(rest));
    }
    // No cell had anything left over, so dividing would not help.
    if (!divided) return std::nullopt;
    std::vector<Row> first(rows_.begin(), rows_.begin() + static_cast<Diff>(r));
    first.push_back(std::move(top));
    // When the divided row is itself a header row, the rest gets no header copy in front of it.
    std::vector<Row> rest = r < head ? std::vector<Row>{} : header;
    rest.push_back(std::move(bottom));
    rest.insert(rest.end(), rows_.begin() + static_cast<Diff>(r + 1), rows_.end());
    return std::pair{part(std::move(first)), part(std::move(rest))};
}

void Table::draw(cairo_t* cr, double x, double top, double width) {
    wrap(width);
    const std::size_t ncols = shared_->widths.size();
    const int nshown = static_cast<int>(rows_.size());
    double tw = 0;
    for (double w : shared_->widths) tw += w;
    // Example: a 300-point table in a 400-point frame, centred, starts 50 points right of x; in a
    // 200-point frame it starts 50 points left of x.
    const double left = shared_->place == Align::right ? x + width - tw
                        : shared_->place == Align::left ? x
                                                        : x + (width - tw) / 2;
    std::vector<double> xs{left}, ys{top};
    for (double w : shared_->widths) xs.push_back(xs.back() + w);
    for (double h : heights_) ys.push_back(ys.back() + h);

    // The shown rows a command's range covers: the rows of a part are in
    // ascending order of the rows they show, so these are one run.
    struct Span {
        int c0, c1, p0, p1;
        bool empty() const { return p0 > p1 || c0 > c1; }
    };
    // Columns are clipped to the table; rows are the shown positions whose orig falls in the
    // range. A range showing no row here keeps p0 = nshown, p1 = -1 and counts as empty.
    auto span = [&](const Range& r) {
        Span s{resolve(r.c0, static_cast<int>(ncols)), resolve(r.c1, static_cast<int>(ncols)), nshown, -1};
        s.c0 = std::max(s.c0, 0);
        s.c1 = std::min(s.c1, static_cast<int>(ncols) - 1);
        const int r0 = resolve(r.r0, shared_->rows), r1 = resolve(r.r1, shared_->rows);
        for (int p = 0; p < nshown; ++p) {
            const int o = rows_[static_cast<std::size_t>(p)].orig;
            if (o < r0 || o > r1) continue;
            s.p0 = std::min(s.p0, p);
            s.p1 = std::max(s.p1, p);
        }
        return s;
    };
    auto colour = [&](Color c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); };
    auto X = [&](int c) { return xs[static_cast<std::size_t>(c)]; };
    auto Y = [&](int p) { return ys[static_cast<std::size_t>(p)]; };

    // Fills go first, so content and lines are drawn over them.
    for (const auto& c : shared_->commands) {
        if (c.kind != Command::Kind::fill) continue;
        const Span s = span(c.range);
        if (s.empty()) continue;
        colour(c.color);
        cairo_rectangle(cr, X(s.c0), Y(s.p0), X(s.c1 + 1) - X(s.c0), Y(s.p1 + 1) - Y(s.p0));
        cairo_fill(cr);
    }

    for (int p = 0; p < nshown; ++p) {
        const Row& row = rows_[static_cast<std::size_t>(p)];
        for (std::size_t c = 0; c < ncols; ++c) {
            const Attr a = attr(static_cast<int>(c), row.orig);
            const double inner = shared_->widths[c] - a.left - a.right;
            const Cell& cell = row.cells[c];
            const double h = stack_height(cell, inner);
            double y = Y(p) + a.top;
            // Example, bottom: a row 30 tall, bottom padding 3, content 12: content starts 15
            // above the row's lower edge.
            if (a.v == VAlign::bottom) y = Y(p + 1) - a.bottom - h;
            else if (a.v == VAlign::middle) y = Y(p) + a.top + (heights_[static_cast<std::size_t>(p)] - a.top - a.bottom - h) / 2;
            for (const auto& e : cell) {
                const double eh = e->wrap(inner);
                const double ew = e->used_width(inner);
                // used_width lets a narrower element such as an image be placed by align;
                // paragraphs report the full width and place their lines themselves.
                double ex = xs[c] + a.left;
                if (a.a == Align::center) ex += (inner - ew) / 2;
                else if (a.a == Align::right) ex += inner - ew;
                e->draw(cr, ex, y, inner);
                y += eh;
            }
        }
    }

    // Lines and boxes go last, so cell content cannot cover them.
    for (const auto& c : shared_->commands) {
        using K = Command::Kind;
        if (c.kind != K::box && c.kind != K::above && c.kind != K::below && c.kind != K::after) continue;
        const Span s = span(c.range);
        if (s.empty()) continue;
        colour(c.color);
        cairo_set_line_width(cr, c.value);
        cairo_set_line_cap(cr, c.cap == Cap::butt ? CAIRO_LINE_CAP_BUTT : CAIRO_LINE_CAP_SQUARE);
        // Mitred joins close the corners of a box.
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
        if (c.kind == K::box) {
            cairo_rectangle(cr, X(s.c0), Y(s.p0), X(s.c1 + 1) - X(s.c0), Y(s.p1 + 1) - Y(s.p0));
        } else if (c.kind == K::after) {
            // Each column in the range gets the line at its right edge, the last column's
            // included.
            for (int col = s.c0; col <= s.c1; ++col) {
                cairo_move_to(cr, X(col + 1), Y(s.p0));
                cairo_line_to(cr, X(col + 1), Y(s.p1 + 1));
            }
        } else {
            // Each shown row in the span gets its own line, so a range over several rows draws
            // between all of them.
            for (int p = s.p0; p <= s.p1; ++p) {
                const double y = c.kind == K::above ? Y(p) : Y(p + 1);
                cairo_move_to(cr, X(s.c0), y);
                cairo_line_to(cr, X(s.c1 + 1), y);
            }
        }
        // One stroke per command, so all its segments share its width, colour and cap.
        cairo_stroke(cr);
    }
}

}  // namespace temdix::layout
