// The flow of a story down the pages, the simple elements, the page canvas
// and the output file.

#include "app/pdf/layout.hpp"

#include <cairo-pdf.h>
#include <cairo.h>

#include <cmath>
#include <deque>
#include <stdexcept>
#include <system_error>

#include "app/core/files.hpp"
#include "app/photos/image.hpp"

namespace temdix::layout {

// A recursive mutex, so a thread already holding it can call build and lock it again. The static
// is created on first use.
std::unique_lock<std::recursive_mutex> render_lock() {
    static std::recursive_mutex mutex;
    return std::unique_lock(mutex);
}

// Accepts only "#" and six hex digits in either case; "#fff" or "#ff80zz" gives nullopt. Example:
// "#FF8000" gives 1.0, 128/255 ≈ 0.502 and 0.
std::optional<Color> Color::parse(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') return std::nullopt;
    int v[3];
    for (int i = 0; i < 3; ++i) {
        int n = 0;
        for (char c : text.substr(1 + 2 * i, 2)) {
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return std::nullopt;
            n = n * 16 + d;
        }
        v[i] = n;
    }
    return Color{v[0] / 255.0, v[1] / 255.0, v[2] / 255.0};
}

// ---- styles ----

std::string ParagraphStyle::font() const {
    // Each getter takes the style's own value, else asks up the parent chain, else falls back to a
    // default: no face, size 10, leading 12, black, left.
    return face ? *face : parent ? parent->font() : std::string();
}
double ParagraphStyle::font_size() const { return size ? *size : parent ? parent->font_size() : 10; }
double ParagraphStyle::line_leading() const {
    return leading ? *leading : parent ? parent->line_leading() : 12;
}
Color ParagraphStyle::text_color() const { return color ? *color : parent ? parent->text_color() : BLACK; }
Align ParagraphStyle::alignment() const { return align ? *align : parent ? parent->alignment() : Align::left; }

// ---- simple elements ----

std::optional<std::pair<ElementPtr, ElementPtr>> Element::split(double, double, bool) {
    // By default an element cannot be divided; build then moves it to a fresh page or lets it
    // overflow.
    return std::nullopt;
}

namespace {

class Spacer : public Element {
public:
    explicit Spacer(double h) : h_(h) {}
    // Takes up its height and draws nothing; build drops a spacer that does not fit and starts a
    // new page instead.
    double wrap(double) override { return h_; }
    void draw(cairo_t*, double, double, double) override {}
    bool is_spacer() const override { return true; }

private:
    double h_;
};

// Hands cairo the next length bytes of the PNG and advances the view. Asking past the end reports
// a read error, which surfaces as a failed surface.
cairo_status_t read_bytes(void* closure, unsigned char* data, unsigned int length) {
    auto* rest = static_cast<std::string_view*>(closure);
    if (rest->size() < length) return CAIRO_STATUS_READ_ERROR;
    std::copy_n(rest->data(), length, data);
    rest->remove_prefix(length);
    return CAIRO_STATUS_SUCCESS;
}

class Picture : public Element {
public:
    Picture(std::string png, double w, double h, bool nearest) : w_(w), h_(h), nearest_(nearest) {
        // The view points into png, which lives until the constructor returns; cairo reads the
        // stream within the create call.
        std::string_view rest = png;
        surface_ = cairo_image_surface_create_from_png_stream(read_bytes, &rest);
        if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(surface_);
            throw image::Error("Obrázek se nepodařilo načíst.");
        }
    }
    ~Picture() override { cairo_surface_destroy(surface_); }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;

    double wrap(double) override { return h_; }
    double used_width(double) override { return w_; }
    void draw(cairo_t* cr, double x, double top, double) override {
        const int pw = cairo_image_surface_get_width(surface_);
        const int ph = cairo_image_surface_get_height(surface_);
        // A zero-sized surface or box draws nothing, which also avoids dividing by zero in the
        // scale.
        if (pw <= 0 || ph <= 0 || w_ <= 0 || h_ <= 0) return;
        cairo_save(cr);
        cairo_translate(cr, x, top);
        // Scales pixels to the box: a 600 × 300 pixel image in a 150 × 75 box is scaled by 0.25 on
        // both axes. The rectangle is then given in pixel units.
        cairo_scale(cr, w_ / pw, h_ / ph);
        cairo_set_source_surface(cr, surface_, 0, 0);
        // Nearest keeps hard pixel edges when enlarged; otherwise cairo's good filter smooths
        // them.
        cairo_pattern_set_filter(cairo_get_source(cr), nearest_ ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
        cairo_rectangle(cr, 0, 0, pw, ph);
        cairo_fill(cr);
        cairo_restore(cr);
    }

private:
    cairo_surface_t* surface_ = nullptr;
    double w_, h_;
    bool nearest_;
};

class Group : public Element {
public:
    explicit Group(std::vector<ElementPtr> parts) : parts_(std::move(parts)) {}
    // Its height is the sum of its parts at this width; build either places it whole or unpacks
    // it.
    double wrap(double width) override {
        double h = 0;
        for (auto& p : parts_) h += p->wrap(width);
        return h;
    }
    void draw(cairo_t* cr, double x, double top, double width) override {
        for (auto& p : parts_) {
            // Each part is wrapped again to learn how far to move down before drawing the next.
            const double h = p->wrap(width);
            p->draw(cr, x, top, width);
            top += h;
        }
    }
    // Exposing the parts lets build put them back into the queue one by one.
    const std::vector<ElementPtr>* group() const override { return &parts_; }

private:
    std::vector<ElementPtr> parts_;
};

// Per thread, so last_page_count reports the page count of the last build finished on the calling
// thread.
thread_local int pages_made = 0;

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    // Collects cairo's PDF output in memory and returns success on each call.
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

ElementPtr spacer(double height) { return std::make_shared<Spacer>(height); }

ElementPtr image_png(std::string png, double width, double height, bool nearest) {
    return std::make_shared<Picture>(std::move(png), width, height, nearest);
}

ElementPtr image_file(const std::filesystem::path& file, double width, double height, bool nearest) {
    // The file is decoded and re-encoded as PNG at compression 1, so Picture can read it through
    // cairo's PNG loader.
    return image_png(image::Image::open_file(file).png({.compression = 1}), width, height, nearest);
}

ElementPtr keep_together(std::vector<ElementPtr> parts) { return std::make_shared<Group>(std::move(parts)); }

// ---- canvas ----

Canvas::Canvas(cairo_t* cr, double page_height) : cr_(cr), page_height_(page_height) {
    // Flips the y axis: afterwards y = 0 is the page's bottom edge and y grows upwards. on_page
    // therefore draws bottom-up, while the story flows top-down.
    cairo_translate(cr_, 0, page_height_);
    cairo_scale(cr_, 1, -1);
}
void Canvas::save() { cairo_save(cr_); }
void Canvas::restore() { cairo_restore(cr_); }
// The stroke color is only stored here; stroke_rect applies it.
void Canvas::stroke_color(Color c) { stroke_ = c; }
void Canvas::fill_color(Color c, double opacity) {
    fill_ = c;
    opacity_ = opacity;
}
void Canvas::line_width(double w) { cairo_set_line_width(cr_, w); }
void Canvas::stroke_rect(double x, double y, double w, double h) {
    cairo_set_source_rgb(cr_, stroke_.r, stroke_.g, stroke_.b);
    cairo_rectangle(cr_, x, y, w, h);
    cairo_stroke(cr_);
}
void Canvas::translate(double dx, double dy) { cairo_translate(cr_, dx, dy); }
// Takes degrees and converts them to the radians cairo expects.
void Canvas::rotate(double degrees) { cairo_rotate(cr_, degrees * M_PI / 180.0); }

// ---- the flow ----

std::string build(const Template& t, std::vector<ElementPtr> story) {
    // Held for the whole build, which shapes text through the shared font context.
    auto lock = render_lock();
    std::string out;
    cairo_surface_t* surface =
        cairo_pdf_surface_create_for_stream(append_bytes, &out, t.page_width, t.page_height);
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, printable(t.title).c_str());
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_AUTHOR, printable(t.author).c_str());
    cairo_t* cr = cairo_create(surface);
    // Destroys the context and the surface on every exit, including a throw from an element or
    // from on_page.
    struct Release {
        cairo_t* cr;
        cairo_surface_t* s;
        ~Release() {
            cairo_destroy(cr);
            cairo_surface_destroy(s);
        }
    } release{cr, surface};

    // Example: an A4 page of 595 × 842 with margins of 40 and a padding of 6 gives a frame
    // starting at 46, 46, 503 wide, with its bottom at 796.
    const double fx = t.left + t.frame_padding;
    const double fy = t.top + t.frame_padding;
    const double fw = t.page_width - t.left - t.right - 2 * t.frame_padding;
    const double bottom = t.page_height - t.bottom - t.frame_padding;
    int page = 0;
    double y = fy;
    bool empty = true;  // nothing but spacers on this page yet
    auto new_page = [&] {
        // The page before is finished only once a first page exists.
        if (page > 0) cairo_show_page(cr);
        ++page;
        if (t.on_page) {
            // on_page draws between save and restore, so its transforms and flipped axis do not
            // leak into the story.
            cairo_save(cr);
            Canvas canvas(cr, t.page_height);
            t.on_page(canvas, page);
            cairo_restore(cr);
        }
        y = fy;
        empty = true;
    };
    // place advances y by the given height; spacers do not mark the page as used.
    auto place = [&](const ElementPtr& e, double h) {
        e->draw(cr, fx, y, fw);
        y += h;
        if (!e->is_spacer()) empty = false;
    };

    std::deque<ElementPtr> queue(story.begin(), story.end());
    new_page();
    while (!queue.empty()) {
        ElementPtr e = queue.front();
        const double h = e->wrap(fw);
        const double room = bottom - y;
        // The 1e-6 slack lets an element that fills the room exactly still fit despite rounding.
        if (h <= room + 1e-6) {
            queue.pop_front();
            place(e, h);
            continue;
        }
        if (e->is_spacer()) {
            queue.pop_front();
            new_page();
            continue;
        }
        if (const auto* parts = e->group()) {
            // A group that is not at the top of its page but would fit in an empty frame moves
            // whole to the next page. One that cannot fit even there is unpacked, and its parts
            // flow on.
            if (y > fy + 1e-6 && h <= bottom - fy + 1e-6) {
                new_page();
                continue;
            }
            queue.pop_front();
            queue.insert(queue.begin(), parts->begin(), parts->end());
            continue;
        }
        // The first part of a split goes into the remaining room, and the rest returns to the
        // queue's front to start the next page. empty tells the element whether this page holds
        // anything yet.
        if (auto parts = e->split(fw, room, empty)) {
            place(parts->first, parts->first->wrap(fw));
            queue.front() = parts->second;
            new_page();
            continue;
        }
        // An indivisible element that is not first on the page moves to a fresh page and is
        // measured again there.
        if (!empty) {
            new_page();
            continue;
        }
        // Taller than a whole frame and not divisible: it overflows this page.
        queue.pop_front();
        place(e, h);
    }
    // Finishing flushes the last page through append_bytes; an error on the way shows only in the
    // status afterwards.
    cairo_surface_finish(surface);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error(std::string("PDF output failed: ") +
                                 cairo_status_to_string(cairo_surface_status(surface)));
    // Set only after a successful build, so a failing build leaves the previous count.
    pages_made = page;
    return out;
}

int last_page_count() { return pages_made; }

void write_atomic(const std::filesystem::path& target, std::string_view bytes, files::Readers readers) {
    // What killed writes of builds before the ledger left in the folder goes
    // first; a write the ledger names, killed or still going on in another
    // program, is left to the ledger's sweep at the next start.
    files::remove_abandoned(target.parent_path());
    try {
        files::write_whole(target, bytes, readers);
    } catch (const std::system_error& e) {
        // The system error code is kept inside WriteError for callers that look at the cause.
        throw WriteError("PDF se nepodařilo uložit do " + target.string() + ".", e.code());
    }
}

void build_file(const Template& t, std::vector<ElementPtr> story, const std::filesystem::path& target,
                files::Readers readers) {
    // The whole PDF is built in memory first, so a failed build never touches target.
    write_atomic(target, build(t, std::move(story)), readers);
}

}  // namespace temdix::layout
