#pragma once
// The one switch of every feature that talks to the service's own server, and
// the reports the program sends it.

#include <functional>

#include "app/core/json.hpp"

namespace temdix::online {

// False in preview mode, when TEMDIX_HOME points the program at a folder of
// its own (tests, a second shop) and in a build without a server address.
// Read afresh at each call.
bool online_services_enabled();

// Uploads the shop profile (name, phone, email, ico, city) with its counts;
// stats none counts as an empty map. Does nothing while the online services
// are off; its outcome never reaches the caller.
void update_profile(const Json& shop, const Json& stats = nullptr);

// Sees every update_profile call first, whether or not it goes on to the
// server, so a test can tell which changes started an upload. The program
// leaves it unset; an empty function removes it.
using ProfileObserver = std::function<void(const Json& shop, const Json& stats)>;
void observe_profile_updates(ProfileObserver observer);

}  // namespace temdix::online
