// The window's picture: raw frames to JPEG (size bound, byte order, padded
// rows) and what the page method keeps and answers.

#include <gtest/gtest.h>
#include <vips/vips8>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "app/core/codec.hpp"
#include "app/core/errors.hpp"
#include "app/photos/image.hpp"
#include "app/photos/screenshot.hpp"
#include "app/shell/api.hpp"
#include "support.hpp"

namespace temdix {
namespace {

// A frame in one colour, each row padded with junk, the unused byte set.
platform::Frame frame(int w, int h, int r = 200, int g = 120, int b = 40) {
    // The stride is four bytes a pixel plus 12 bytes of padding, so rows are not tightly packed.
    platform::Frame f{w, h, w * 4 + 12, {}};
    if (w <= 0 || h <= 0) return f;
    // Filler goes into every byte first, so the padding differs from the pixels.
    f.pixels.assign(static_cast<std::size_t>(f.stride) * h, '\x5a');
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            char* p = f.pixels.data() + static_cast<std::size_t>(y) * f.stride + x * 4;
            // The byte order per pixel is blue, green, red, unused; expect_colour reads it back as
            // red, green, blue.
            p[0] = static_cast<char>(b);
            p[1] = static_cast<char>(g);
            p[2] = static_cast<char>(r);
            p[3] = '\x00';
        }
    return f;
}

void expect_colour(const std::string& jpeg, int w, int h, int r, int g, int b) {
    const image::Image im = image::Image::open_bytes(jpeg);
    EXPECT_EQ(im.size(), (image::Size{w, h}));
    // Centre pixel of a three-band JPEG; each band may be off by 3 to allow for compression.
    const auto px = im.vips().getpoint(w / 2, h / 2);
    ASSERT_EQ(px.size(), 3u);
    EXPECT_NEAR(px[0], r, 3);
    EXPECT_NEAR(px[1], g, 3);
    EXPECT_NEAR(px[2], b, 3);
}

TEST(ScreenshotTest, FramesAreShrunkToTheBoundWithTheirColoursRight) {
    struct Case {
        int w, h, out_w, out_h;
    };
    // The longer side is capped at 1600 and the other is scaled and rounded: 3000x1000 gives
    // 1600x533 and 700x2400 gives 467x1600. Frames within the cap keep their size.
    for (const Case c : {Case{1200, 800, 1200, 800}, Case{3000, 1000, 1600, 533},
                         Case{1600, 900, 1600, 900}, Case{700, 2400, 467, 1600}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        expect_colour(screenshot::encode(frame(c.w, c.h)), c.out_w, c.out_h, 200, 120, 40);
    }
    // Zero width or height is refused with ValueError, whatever the other side is.
    for (const auto& [w, h] : {std::pair{0, 0}, {0, 10}, {10, 0}}) {
        try {
            screenshot::encode(frame(w, h));
            ADD_FAILURE() << "no error for " << w << "x" << h;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "okno není vidět");
        }
    }
    // Rows shorter than the width claims are refused, never read past.
    platform::Frame torn = frame(20, 10);
    // 13 bytes short is the padding plus one byte, so the last row's pixels are cut.
    torn.pixels.resize(torn.pixels.size() - 13);
    EXPECT_THROW(screenshot::encode(torn), image::Error);
}

// A window that shows the frame the test chose, or cannot show anything.
class PictureWindow : public test::NullWindow {
  public:
    std::optional<platform::Frame> shows;
    platform::Frame capture_frame() override {
        // An empty optional stands for a window that cannot be captured.
        if (!shows) throw std::runtime_error("no picture");
        return *shows;
    }
};

TEST(ScreenshotTest, CaptureKeepsThePreviewedBytesAndAFailureDropsThem) {
    test::TempDir dir;
    Database db(dir.path() / "temdix.db");
    Api api(db);
    EXPECT_EQ(api.call("capture_screen", Json::array()), (Json{{"ok", false}}));  // no window yet

    PictureWindow window;
    // Gives the Api the window it captures from.
    api._attach_window(&window);
    window.shows = frame(300, 200, 10, 200, 90);
    const Json shot = api.call("capture_screen", Json::array());
    ASSERT_EQ(shot["ok"], true);
    const std::string preview = shot["preview"].get<std::string>();
    const std::string head = "data:image/jpeg;base64,";
    ASSERT_TRUE(preview.starts_with(head));
    const std::string jpeg = codec::base64_lenient(preview.substr(head.size()));
    // The kept shot is byte for byte the JPEG inside the preview data URL.
    const auto kept = api._shot_get();
    ASSERT_TRUE(kept);
    EXPECT_EQ(std::string(kept->begin(), kept->end()), jpeg);
    expect_colour(jpeg, 300, 200, 10, 200, 90);

    for (const auto& failing :
         {std::optional<platform::Frame>(frame(0, 0)), std::optional<platform::Frame>()}) {
        window.shows = frame(30, 20);
        ASSERT_EQ(api.call("capture_screen", Json::array())["ok"], true);
        // A zero-size frame and a capture error each answer ok false and clear the shot kept just
        // before.
        window.shows = failing;
        EXPECT_EQ(api.call("capture_screen", Json::array()), (Json{{"ok", false}}));
        EXPECT_FALSE(api._shot_get());
    }
}

}  // namespace
}  // namespace temdix
