#pragma once
// The one switch of every feature that talks to the service's own server.

namespace temdix::online {

// False in preview mode, when TEMDIX_HOME points the program at a folder of
// its own (tests, a second shop) and in a build without a server address.
// Read afresh at each call.
bool online_services_enabled();

}  // namespace temdix::online
