#!/usr/bin/env bash
# Installs what is needed, builds with a sanitizer in a folder of its own
# (beside the ordinary build, tcmalloc left out) and runs the tests there.
#
#   bash scripts/sanitize.sh          AddressSanitizer and UndefinedBehaviorSanitizer
#                                     in build-asan, every test: a memory error or a
#                                     leak of ours fails its test; undefined behaviour
#                                     is printed with its stack.
#   bash scripts/sanitize.sh thread   ThreadSanitizer in build-tsan, the tests of the
#                                     store, documents, phone, search, window and close,
#                                     whose calls run on threads of their own: a race
#                                     fails its test.
#
# Further arguments go to cmake's configure step. The run ends with the
# suppressions that matched (scripts/lsan.supp, scripts/tsan.supp): what the
# libraries' own code did that the checkers were told to leave alone.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=address
if [ "${1:-}" = thread ]; then
  mode=thread
  shift
fi
bash scripts/install-deps.sh

# The tests are listed by running the test binary during the build, so the
# checkers' settings hold for the build as well as for the tests.
if [ "$mode" = thread ]; then
  build=build-tsan
  flags="-fsanitize=thread -fno-omit-frame-pointer"
  # Only the calls our own code makes are heard (scripts/tsan.supp says why).
  export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp:print_suppressions=1:ignore_noninstrumented_modules=1"
  # JavaScriptCore's collector stops each thread it scans with a signal and
  # waits for its answer. Under the checker the answer never came: the
  # collector waited for good, and the window's thread waited for the
  # collector. The run lets the script heap grow instead (a test's pages are
  # small).
  export JSC_useGC=0
  store='Store(Test|Migration|Now|Open|Plain)|[A-Za-z]*(Records|StoreTest|RecordsTest)'
  documents='Document[A-Za-z]*|NumberingTest'
  phone='[A-Za-z]*MobileTest|MobileText'
  search='CustomerSearch|SearchTest'
  window='([A-Za-z]+/)?WindowTest|WebViewTest'
  # The close, which ends threads that talk to a server under the store's feet.
  closing='Feedback|BridgeDriver'
  tests="^($store|$documents|$phone|$search|$window|$closing)\\."
else
  build=build-asan
  flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
  # The desktop libraries are built without frame pointers: only the full
  # unwinder sees through their frames to the caller, so a leak is told by
  # the functions that made it, ours or theirs.
  export ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0
  export UBSAN_OPTIONS=print_stacktrace=1
  export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=1"
fi
# GLib hands out small blocks from pools of its own unless told otherwise: a
# block then passes from one thread or owner to the next without the checkers
# seeing it freed and made again.
export G_SLICE=always-malloc
# Each test runs several times slower under a checker.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="$flags" -DTEMDIX_BUILD_TESTS=ON -DTEMDIX_BUILD_BENCH=OFF \
    -DTEMDIX_TEST_TIMEOUT=1800 "$@"
cmake --build "$build"
status=0
log="$build/Testing/Temporary/sanitized.log"
# ctest makes this folder only when it first runs in the build.
mkdir -p "$(dirname "$log")"
: >"$log"
run_pass() {
  ctest --test-dir "$build" --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}" "$@" ||
    status=$?
  cat "$build/Testing/Temporary/LastTest.log" >>"$log"
}
if [ "$mode" = thread ]; then
  run_pass -R "$tests"
else
  run_pass -LE loopback
  # The loopback suites talk TLS within time-outs of a few seconds, and the
  # full unwinder makes OpenSSL's many small allocations in a handshake take
  # longer than that. Their code runs on the tests' own threads and is never
  # called from a GLib main loop, so the frame pointers of our code lead the
  # quick unwinder to its callers (the later setting wins).
  ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=1" run_pass -L loopback
fi

# Every test's output is in ctest's log, passed ones too: the suppressions
# each process reported at its end, added up over the run.
echo "Suppressions matched in this run (count, template):"
awk '
  /^Suppressions used:/ { lsan = 1; next }            # LeakSanitizer: count bytes template
  lsan && /^-+$/        { lsan = 0; next }
  lsan && $1 ~ /^[0-9]+$/ { used["leak:" $3] += $1; next }
  /^ThreadSanitizer: Matched/ { tsan = 1; next }     # ThreadSanitizer: count kind:template
  tsan && NF == 2 && $1 ~ /^[0-9]+$/ { used[$2] += $1; next }
  tsan                  { tsan = 0 }
  END { for (t in used) printf "%8d  %s\n", used[t], t }
' "$log" | sort -rn
# Undefined behaviour is printed, not failed: a passing test's reports are
# seen only here.
if [ "$mode" = address ]; then
  echo "Undefined behaviour reported: $(grep -c 'runtime error:' "$log" || true)"
  grep 'runtime error:' "$log" | sort | uniq -c | sort -rn | head -20 || true
fi
exit "$status"
