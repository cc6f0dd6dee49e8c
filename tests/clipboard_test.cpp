// Clipboard text: only well-formed Unicode reaches the window, and the page
// gets the window's answer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/errors.hpp"
#include "app/photos/clipboard.hpp"
#include "app/shell/api.hpp"
#include "support.hpp"

namespace temdix {
namespace {

// Stands in for the window: records every text handed to the clipboard and answers with takes, so
// a test can make the clipboard refuse.
class ClipboardWindow : public test::NullWindow {
  public:
    bool takes = true;
    std::vector<std::string> given;
    bool set_clipboard_text(const std::string& text) override {
        given.push_back(text);
        return takes;
    }
};

TEST(ClipboardTest, WellFormedTextGoesOverUnchanged) {
    ClipboardWindow window;
    for (const std::string& text :
         std::vector<std::string>{"", "Ahoj", "Žluťoučký kůň\u00a0– 😀", std::string("a\0b", 3)}) {
        EXPECT_TRUE(clipboard::write_text(&window, text));
        EXPECT_EQ(window.given.back(), text);
    }
    window.takes = false;
    EXPECT_FALSE(clipboard::write_text(&window, "Ahoj"));
    // Without a window, even valid text gives false.
    EXPECT_FALSE(clipboard::write_text(nullptr, "Ahoj"));
}

TEST(ClipboardTest, TextThatIsNoUnicodeFailsBeforeTheClipboard) {
    ClipboardWindow window;
    for (const char* bad : {"\xED\xA0\x80",              // a lone high surrogate
                            "\xED\xBF\xBF",              // a lone low surrogate
                            "\xED\xA0\xBD\xED\xB8\x80",  // a pair encoded one by one
                            "Ahoj \xC3",                 // cut inside a letter
                            "\xC0\xAF",                  // overlong "/"
                            "\xF4\x90\x80\x80"}) {       // past U+10FFFF
        EXPECT_THROW(clipboard::write_text(&window, bad), ValueError) << bad;
        // Malformed text throws even with no window, so the check on the text comes before the one
        // on the window.
        EXPECT_THROW(clipboard::write_text(nullptr, bad), ValueError) << bad;
    }
    // No malformed text ever reached the window.
    EXPECT_TRUE(window.given.empty());
}

TEST(ClipboardTest, PageMethodAnswersTheWindowsBoolean) {
    test::TempDir dir;
    Database db(dir.path() / "temdix.db");
    Api api(db);
    EXPECT_EQ(api.call("copy_text", {"Ahoj"}), false);  // no window
    ClipboardWindow window;
    api._attach_window(&window);
    EXPECT_EQ(api.call("copy_text", {"Ahoj"}), true);
    // Non-strings are made into text first: null becomes empty and 42 becomes "42".
    EXPECT_EQ(api.call("copy_text", {nullptr}), true);
    EXPECT_EQ(api.call("copy_text", {42}), true);
    EXPECT_EQ(window.given, (std::vector<std::string>{"Ahoj", "", "42"}));
    window.takes = false;
    EXPECT_EQ(api.call("copy_text", {"Ahoj"}), false);
}

}  // namespace
}  // namespace temdix
