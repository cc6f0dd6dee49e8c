#pragma once
// The program's one way to read, reshape and encode pictures (car photos,
// model photos, link icons, the logo). Images are immutable values: every
// step answers a new image and leaves its input alone, so one decoded picture
// can feed several outputs. Safe to use from any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/core/errors.hpp"

namespace vips {
class VImage;
}
struct _VipsBlob;  // the image library's VipsBlob

namespace temdix::image {

// Larger pictures are refused from their header, before any pixel is
// decoded, so a small file declaring huge dimensions cannot exhaust memory.
inline constexpr std::int64_t MAX_PIXELS = 100'000'000;

// A picture that cannot be used: not an image, an unsupported or damaged
// one, or one above the pixel limit. The message is one Czech sentence.
class Error : public ValueError {
  public:
    using ValueError::ValueError;
};
// The picture is readable but declares more than the allowed pixels.
class TooLarge : public Error {
  public:
    using Error::Error;
};

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// The size that fits in a box x box square: unchanged when it already fits
// (never enlarged); otherwise the longer side becomes box and the other side
// the neighbouring whole number that keeps the proportions closest, at least 1.
Size fit(Size source, int box);

struct Rgb {
    std::uint8_t r = 255, g = 255, b = 255;
};

struct JpegOptions {
    int quality = 75;             // 1..100 on the usual IJG scale
    bool optimize_coding = true;  // optimised Huffman tables
    bool progressive = false;     // baseline unless asked
    bool subsample = true;        // chroma 4:2:0
};

struct PngOptions {
    int compression = 6;  // zlib level 0..9
};

class Image {
  public:
    // Reads only the header: the format is recognised by content (JPEG, PNG,
    // WebP, GIF, TIFF, HEIF, BMP, ICO), then the size is checked against
    // max_pixels (TooLarge). Pixels are decoded later, when a step needs them.
    // Of an icon file the largest frame is read (widest, then tallest; the
    // first of equals), of an animation its first frame.
    static Image open_file(const std::filesystem::path& path, std::int64_t max_pixels = MAX_PIXELS);
    static Image open_bytes(std::string bytes, std::int64_t max_pixels = MAX_PIXELS);
    // An RGB picture from raw pixels in memory, rows stride bytes apart, each
    // pixel four bytes: blue, green, red and one that is dropped, not blended.
    // Copies the pixels; data may go once this returns.
    static Image from_bgrx(std::string_view data, int width, int height, int stride);

    // The first page of a PDF file rendered width_px pixels wide (the
    // height in the page's proportion), opaque on white, decoded into memory
    // so that the file is closed again when this returns.
    static Image pdf_page(const std::filesystem::path& pdf, int width_px);

    // Another, independent reading of an opened image's source, so that two
    // outputs can each stream from their own decoder. Only for images that
    // open_file or open_bytes answered.
    Image reopen() const;

    int width() const;
    int height() const;
    Size size() const { return {width(), height()}; }
    int bands() const;
    bool has_alpha() const;
    // The EXIF orientation tag, 1 when there is none.
    int orientation() const;

    // Decodes every pixel into memory now; a truncated or damaged file fails
    // here rather than halfway through an encode.
    Image decoded() const;
    // Applies the EXIF orientation and drops the tag.
    Image upright() const;
    // Draws an image with transparency onto an opaque background.
    Image flatten(Rgb background = {}) const;
    // Three-channel 8-bit sRGB (greyscale, CMYK, 16-bit and the like converted).
    Image rgb() const;
    // Shrinks to fit (see fit) with bicubic resampling, box-averaging first by
    // a whole factor when the source is at least four times the target.
    Image shrink_to_fit(int box) const;
    // Resamples (bicubic) to exactly this size.
    Image resized(Size target) const;
    // Resamples with the Lanczos filter on alpha-premultiplied colour, after
    // the same whole-factor box pre-reduction as resized. For link icons, whose
    // edges and transparency must stay crisp.
    Image resized_lanczos(Size target) const;
    // Four-channel 8-bit sRGB: opaque where the source has no alpha.
    Image rgba() const;
    // An RGBA picture no larger than side x side, pasted centred (an odd
    // spare pixel right or below) onto a transparent black square with its
    // own alpha as the mask: every channel, alpha included, becomes
    // value x alpha / 255, rounded.
    Image pasted_on_clear_square(int side) const;
    Image crop(int left, int top, int width, int height) const;

    // Encoded file bytes, without metadata (no EXIF, no colour profile).
    std::string jpeg(const JpegOptions& options) const;
    std::string png(const PngOptions& options = {}) const;

    // For the rare step the wrapper lacks.
    const vips::VImage& vips() const;

  private:
    struct State;
    explicit Image(std::shared_ptr<const State> state);
    Image derive(const vips::VImage& im) const;
    std::shared_ptr<const State> state_;
};

// The bytes the image library wrote into memory; the blob is released.
std::string take_blob(_VipsBlob* blob);

}  // namespace temdix::image
