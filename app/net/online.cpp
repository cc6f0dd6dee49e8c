#include "app/net/online.hpp"

#include <cstdlib>
#include <mutex>

#include "app/core/config.hpp"
#include "app/shell/paths.hpp"

namespace temdix::online {
namespace {

std::mutex observer_lock;
ProfileObserver profile_observer;

}  // namespace

bool online_services_enabled() {
    if (paths::is_preview()) return false;
    if (const char* home = std::getenv("TEMDIX_HOME"); home && *home) return false;
    return !config::endpoints().server.url.empty();
}

void update_profile(const Json& shop, const Json& stats) {
    {
        std::lock_guard g(observer_lock);
        if (profile_observer) profile_observer(shop, stats);
    }
    if (!online_services_enabled()) return;
    // The request itself comes with the server uploads; until then an enabled
    // build sends nothing, as an offline one does.
}

void observe_profile_updates(ProfileObserver observer) {
    std::lock_guard g(observer_lock);
    profile_observer = std::move(observer);
}

}  // namespace temdix::online
