#include "app/core/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace temdix {
namespace {
using namespace std::chrono_literals;

TEST(Config, EnvironmentOverridesAddressesAndTrustOnly) {
    const config::Endpoints saved = config::endpoints();
    config::set_endpoints(config::builtin());
    setenv("TEMDIX_ARES_URL", "http://127.0.0.1:9/", 1);
    setenv("TEMDIX_SERVER_URL", "https://server.test", 1);
    setenv("TEMDIX_RSV_URL", "", 1);  // empty: the built-in address stays
    setenv("TEMDIX_CA_FILE", "/tmp/test-ca.pem", 1);
    config::read_environment();
    const config::Endpoints e = config::endpoints();
    for (const char* n : {"TEMDIX_ARES_URL", "TEMDIX_SERVER_URL", "TEMDIX_RSV_URL", "TEMDIX_CA_FILE"})
        unsetenv(n);
    config::set_endpoints(saved);

    EXPECT_EQ(e.ares.url, "http://127.0.0.1:9");
    EXPECT_EQ(e.server.url, "https://server.test");
    EXPECT_EQ(e.rsv.url, "https://api.dataovozidlech.cz");
    EXPECT_EQ(e.ca_file, "/tmp/test-ca.pem");
    // The limits stay the entry's own.
    EXPECT_EQ(e.ares.timeouts.connect, 10s);
    EXPECT_EQ(e.ares.timeouts.idle, 10s);
    EXPECT_EQ(e.ares.timeouts.total, 30s);
    EXPECT_EQ(config::builtin().ares.url, "https://ares.gov.cz");
    EXPECT_EQ(config::builtin().ca_file, "");
}

}  // namespace
}  // namespace temdix
