// The suite runs as the window does on a shop's desktop: the toolkit's start
// takes the locale from the environment, and a Czech desktop's one writes decimal
// numbers with a comma, so a number read or written through the locale fails
// here as it would there. The environment says the same, for the toolkit's own
// start inside a test and for the programs the tests start.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    constexpr const char* CZECH = "cs_CZ.UTF-8";
    setenv("LC_ALL", CZECH, 1);
    // Listing the tests runs none, so the build's own listing does not need it.
    if (!std::setlocale(LC_ALL, "") && !GTEST_FLAG_GET(list_tests)) {
        std::fprintf(stderr, "The locale %s is missing; scripts/install-deps.sh makes it.\n",
                     CZECH);
        return 1;
    }
    return RUN_ALL_TESTS();
}
