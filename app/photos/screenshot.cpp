/*
 * Turns a captured window frame into JPEG bytes. encode refuses a frame without area, reads its
 * BGRX pixels row by row using the stride, shrinks them to max_side and compresses them. capture
 * runs encode on the window's current frame.
 */
#include "app/photos/screenshot.hpp"

#include "app/core/errors.hpp"
#include "app/photos/image.hpp"

namespace temdix::screenshot {

std::string encode(const platform::Frame& frame, int max_side) {
    if (frame.width <= 0 || frame.height <= 0) throw ValueError("okno není vidět");
    return image::Image::from_bgrx(frame.pixels, frame.width, frame.height, frame.stride)
        .shrink_to_fit(max_side)
        .jpeg({.quality = QUALITY, .optimize_coding = true});
}

std::string capture(platform::Window& window, int max_side) {
    return encode(window.capture_frame(), max_side);
}

}  // namespace temdix::screenshot
