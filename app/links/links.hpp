#pragma once
// Pictures of the links page and the shop logo as the page receives them.

#include <string>
#include <string_view>

namespace temdix::links {

// "data:image/png;base64,..." of the bytes as given, unchecked; empty bytes
// give empty text.
std::string data_url(std::string_view png);

}  // namespace temdix::links
