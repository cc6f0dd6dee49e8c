/*
 * Reads pictures through libvips from files, from bytes in memory or from raw screen pixels, and
 * then turns, flattens, converts, resizes, crops and encodes them. Files and bytes only open
 * through a fixed set of loaders, and an icon opens at its largest frame. An Image shares an
 * immutable State, and a step that changes the picture builds a new State with derive, which
 * carries the source bytes along so that lazy memory reads stay valid. Opened images also keep a
 * load function that reads the source afresh, which reopen uses for a second streamed pass.
 * start_vips runs once before any reading, and guarded turns each library error into one Czech
 * sentence.
 */
#include "app/photos/image.hpp"

#include <vips/vips8>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

namespace temdix::image {
namespace fs = std::filesystem;
using vips::VError;
using vips::VImage;
using vips::VOption;

namespace {

// The one message for every unreadable source and every library failure, so callers never see the
// library's own wording.
constexpr const char* UNREADABLE = "Obrázek se nepodařilo přečíst.";

void start_vips() {
    static std::once_flag once;
    std::call_once(once, [] {
        // If this throws, call_once does not mark the flag as done, so the next picture tries the
        // start again.
        if (VIPS_INIT("temdix") != 0) throw Error(UNREADABLE);
        // Every picture is read once and thrown away; a cache would only keep
        // large decoded images alive between unrelated calls.
        vips_cache_set_max(0);
    });
}

// Any failure inside the library becomes the one user-facing sentence.
template <class F>
auto guarded(F&& step) {
    // Returns whatever step returns. Only VError is translated; other exceptions pass through
    // unchanged.
    try {
        return step();
    } catch (const VError&) {
        throw Error(UNREADABLE);
    }
}

bool is_ico(std::string_view head) {
    // An icon file starts with a zero reserved word and type 1, both 16-bit little-endian.
    return head.size() >= 4 && head.substr(0, 4) == std::string_view("\0\0\1\0", 4);
}

// The loaders we trust with files from the outside. The general-purpose
// fallback loader reads dozens of exotic formats, some of them scriptable,
// so it may only handle the two everyday formats it is needed for.
bool trusted_loader(std::string_view loader, std::string_view head) {
    static constexpr std::array<std::string_view, 7> NATIVE{
        "VipsForeignLoadJpeg",  "VipsForeignLoadPng",  "VipsForeignLoadSpng", "VipsForeignLoadWebp",
        "VipsForeignLoadNsgif", "VipsForeignLoadTiff", "VipsForeignLoadHeif"};
    // Matched by prefix, so any loader whose name extends one of these passes as well.
    for (std::string_view prefix : NATIVE)
        if (loader.starts_with(prefix)) return true;
    // The fallback loader is allowed only when the head starts with "BM" or the icon header;
    // anything else it might read is refused.
    if (loader.starts_with("VipsForeignLoadMagick")) {
        const bool bmp = head.starts_with("BM");
        return bmp || is_ico(head);
    }
    return false;
}

// Bytes of an icon file's header and frame directory.
std::size_t ico_directory_size(std::string_view head) {
    if (head.size() < 6) return 6;
    // The frame count is the little-endian 16-bit value at bytes 4 and 5. For example, 3 frames
    // need 6 + 3·16 = 54 bytes. A head shorter than 6 bytes gives 6, which means no frames.
    const auto count = static_cast<unsigned char>(head[4]) | static_cast<unsigned char>(head[5]) << 8;
    return 6 + 16 * static_cast<std::size_t>(count);
}

// The largest frame an icon file lists, compared as (width, height); a
// listed 0 means 256. The first of equal frames wins.
int ico_largest_frame(std::string_view head) {
    const std::size_t need = ico_directory_size(head);
    const std::size_t count = (need - 6) / 16;
    // No frames, or a directory cut short by the end of the file, fails as unreadable.
    if (count == 0 || head.size() < need) throw Error(UNREADABLE);
    // Byte 0 of an entry is the width and byte 1 the height.
    auto side = [](char c) { return c == 0 ? 256 : static_cast<unsigned char>(c); };
    int best = 0;
    std::pair<int, int> best_size{-1, -1};
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view entry = head.substr(6 + 16 * i, 16);
        const std::pair<int, int> size{side(entry[0]), side(entry[1])};
        // Pairs compare width first and height second, and the strict > keeps the earlier of two
        // equal frames. For frames 32×32, 0×0 (256×256) and 48×48, index 1 wins.
        if (size > best_size) {
            best_size = size;
            best = static_cast<int>(i);
        }
    }
    return best;
}

// Every reading goes top to bottom once, so loaders may stream instead of
// buffering the whole picture; a step that needs more decodes into memory.
constexpr VipsAccess STREAMED = VIPS_ACCESS_SEQUENTIAL;

}  // namespace

struct Image::State {
    VImage im;
    // Memory loads read from the caller's bytes lazily; keep them alive.
    std::shared_ptr<const std::string> bytes;
    // A fresh, independent reading of the same source; set on opened images only.
    std::function<VImage()> load;
};

Image::Image(std::shared_ptr<const State> state) : state_(std::move(state)) {}

Image Image::derive(const VImage& im) const {
    auto state = std::make_shared<State>();
    state->im = im;
    state->bytes = state_->bytes;
    return Image(std::move(state));
}

// A copy of the state, with the same load function and bytes, gets a fresh reading. A streamed
// image can be read top to bottom only once, so a second pass needs this.
Image Image::reopen() const {
    if (!state_->load) throw std::logic_error("only an opened image can be read again");
    return guarded([&] {
        auto state = std::make_shared<State>(*state_);
        state->im = state_->load();
        return Image(std::move(state));
    });
}

// The rounded side is the one whose result keeps the source's aspect ratio closest, not simply the
// nearer integer. For 3000×2000 into a box of 1000, the exact height is 666.67. 667 gives ratio
// 1.4993 and 666 gives 1.5015, so the result is 1000×667. No side drops below 1.
Size fit(Size source, int box) {
    if (source.width <= box && source.height <= box) return source;
    const double aspect = static_cast<double>(source.width) / source.height;
    auto closest = [](double exact, auto distance) {
        const double lo = std::floor(exact), hi = std::ceil(exact);
        const double best = distance(hi) < distance(lo) ? hi : lo;
        return std::max(1, static_cast<int>(best));
    };
    if (aspect <= 1.0) {
        // Taller than wide (or square): the height becomes box.
        return {closest(box * aspect, [&](double n) { return std::abs(aspect - n / box); }), box};
    }
    return {box, closest(box / aspect,
                         [&](double n) { return n == 0 ? 0.0 : std::abs(aspect - box / n); })};
}

namespace {

// Judged from the header alone: nothing has been decoded yet.
void refuse_oversized(const VImage& im, std::int64_t max_pixels) {
    // The product is taken in 64 bits so large sides cannot overflow int. The message shows the
    // limit in whole megapixels, rounded down.
    if (static_cast<std::int64_t>(im.width()) * im.height() > max_pixels)
        throw TooLarge("Obrázek je příliš velký (víc než " + std::to_string(max_pixels / 1'000'000) +
                    " megapixelů).");
}

}  // namespace

Image Image::open_file(const fs::path& path, std::int64_t max_pixels) {
    start_vips();
    // The first 8 bytes are read for the loader check; a shorter file leaves a shorter head.
    std::string head(8, '\0');
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw Error(UNREADABLE);
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        head.resize(static_cast<std::size_t>(in.gcount()));
    }
    const char* loader = vips_foreign_find_load(path.c_str());
    if (!loader || !trusted_loader(loader, head)) {
        // Clears the library's error buffer so this lookup's message does not turn up in a later
        // error.
        vips_error_clear();
        throw Error(UNREADABLE);
    }
    int page = 0;
    if (is_ico(head)) {
        // An icon's whole frame directory is read again from the file to choose the page.
        std::string directory(ico_directory_size(head), '\0');
        std::ifstream in(path, std::ios::binary);
        in.read(directory.data(), static_cast<std::streamsize>(directory.size()));
        directory.resize(static_cast<std::size_t>(in.gcount()));
        page = ico_largest_frame(directory);
    }
    auto state = std::make_shared<State>();
    // The loader name, path and page are captured by value, so reopen still works after this
    // function has returned.
    state->load = [operation = std::string(loader), file = path.string(), page] {
        // Called by name, so nothing in the path is read as load options.
        VImage out;
        VOption* options = VImage::option()
                               ->set("filename", file.c_str())
                               ->set("access", STREAMED)
                               ->set("fail_on", VIPS_FAIL_ON_ERROR)
                               ->set("out", &out);
        // Page 0 is what the loader reads anyway, so the option is only set for another frame.
        if (page != 0) options->set("page", page);
        VImage::call(operation.c_str(), options);
        return out;
    };
    state->im = guarded(state->load);
    // Checked on the header alone, before any pixels are decoded.
    refuse_oversized(state->im, max_pixels);
    return Image(std::move(state));
}

Image Image::open_bytes(std::string bytes, std::int64_t max_pixels) {
    start_vips();
    auto state = std::make_shared<State>();
    // The shared bytes outlive this call because the load closure and every derived image hold a
    // reference.
    state->bytes = std::make_shared<const std::string>(std::move(bytes));
    const std::string& b = *state->bytes;
    // An empty buffer finds no loader and fails as unreadable.
    const char* loader = b.empty() ? nullptr : vips_foreign_find_load_buffer(b.data(), b.size());
    if (!loader || !trusted_loader(loader, std::string_view(b).substr(0, 8))) {
        vips_error_clear();
        throw Error(UNREADABLE);
    }
    // For an icon, the whole buffer serves as the head, so a truncated directory throws here.
    const int page = is_ico(b) ? ico_largest_frame(b) : 0;
    state->load = [held = state->bytes, page] {
        VOption* options =
            VImage::option()->set("access", STREAMED)->set("fail_on", VIPS_FAIL_ON_ERROR);
        if (page != 0) options->set("page", page);
        return VImage::new_from_buffer(held->data(), held->size(), "", options);
    };
    state->im = guarded(state->load);
    refuse_oversized(state->im, max_pixels);
    return Image(std::move(state));
}

Image Image::from_bgrx(std::string_view data, int width, int height, int stride) {
    start_vips();
    // Each row needs stride bytes, but the last row needs only its 4·width pixel bytes. For width
    // 100, height 2 and stride 512, that is 512 + 400 = 912 bytes.
    if (width <= 0 || height <= 0 || stride < 4 * static_cast<std::int64_t>(width) ||
        static_cast<std::int64_t>(stride) * (height - 1) + 4 * static_cast<std::int64_t>(width) >
            static_cast<std::int64_t>(data.size()))
        throw Error(UNREADABLE);
    const std::size_t row_out = static_cast<std::size_t>(width) * 3;
    // Packed RGB with no row padding; new_from_memory_steal below hands this buffer to the image.
    auto* out = static_cast<std::uint8_t*>(g_malloc(row_out * height));
    for (int y = 0; y < height; ++y) {
        const auto* src = reinterpret_cast<const std::uint8_t*>(data.data()) +
                          static_cast<std::size_t>(y) * stride;
        std::uint8_t* dest = out + static_cast<std::size_t>(y) * row_out;
        for (int x = 0; x < width; ++x, src += 4, dest += 3) {
            // Bytes come as B, G, R, X; the fourth byte is dropped.
            dest[0] = src[2];
            dest[1] = src[1];
            dest[2] = src[0];
        }
    }
    return guarded([&] {
        auto state = std::make_shared<State>();
        state->im = VImage::new_from_memory_steal(out, row_out * height, width, height, 3,
                                                  VIPS_FORMAT_UCHAR)
                        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        return Image(std::move(state));
    });
}

int Image::width() const {
    return state_->im.width();
}
int Image::height() const {
    return state_->im.height();
}
int Image::bands() const {
    return state_->im.bands();
}
bool Image::has_alpha() const {
    return state_->im.has_alpha();
}

int Image::orientation() const {
    const VImage& im = state_->im;
    // A picture with no orientation tag counts as upright (1).
    if (im.get_typeof(VIPS_META_ORIENTATION) == 0) return 1;
    return guarded([&] { return im.get_int(VIPS_META_ORIENTATION); });
}

const VImage& Image::vips() const {
    return state_->im;
}

Image Image::decoded() const {
    return guarded([&] { return derive(state_->im.copy_memory()); });
}

Image Image::upright() const {
    if (orientation() == 1) return *this;
    return guarded([&] {
        VImage turned = state_->im.autorot();
        // The tag is removed once the pixels are turned, so a later upright call or an encoder
        // cannot turn them a second time.
        if (turned.get_typeof(VIPS_META_ORIENTATION) != 0) turned.remove(VIPS_META_ORIENTATION);
        return derive(turned);
    });
}

Image Image::flatten(Rgb background) const {
    if (!has_alpha()) return *this;
    return guarded([&] {
        VImage im = state_->im;
        // CMYK goes to sRGB first so that the background applies to three colour channels.
        if (im.interpretation() == VIPS_INTERPRETATION_CMYK)
            im = im.colourspace(VIPS_INTERPRETATION_sRGB);
        const bool wide = im.format() == VIPS_FORMAT_USHORT;
        // 257 maps 8-bit 255 to 16-bit 65535.
        const double scale = wide ? 257.0 : 1.0;
        const int colours = im.bands() - 1;
        std::vector<double> bg;
        if (colours == 3) {
            bg = {background.r * scale, background.g * scale, background.b * scale};
        } else {
            // Grey pictures get the mean of the three values. For example, (255, 255, 0) becomes
            // 170, or 43690 at 16 bits.
            const double grey = (background.r + background.g + background.b) / 3.0 * scale;
            bg.assign(static_cast<std::size_t>(colours), grey);
        }
        return derive(im.flatten(
            VImage::option()->set("background", bg)->set("max_alpha", wide ? 65535.0 : 255.0)));
    });
}

namespace {

// The colour channels (alpha already split off) as three-channel 8-bit sRGB.
VImage srgb8(VImage im) {
    // Known colour spaces are converted by the library; any other interpretation is only cast and
    // reshaped below.
    switch (im.interpretation()) {
        case VIPS_INTERPRETATION_sRGB:
            break;
        case VIPS_INTERPRETATION_B_W:
        case VIPS_INTERPRETATION_GREY16:
        case VIPS_INTERPRETATION_RGB16:
        case VIPS_INTERPRETATION_CMYK:
        case VIPS_INTERPRETATION_LAB:
        case VIPS_INTERPRETATION_XYZ:
        case VIPS_INTERPRETATION_scRGB:
            im = im.colourspace(VIPS_INTERPRETATION_sRGB);
            break;
        default:
            break;  // plain channel data: shaped below
    }
    // Dividing by 257 maps 65535 to 255 and yields float, which the cast below brings back to 8
    // bits.
    if (im.format() == VIPS_FORMAT_USHORT) im = im / 257;
    if (im.format() != VIPS_FORMAT_UCHAR) im = im.cast(VIPS_FORMAT_UCHAR);
    // One- or two-band data repeat band 0 as grey.
    if (im.bands() < 3) {
        const VImage grey = im.extract_band(0);
        im = VImage::bandjoin({grey, grey, grey});
    } else if (im.bands() > 3) {
        // Extra bands beyond the first three are dropped.
        im = im.extract_band(0, VImage::option()->set("n", 3));
    }
    return im.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

VImage colours_of(const VImage& im) {
    return im.has_alpha() ? im.extract_band(0, VImage::option()->set("n", im.bands() - 1)) : im;
}

}  // namespace

Image Image::rgb() const {
    const VImage& in = state_->im;
    // Already 8-bit three-band sRGB: the same image is returned with no copy.
    if (in.interpretation() == VIPS_INTERPRETATION_sRGB && in.format() == VIPS_FORMAT_UCHAR &&
        in.bands() == 3)
        return *this;
    return guarded([&] { return derive(srgb8(colours_of(in))); });
}

Image Image::rgba() const {
    const VImage& in = state_->im;
    if (in.interpretation() == VIPS_INTERPRETATION_sRGB && in.format() == VIPS_FORMAT_UCHAR &&
        in.bands() == 4)
        return *this;
    return guarded([&] {
        VImage alpha;
        if (in.has_alpha()) {
            alpha = in.extract_band(in.bands() - 1);
            if (alpha.format() == VIPS_FORMAT_USHORT) alpha = alpha / 257;
            if (alpha.format() != VIPS_FORMAT_UCHAR) alpha = alpha.cast(VIPS_FORMAT_UCHAR);
        } else {
            // Without alpha, the added band is fully opaque (255).
            alpha = (VImage::black(in.width(), in.height()) + 255).cast(VIPS_FORMAT_UCHAR);
        }
        return derive(srgb8(colours_of(in))
                          .bandjoin(alpha)
                          .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)));
    });
}

namespace {

// Box average by whole factors; a partial box at the right or bottom edge
// averages what it covers. Written out because the library's own box shrink
// runs on one thread and costs more than the bicubic pass after it.
VImage box_reduce(const VImage& in, int fx, int fy) {
    // The picture is decoded into memory so that its raw pixel rows can be read directly.
    const VImage src = in.copy_memory();
    const int w = src.width(), h = src.height(), bands = src.bands();
    // Division rounds up, so a ragged edge keeps its own output pixel. For example, width 1001
    // with fx 4 gives 251 columns, the last of them covering one source column.
    const int ow = (w + fx - 1) / fx, oh = (h + fy - 1) / fy;
    const auto* pixels = static_cast<const std::uint8_t*>(src.data());
    const std::size_t row_bytes = static_cast<std::size_t>(w) * bands;
    const std::size_t out_row = static_cast<std::size_t>(ow) * bands;
    auto* out = static_cast<std::uint8_t*>(g_malloc(out_row * oh));
    // The sums for one output row are cleared for each output row.
    std::vector<std::uint32_t> sums(out_row);
    for (int oy = 0; oy < oh; ++oy) {
        std::fill(sums.begin(), sums.end(), 0u);
        const int y0 = oy * fy, y1 = std::min(h, y0 + fy);
        for (int y = y0; y < y1; ++y) {
            const std::uint8_t* row = pixels + static_cast<std::size_t>(y) * row_bytes;
            for (int ox = 0; ox < ow; ++ox) {
                std::uint32_t* sum = &sums[static_cast<std::size_t>(ox) * bands];
                const int x1 = std::min(w, (ox + 1) * fx);
                for (int x = ox * fx; x < x1; ++x) {
                    const std::uint8_t* px = row + static_cast<std::size_t>(x) * bands;
                    for (int c = 0; c < bands; ++c) sum[c] += px[c];
                }
            }
        }
        std::uint8_t* dest = out + static_cast<std::size_t>(oy) * out_row;
        for (int ox = 0; ox < ow; ++ox) {
            const std::uint32_t count =
                static_cast<std::uint32_t>((y1 - y0) * (std::min(w, (ox + 1) * fx) - ox * fx));
            for (int c = 0; c < bands; ++c) {
                const std::size_t i = static_cast<std::size_t>(ox) * bands + c;
                // Adding half the count rounds the mean to nearest. For example, a sum of 10 over
                // 4 gives (10 + 2) / 4 = 3.
                dest[i] = static_cast<std::uint8_t>((sums[i] + count / 2) / count);
            }
        }
    }
    return VImage::new_from_memory_steal(out, out_row * oh, ow, oh, bands, VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", src.interpretation()));
}

}  // namespace

Image Image::resized(Size target) const {
    if (target == size()) return *this;
    return guarded([&] {
        VImage im = state_->im;
        // Only a source at least four times the target is pre-reduced, and
        // then by the whole factor that leaves at least twice the target.
        const int fx = std::max(1, im.width() / (2 * target.width));
        const int fy = std::max(1, im.height() / (2 * target.height));
        if (fx > 1 || fy > 1) {
            // 8-bit pictures use box_reduce. Other formats use the library's shrink, where ceil
            // keeps the partial edge boxes.
            im = im.format() == VIPS_FORMAT_UCHAR
                     ? box_reduce(im, fx, fy)
                     : im.shrink(fx, fy, VImage::option()->set("ceil", true));
        }
        // The horizontal and vertical scales are set separately, so the target size is met exactly
        // even when it changes the aspect ratio.
        return derive(
            im.resize(static_cast<double>(target.width) / im.width(),
                      VImage::option()
                          ->set("vscale", static_cast<double>(target.height) / im.height())
                          ->set("kernel", VIPS_KERNEL_CUBIC)
                          ->set("gap", 0.0)));
    });
}

Image Image::resized_lanczos(Size target) const {
    if (target == size()) return *this;
    return guarded([&] {
        VImage im = state_->im;
        const bool alpha = im.has_alpha();
        // Premultiplied, so the colour of transparent pixels cannot bleed
        // into the visible edge.
        if (alpha) im = im.premultiply();
        const int fx = std::max(1, im.width() / (2 * target.width));
        const int fy = std::max(1, im.height() / (2 * target.height));
        // The library shrink is used here for all formats.
        if (fx > 1 || fy > 1) im = im.shrink(fx, fy, VImage::option()->set("ceil", true));
        im = im.resize(static_cast<double>(target.width) / im.width(),
                       VImage::option()
                           ->set("vscale", static_cast<double>(target.height) / im.height())
                           ->set("kernel", VIPS_KERNEL_LANCZOS3)
                           ->set("gap", 0.0));
        if (alpha) im = im.unpremultiply();
        // Premultiply and resize leave float values, so these are rounded and cast back to the
        // source's format and interpretation.
        return derive(im.rint()
                          .cast(state_->im.format())
                          .copy(VImage::option()->set("interpretation", state_->im.interpretation())));
    });
}

Image Image::pasted_on_clear_square(int side) const {
    return guarded([&] {
        const VImage im = rgba().state_->im;
        const VImage alpha = im.extract_band(3);
        // Colour is multiplied by alpha, so fully transparent pixels become black.
        const VImage weighted = (im * alpha / 255.0).rint().cast(VIPS_FORMAT_UCHAR);
        // The picture is centred, with any odd pixel of margin going right or below. For example,
        // side 100 and width 61 give 19 columns left and 20 right. The border is all zeros, so it
        // is transparent.
        return derive(weighted
                          .embed((side - im.width()) / 2, (side - im.height()) / 2, side, side,
                                 VImage::option()->set("extend", VIPS_EXTEND_BLACK))
                          .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)));
    });
}

Image Image::shrink_to_fit(int box) const {
    return resized(fit(size(), box));
}

Image Image::crop(int left, int top, int w, int h) const {
    return guarded([&] { return derive(state_->im.crop(left, top, w, h)); });
}

// The bytes are copied out and the blob's reference is then dropped; the blob must not be used
// after this call.
std::string take_blob(VipsBlob* blob) {
    std::size_t length = 0;
    const void* data = vips_blob_get(blob, &length);
    std::string out(static_cast<const char*>(data), length);
    vips_area_unref(VIPS_AREA(blob));
    return out;
}

std::string Image::jpeg(const JpegOptions& o) const {
    return guarded([&] {
        // Quality is clamped to 1..100, and strip leaves metadata out of the file.
        return take_blob(state_->im.jpegsave_buffer(
            VImage::option()
                ->set("Q", std::clamp(o.quality, 1, 100))
                ->set("optimize_coding", o.optimize_coding)
                ->set("interlace", o.progressive)
                ->set("subsample_mode",
                      o.subsample ? VIPS_FOREIGN_SUBSAMPLE_ON : VIPS_FOREIGN_SUBSAMPLE_OFF)
                ->set("strip", true)));
    });
}

Image Image::pdf_page(const fs::path& pdf, int width_px) {
    start_vips();
    return guarded([&] {
        // The header at a large scale gives the page width in points to
        // two decimals without rendering anything.
        const VImage probe = VImage::new_from_file(
            pdf.c_str(), VImage::option()->set("page", 0)->set("scale", 100.0));
        // A page 595.28 points wide reads as 59528 pixels at scale 100, which gives the width back
        // in points.
        const double points = probe.width() / 100.0;
        VImage page = VImage::new_from_file(
            pdf.c_str(), VImage::option()->set("page", 0)->set("scale", width_px / points));
        // Transparent areas are flattened onto white, and only three bands are kept.
        if (page.has_alpha()) page = page.flatten(VImage::option()->set("background", std::vector<double>{255}));
        if (page.bands() > 3) page = page.extract_band(0, VImage::option()->set("n", 3));
        // The page is decoded into memory with no bytes and no load function, so reopen refuses
        // it.
        return Image(std::make_shared<State>(State{page.copy_memory(), nullptr, nullptr}));
    });
}

std::string Image::png(const PngOptions& o) const {
    return guarded([&] {
        return take_blob(
            state_->im.pngsave_buffer(VImage::option()
                                          ->set("compression", std::clamp(o.compression, 0, 9))
                                          ->set("strip", true)));
    });
}

}  // namespace temdix::image
