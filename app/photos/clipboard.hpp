#pragma once
// Text for the desktop's clipboard, put there by the back end so that the page
// needs no clipboard permission of its own.

#include <string_view>

#include "platform/window.hpp"

namespace temdix::clipboard {

// Puts the text on the clipboard through the window; true when the clipboard
// holds it afterwards, false without a window or when the clipboard does not
// take it in time. A text that is not well-formed Unicode (invalid UTF-8, or a
// surrogate code point, which no UTF-16 text can carry alone) fails with a
// ValueError before the clipboard is touched.
bool write_text(platform::Window* window, std::string_view text);

}  // namespace temdix::clipboard
