#pragma once
// Every address and time-out of a service outside the program, in one place.
// The program takes the built-in values; tests point them at loopback.

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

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

// The shop's mail server: the limit on connecting (the TLS handshake included)
// and on each wait for the server afterwards.
struct Mail {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(20)};
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(20)};
    // Certificates trusted besides the system's (tests, a shop's own CA).
    std::string ca_file;
};
Mail mail();
void set_mail(Mail m);

// Each known provider's SMTP submission host.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> SMTP_HOSTS{{
    {"seznam", "smtp.seznam.cz"},
    {"gmail", "smtp.gmail.com"},
    {"centrum", "smtp.centrum.cz"},
    {"o2", "smtp.volny.cz"},
    {"outlook", "smtp.office365.com"},
}};

}  // namespace temdix::config
