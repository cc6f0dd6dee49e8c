#pragma once
// Pieces of HTML the radio reads without a full parser: character
// references ("&amp;", "&#233;", "&nbsp") in text copied out of a page.

#include <string>
#include <string_view>

namespace temdix::html {

// Decodes named and numeric character references the way an HTML5 parser
// does. In an attribute value a legacy name without ";" that is followed by
// "=" or a letter or digit stays as written, so "?a=1&region=2" keeps its
// "&region" where running text would turn "&reg" into "®".
std::string unescape(std::string_view text, bool in_attribute = false);

}  // namespace temdix::html
