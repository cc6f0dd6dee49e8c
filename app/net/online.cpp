#include "app/net/online.hpp"

#include <cstdlib>

#include "app/core/config.hpp"
#include "app/shell/paths.hpp"

namespace temdix::online {

bool online_services_enabled() {
    if (paths::is_preview()) return false;
    if (const char* home = std::getenv("TEMDIX_HOME"); home && *home) return false;
    return !config::endpoints().server.url.empty();
}

}  // namespace temdix::online
