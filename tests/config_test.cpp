/*
 * Checks that config::read_environment takes addresses and the CA file from environment variables,
 * leaves an entry alone when its variable is empty, and keeps each entry's timeouts and retry
 * delays as built in.
 */
#include "app/core/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace temdix {
namespace {

TEST(Config, EnvironmentOverridesAddressesAndTrustOnly) {
    // The endpoint table is shared by the process, so it is saved, reset to the built-in table and
    // restored afterwards to keep other tests unaffected.
    const config::Endpoints saved = config::endpoints();
    config::set_endpoints(config::builtin());
    setenv("TEMDIX_ARES_URL", "http://127.0.0.1:9/", 1);
    setenv("TEMDIX_SERVER_URL", "https://server.test", 1);
    setenv("TEMDIX_RSV_URL", "", 1);  // empty: the built-in address stays
    setenv("TEMDIX_CA_FILE", "/tmp/test-ca.pem", 1);
    config::read_environment();
    const config::Endpoints e = config::endpoints();
    // Clean-up runs before any check, working on the copy e, so the variables and the table are
    // restored whatever the checks find.
    for (const char* n : {"TEMDIX_ARES_URL", "TEMDIX_SERVER_URL", "TEMDIX_RSV_URL", "TEMDIX_CA_FILE"})
        unsetenv(n);
    config::set_endpoints(saved);

    const config::Endpoints built_in = config::builtin();
    // The trailing slash of the given address is dropped when it is read.
    EXPECT_EQ(e.ares.url, "http://127.0.0.1:9");
    EXPECT_EQ(e.server.url, "https://server.test");
    EXPECT_EQ(e.rsv, built_in.rsv);
    EXPECT_EQ(e.ca_file, "/tmp/test-ca.pem");
    // The limits stay the entry's own.
    EXPECT_EQ(e.ares.timeouts, built_in.ares.timeouts);
    EXPECT_EQ(e.ares.retry_delays, built_in.ares.retry_delays);
    EXPECT_EQ(e.server.timeouts, built_in.server.timeouts);
    EXPECT_EQ(e.server.retry_delays, built_in.server.retry_delays);
    // The program itself trusts the system's store alone.
    EXPECT_EQ(built_in.ca_file, "");
}

}  // namespace
}  // namespace temdix
