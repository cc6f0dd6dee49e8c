// The real window on a virtual display: the page's picture and the desktop
// clipboard, through the page methods that use them.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <vips/vips8>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "app/core/codec.hpp"
#include "app/photos/image.hpp"
#include "app/shell/api.hpp"
#include "platform/webview.hpp"
#include "support.hpp"

namespace temdix {
namespace {
namespace fs = std::filesystem;

TEST(WebViewTest, CapturesThePageAndPutsTextOnTheClipboard) {
    test::Xvfb x;
    ASSERT_FALSE(x.name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", x.name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(platform::init_gui());

    test::TempDir dir;
    fs::create_directories(dir.path() / "ui");
    std::ofstream(dir.path() / "ui" / "index.html")
        << "<!DOCTYPE html><html><body style='margin:0;background:#1e90c8'></body></html>";
    platform::WindowOptions options;
    options.title = "Zkouška";
    options.page = dir.path() / "ui" / "index.html";
    options.storage = dir.path() / "webview";
    options.width = 640;
    options.height = 400;
    options.min_width = 320;
    options.min_height = 200;
    options.maximized = false;
    platform::WebViewWindow window(options,
                                   {{}, [](const std::string&, const Json&) { return Json(); }});
    Database db(dir.path() / "temdix.db");
    Api api(db);
    api._attach_window(&window);

    const std::string text = "Příliš žluťoučký kůň 😀";
    Json shot;
    Json copied;
    std::thread page([&] {
        try {
            window.evaluate("1");  // the page has loaded
            shot = api.call("capture_screen", Json::array());
            copied = api.call("copy_text", {text});
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        window.close();
    });
    window.run();
    page.join();

    ASSERT_EQ(shot["ok"], true) << shot;
    const std::string preview = shot["preview"].get<std::string>();
    const image::Image im =
        image::Image::open_bytes(codec::base64_lenient(preview.substr(preview.find(',') + 1)));
    EXPECT_EQ(im.size(), (image::Size{640, 400}));
    const auto px = im.vips().getpoint(320, 200);
    ASSERT_EQ(px.size(), 3u);
    EXPECT_NEAR(px[0], 0x1e, 4);
    EXPECT_NEAR(px[1], 0x90, 4);
    EXPECT_NEAR(px[2], 0xc8, 4);

    EXPECT_EQ(copied, true);
    gchar* held = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(std::string(held), text);
    g_free(held);
}

}  // namespace
}  // namespace temdix
