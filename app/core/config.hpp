#pragma once
// Every address and time-out of a service outside the program, in one place.
// The program takes the built-in values; tests point them at loopback.

#include <chrono>
#include <string>

namespace temdix::config {

struct Endpoints {
    // Base address of the service's own server; empty when this build has none,
    // which keeps every feature that needs it switched off.
    std::string server_url;
    std::chrono::milliseconds server_timeout{std::chrono::seconds(20)};
};

// The endpoints in force. Reads are cheap copies, so a test may swap them while
// nothing else runs.
Endpoints endpoints();
void set_endpoints(Endpoints e);

}  // namespace temdix::config
