#include "app/links/links.hpp"

#include "app/core/codec.hpp"

namespace temdix::links {

std::string data_url(std::string_view png) {
    if (png.empty()) return {};
    return "data:image/png;base64," + codec::base64(png);
}

}  // namespace temdix::links
