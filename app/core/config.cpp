/*
 * Holds the service endpoints in force, starting from a built-in table that the bridge and the
 * tests may override. Each row of that table pairs a service name with a pointer to its Endpoints
 * member and its built-in Service, so builtin and read_environment walk the same rows instead of
 * naming each member. The live set is a function-local static behind one mutex, and every reader
 * gets a copy taken under that lock.
 */
#include "app/core/config.hpp"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string_view>

#ifndef TEMDIX_SERVER_URL
// Without the macro the built-in server address and both update keys are empty strings.
#define TEMDIX_SERVER_URL ""
#endif
#ifndef TEMDIX_UPDATE_KEY
#define TEMDIX_UPDATE_KEY ""
#endif
#ifndef TEMDIX_UPDATE_DEV_KEY
#define TEMDIX_UPDATE_DEV_KEY ""
#endif

namespace temdix::config {
namespace {
using namespace std::chrono_literals;

struct Entry {
    std::string_view name;  // TEMDIX_<NAME>_URL overrides its address
    // A pointer to the member, so one loop can read or write any service through e.*member.
    Service Endpoints::*member;
    Service builtin;
};

// Every outside service, one row each. Built on first use, so a static
// initialiser elsewhere may already read the endpoints.
const std::vector<Entry>& entries() {
    static const std::vector<Entry> all{
        {"server", &Endpoints::server, {TEMDIX_SERVER_URL, {10s, 20s, 20s}, {}}},
        {"ares", &Endpoints::ares, {"https://ares.gov.cz", {10s, 10s, 30s}, {}}},
        {"rsv", &Endpoints::rsv, {"https://api.dataovozidlech.cz", {10s, 10s, 30s}, {1s, 2s}}},
        {"cnb", &Endpoints::cnb, {"https://www.cnb.cz", {8s, 8s, 20s}, {}}},
        {"radio_catalog", &Endpoints::radio_catalog,
         {"https://de1.api.radio-browser.info https://nl1.api.radio-browser.info "
          "https://at1.api.radio-browser.info",
          {8s, 8s, 30s}, {}}},
        {"wikidata", &Endpoints::wikidata, {"https://www.wikidata.org", {10s, 10s, 10s}, {}}},
        {"wikipedia", &Endpoints::wikipedia, {"https://en.wikipedia.org", {10s, 10s, 10s}, {}}},
        {"commons", &Endpoints::commons, {"https://commons.wikimedia.org", {10s, 10s, 10s}, {}}},
    };
    return all;
}

std::mutex mutex;  // constant-initialised: usable from any static initialiser

Endpoints& current() {
    // The first call copies builtin(); set_endpoints and read_environment change this copy only,
    // while builtin() keeps answering the table's values.
    static Endpoints e = builtin();
    return e;
}

std::string without_trailing_slash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

Endpoints builtin() {
    Endpoints e;
    for (const auto& entry : entries()) e.*entry.member = entry.builtin;
    e.update_keys = {{"publisher", TEMDIX_UPDATE_KEY}, {"dev", TEMDIX_UPDATE_DEV_KEY}};
    e.contact = "https://temdix.cz";
    return e;
}

std::vector<std::pair<std::string, std::string>> update_public_keys() {
    std::lock_guard lock(mutex);
    return current().update_keys;
}

Endpoints endpoints() {
    std::lock_guard lock(mutex);
    return current();
}

void set_endpoints(Endpoints e) {
    std::lock_guard lock(mutex);
    current() = std::move(e);
}

void read_environment() {
    std::lock_guard lock(mutex);
    Endpoints& e = current();
    for (const auto& entry : entries()) {
        // The row name becomes the variable name: "radio_catalog" is looked up as
        // TEMDIX_RADIO_CATALOG_URL.
        std::string variable = "TEMDIX_";
        for (char c : entry.name)
            variable += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        variable += "_URL";
        // An unset or empty variable keeps the built-in address; a value ending in "//" has both
        // slashes removed before it is stored.
        if (const char* url = std::getenv(variable.c_str()); url && *url)
            (e.*entry.member).url = without_trailing_slash(url);
    }
    if (const char* ca = std::getenv("TEMDIX_CA_FILE"); ca && *ca) e.ca_file = ca;
    // Unlike the addresses, a set but empty variable still clears the list, leaving no trusted
    // key. "a=1,b,c=2" keeps a and c, since an entry without "=" is skipped; the split is at the
    // first "=", so a base-64 key keeping its own "=" fill stays whole.
    if (const char* keys = std::getenv("TEMDIX_UPDATE_KEYS")) {
        e.update_keys.clear();
        std::string_view rest = keys;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            const std::string_view entry = rest.substr(0, comma);
            const std::size_t eq = entry.find('=');
            if (eq != std::string_view::npos)
                e.update_keys.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
            // The last entry needs no trailing comma: no comma left ends the loop.
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
}

}  // namespace temdix::config
