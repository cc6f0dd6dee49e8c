#pragma once
// The installation towards the service's own server: the one switch of every
// feature that talks to it, the server's address, and the identity the
// installation presents there.

#include <cstdint>
#include <functional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "app/core/json.hpp"
#include "app/net/http.hpp"

namespace temdix::online {

// False in preview mode, when TEMDIX_HOME points the program at a folder of
// its own (tests, a second shop) and in a build without a server address.
// Read afresh at each call.
bool online_services_enabled();

// The server's base address, without a trailing "/"; empty in a build that
// has none.
std::string server_url();

// This computer's installation: 32 hex digits, the same on every call.
std::string installation_fingerprint();

// The small JSON state of the installation ("installation.json" in the data
// folder, readable by the user alone). It holds the installation secret and
// the cloud backups' key, so it is never logged.
namespace installation_state {
// A fresh copy of the whole object; empty when nothing is stored yet.
Json load();
// Runs change on the stored object and writes it back whole, holding the
// state's own lock from the load to the save, so concurrent writers keep
// each other's entries.
void update(const std::function<void(Json&)>& change);
}  // namespace installation_state

// The secret the installation shows the server, or "". While online services
// are on, the first read makes one and keeps it.
std::string installation_secret();

// "x-temdix-fp" and "x-temdix-secret", built afresh from the stored state, as
// secret headers: the client drops them once a redirect leaves the origin.
std::vector<http::Header> identity_headers();

// ---- Uploads to the server; none of them shows the user anything ----
// POST of data as JSON to the server's path; the reply body as JSON whatever
// the status, {ok: false, error: "server"} when it is not JSON. A failed
// request throws http::Failure.
Json _post(std::string_view path, const Json& data);
// The shop profile with its counts; nothing while online services are off,
// and a failure is swallowed (the next housekeeping run sends it again).
void update_profile(const Json& shop, const Json& stats = nullptr);
// Queued messages; the (local id, server id or null) pairs the server
// accepted, in its order. Empty while offline or on any request failure.
std::vector<std::pair<std::int64_t, Json>> send_feedback(const Json& items,
                                                         std::string_view app_version);
// True when the server took the JPEG for its message sid.
bool send_feedback_shot(const Json& sid, std::string_view data);

// Sees every update_profile call first, whether or not it goes on to the
// server, so a test can tell which changes started an upload. The program
// leaves it unset; an empty function removes it.
using ProfileObserver = std::function<void(const Json& shop, const Json& stats)>;
void observe_profile_updates(ProfileObserver observer);

}  // namespace temdix::online
