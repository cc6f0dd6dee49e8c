#pragma once
// Every address and time-out of a service outside the program, in one place.
// The program takes the built-in values; tests point them at loopback.

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace temdix::config {

// The radio-station directory's three mirrors (HTTPS, no trailing slash).
inline constexpr std::array<std::string_view, 3> RADIO_CATALOG_SERVERS{
    "https://de1.api.radio-browser.info", "https://nl1.api.radio-browser.info",
    "https://at1.api.radio-browser.info"};
// Hosts whose addresses the radio's stream finder takes for streams: a
// commercial stream-hosting service and a Czech internet-radio portal.
inline constexpr std::string_view RADIO_STREAM_HOST = "zeno.fm";
inline constexpr std::string_view RADIO_PORTAL_HOST = "abradio.cz";

struct Endpoints {
    // Base address of the service's own server; empty when this build has none,
    // which keeps every feature that needs it switched off.
    std::string server_url;
    std::chrono::milliseconds server_timeout{std::chrono::seconds(20)};
    // Mirrors of the community radio-station directory, in order of preference.
    std::vector<std::string> radio_catalog{RADIO_CATALOG_SERVERS.begin(),
                                           RADIO_CATALOG_SERVERS.end()};
};

// The endpoints in force. Reads are cheap copies, so a test may swap them while
// nothing else runs.
Endpoints endpoints();
void set_endpoints(Endpoints e);

}  // namespace temdix::config
