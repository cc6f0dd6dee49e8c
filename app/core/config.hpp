#pragma once
// Every address and time limit of a service outside the program, in one place.
//
// The program `temdix` runs on the built-in entries and its system's trust
// store, whatever its environment holds. temdix-bridge and the test binaries
// call read_environment() first, so a check can point any service at a fake:
//   TEMDIX_<NAME>_URL  base address of the service of that name (TEMDIX_ARES_URL)
//   TEMDIX_CA_FILE     a PEM file trusted besides the system's store
//   TEMDIX_UPDATE_KEYS the trusted update keys, "name=key" entries joined by ","
// Unit tests may also swap the whole set with set_endpoints().
//
// A new service is one member of Endpoints and one row of the table in
// config.cpp (its name, its built-in address and limits).

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace temdix::config {

// Hosts whose addresses the radio's stream finder takes for streams: a
// commercial stream-hosting service and a Czech internet-radio portal.
inline constexpr std::string_view RADIO_STREAM_HOST = "zeno.fm";
inline constexpr std::string_view RADIO_PORTAL_HOST = "abradio.cz";

// The largest update installer the program downloads, and so the largest
// the launcher copies before running it.
inline constexpr std::uint64_t MAX_UPDATE_INSTALLER = std::uint64_t{2} << 30;

using std::chrono::milliseconds;

// The service's production server, and the phone companion's page on a host
// of its own; any other server address serves that page under "/m/".
inline constexpr std::string_view PRODUCTION_SERVER_URL = "https://api.temdix.cz";
inline constexpr std::string_view COMPANION_PAGE_URL = "https://m.temdix.cz/";

// The time limits of one request.
struct Timeouts {
    milliseconds connect{std::chrono::seconds(10)};  // name look-up, TCP and TLS
    milliseconds idle{std::chrono::seconds(10)};     // no byte either way for so long
    milliseconds total{std::chrono::seconds(30)};    // the whole request; zero: no limit
    bool operator==(const Timeouts&) const = default;
};

struct Service {
    std::string url;  // base address without a trailing "/"; callers append their path
    Timeouts timeouts;
    // Waits between attempts, for the callers that retry; empty: no retry.
    std::vector<milliseconds> retry_delays;
    bool operator==(const Service&) const = default;
};

struct Endpoints {
    // The service's own server; an empty address (a build without one) keeps
    // every feature that needs it switched off.
    Service server;
    // The largest store the cloud backup sends there, and so the largest one
    // a cloud restore takes back.
    std::uint64_t cloud_store_max = std::uint64_t{16} << 30;
    Service ares;  // business register
    Service rsv;   // vehicle register
    // The community radio-station directory: its mirrors' base addresses,
    // separated by blanks, in the order they are asked.
    Service radio_catalog;
    Service cnb;   // the central bank's daily rate file
    // The shop's mail server (its host is the shop's setting): connecting, the
    // TLS handshake included, and each wait for the server afterwards.
    Timeouts smtp{std::chrono::seconds(20), std::chrono::seconds(20), milliseconds(0)};
    // One search for a site's icon, its page and every icon request together.
    milliseconds icon_search{std::chrono::seconds(60)};
    // The public encyclopaedias of the model photos; each offers its action
    // interface at "/w/api.php" under the address. The image download is
    // allowed twice the commons limits.
    Service wikidata;
    Service wikipedia;
    Service commons;
    // The publisher's web address, named in the User-Agent of the requests to
    // the public encyclopaedias, whose rules ask every client for a contact.
    std::string contact;
    // PEM file of further trusted certificates; empty: the system's store alone.
    std::string ca_file;
    // Ed25519 keys trusted for update manifests, name to standard base-64 of
    // the 32-byte public key, tried in this order. A build trusts the keys it
    // was given ("publisher", then "dev"); an empty one is skipped.
    std::vector<std::pair<std::string, std::string>> update_keys;
};

// The trusted update keys in force.
std::vector<std::pair<std::string, std::string>> update_public_keys();

// The endpoints in force. Reads are copies, so a test may swap them while
// nothing else runs.
Endpoints endpoints();
void set_endpoints(Endpoints e);

// A phone-relay request: its own limit bounds the connection and each
// silence; the whole request may take this much longer, so a trickling
// answer cannot hold a sync cycle for ever.
inline constexpr std::chrono::seconds RELAY_TOTAL_EXTRA{30};

// How long a statement waits while another program on the same store file
// (the program started twice) holds its write lock, before it fails as busy.
inline constexpr milliseconds STORE_BUSY_WAIT{5000};

// The built-in entries, as the program has them.
Endpoints builtin();

// Each known mail provider's SMTP submission host.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> SMTP_HOSTS{{
    {"seznam", "smtp.seznam.cz"},
    {"gmail", "smtp.gmail.com"},
    {"centrum", "smtp.centrum.cz"},
    {"o2", "smtp.volny.cz"},
    {"outlook", "smtp.office365.com"},
}};

// Applies TEMDIX_<NAME>_URL and TEMDIX_CA_FILE to the endpoints in force.
// Only temdix-bridge and the tests call it; the program never does.
void read_environment();

}  // namespace temdix::config
