#!/usr/bin/env bash
# The sanitizer script's own steps on a fresh clone, in both of its modes: a
# copy of the script in a folder with no build folder yet, where the package
# installer, cmake and ctest are stand-ins that note their calls and succeed
# (a real sanitizer build takes half an hour). Each mode must get through its
# build to its test passes and end with status 0.
#
#   bash tests/sanitize_steps.sh scripts/sanitize.sh
set -euo pipefail
script=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/bin"
# cmake makes the folder that -B names, and nothing under it that ctest makes.
cat >"$work/bin/cmake" <<'EOF'
#!/usr/bin/env bash
echo "cmake $*" >>"$CALLS"
while [ $# -gt 0 ]; do
  if [ "$1" = -B ]; then mkdir -p "$2"; fi
  shift
done
EOF
# ctest writes the log of its run under the build folder, making the folder
# on its first run there.
cat >"$work/bin/ctest" <<'EOF'
#!/usr/bin/env bash
echo "ctest $*" >>"$CALLS"
dir=
while [ $# -gt 0 ]; do
  if [ "$1" = --test-dir ]; then dir=$2; fi
  shift
done
mkdir -p "$dir/Testing/Temporary"
echo "stand-in pass" >"$dir/Testing/Temporary/LastTest.log"
EOF
chmod +x "$work/bin/cmake" "$work/bin/ctest"

# The calls each run makes, one a line, each to match its pattern.
declare -A expected
expected[address]='install-deps
cmake -S . -B build-asan *
cmake --build build-asan
ctest --test-dir build-asan --output-on-failure -j [0-9]* -LE loopback
ctest --test-dir build-asan --output-on-failure -j [0-9]* -L loopback'
expected[thread]='install-deps
cmake -S . -B build-tsan *
cmake --build build-tsan
ctest --test-dir build-tsan --output-on-failure -j [0-9]* -R ^(*)\\.'

failed=0
# Each run: its name, its argument, its build folder.
for run in "address||build-asan" "thread|thread|build-tsan"; do
  IFS='|' read -r mode arg build <<<"$run"
  clone="$work/$mode"
  mkdir -p "$clone/scripts"
  cp "$script" "$clone/scripts/sanitize.sh"
  # shellcheck disable=SC2016 # expanded by the stand-in
  echo 'echo install-deps >>"$CALLS"' >"$clone/scripts/install-deps.sh"
  status=0
  # shellcheck disable=SC2086 # the address run is called without an argument
  CALLS="$clone/calls" PATH="$work/bin:$PATH" \
    bash "$clone/scripts/sanitize.sh" $arg >"$clone/out" 2>&1 || status=$?
  touch "$clone/calls"
  mapfile -t calls <"$clone/calls"
  mapfile -t want <<<"${expected[$mode]}"
  matched=$((${#calls[@]} == ${#want[@]}))
  for i in "${!want[@]}"; do
    # shellcheck disable=SC2053 # the right side is a pattern
    [[ "${calls[i]:-}" == ${want[i]} ]] || matched=0
  done
  # Every test pass's own log was gathered into the run's log.
  passes=$(grep -c '^ctest ' "$clone/calls" || true)
  gathered=$(grep -c 'stand-in pass' "$clone/$build/Testing/Temporary/sanitized.log" 2>/dev/null ||
    true)
  gathered=${gathered:-0}
  if [ "$status" -ne 0 ] || [ "$matched" -ne 1 ] || [ "$gathered" -ne "$passes" ]; then
    failed=1
    echo "FAILED: the $mode run ended with status $status; logs of its $passes test passes gathered: $gathered"
    echo "  calls made:"
    sed 's/^/    /' "$clone/calls"
    echo "  calls expected:"
    printf '    %s\n' "${want[@]}"
    echo "  its output:"
    sed 's/^/    | /' "$clone/out"
  fi
done
exit "$failed"
