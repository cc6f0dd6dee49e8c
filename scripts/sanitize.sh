#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer in a folder of its own (build-asan, beside the
# ordinary build) and runs every test there. A memory error or a leak of ours
# fails its test; undefined behaviour is printed with its stack.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The tests are listed by running the test binary during the build, so the
# checkers' settings hold for the build as well as for the tests.
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer" \
    -DTEMDIX_BUILD_TESTS=ON -DTEMDIX_BUILD_BENCH=OFF "$@"
cmake --build build-asan
ctest --test-dir build-asan --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}"
