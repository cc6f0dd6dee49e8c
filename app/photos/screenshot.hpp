#pragma once
// A picture of the program's own window for a feedback message: the page as
// the window shows it, never the rest of the screen, as a JPEG.

#include <string>

#include "platform/window.hpp"

namespace temdix::screenshot {

// Neither side of the picture exceeds this many pixels.
inline constexpr int MAX_SIDE = 1600;
inline constexpr int QUALITY = 80;

// The frame as JPEG bytes, shrunk to fit max_side (never enlarged). A frame
// without area fails with the ValueError "okno není vidět".
std::string encode(const platform::Frame& frame, int max_side = MAX_SIDE);
// Takes the window's picture and encodes it as encode does.
std::string capture(platform::Window& window, int max_side = MAX_SIDE);

}  // namespace temdix::screenshot
