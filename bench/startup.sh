#!/usr/bin/env bash
# Start-up time on a virtual display, side by side with the least a WebKitGTK
# program does (bench/minimal_webview.cpp): from starting the process to the
# page's first call reaching native code. The program's test page makes a
# backup first, whose file marks the moment (the start-up backup is off, so only
# the page's own can appear); the minimal program's page posts one message,
# on which it creates a marker file. The two run in turns, so that both see the
# same machine.
#   bench/startup.sh [build folder] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-10}
# The point of comparison is a benchmark target, which a folder may leave out.
cmake -S . -B "$build" -DTEMDIX_BUILD_BENCH=ON > /dev/null
cmake --build "$build" --target temdix temdix-bridge minimal_webview > /dev/null
source bench/scratch_display.sh

mkdir -p "$work/app"
cp "$build/temdix" "$work/app/temdix"
cp -r tests/fixtures/ui "$work/app/ui"
cat > "$work/minimal.html" <<'HTML'
<!DOCTYPE html>
<html><body><script>window.webkit.messageHandlers.native.postMessage('ready');</script></body></html>
HTML

start_display

# Starts "$@" in the background and answers, in ms, how long it took until a
# file matching the pattern $1 appeared; the process is ended afterwards.
time_until() {
  local pattern=$1
  shift
  local start end
  start=$(date +%s%N)
  "$@" 2>/dev/null &
  app_pid=$!
  until compgen -G "$pattern" > /dev/null; do
    sleep 0.005
    if [ $(( $(date +%s%N) - start )) -gt 30000000000 ]; then echo "no call within 30 s: $*" >&2; exit 1; fi
  done
  end=$(date +%s%N)
  kill "$app_pid"; wait "$app_pid" 2>/dev/null || true
  app_pid=
  echo $(( (end - start) / 1000000 ))
}

median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

ours=()
minimal=()
for i in $(seq "$runs"); do
  home="$work/home$i"
  mkdir -p "$home"
  TEMDIX_HOME="$home" "$build/temdix-bridge" < /dev/null
  sqlite3 "$home/data/temdix.db" "INSERT OR REPLACE INTO settings(key, value) VALUES ('auto_backup', '0')"
  ours+=($(time_until "$home/dokumenty/Zálohy/temdix-*.db" \
    env DISPLAY="$display" TEMDIX_HOME="$home" TEMDIX_NO_OPEN=1 NO_AT_BRIDGE=1 "$work/app/temdix"))
  minimal+=($(time_until "$work/marker$i" \
    env DISPLAY="$display" NO_AT_BRIDGE=1 "$build/bench/minimal_webview" "$work/minimal.html" "$work/marker$i"))
done

m_ours=$(median "${ours[@]}")
m_minimal=$(median "${minimal[@]}")
echo "start-up to first page call, $runs runs each (ms)"
echo "  temdix:          ${ours[*]}  (median $m_ours)"
echo "  minimal WebKit:  ${minimal[*]}  (median $m_minimal)"
# awk writes numbers in the locale's way (a decimal comma on a Czech desktop).
LC_ALL=C awk -v a="$m_ours" -v b="$m_minimal" 'BEGIN { printf "  ratio of the medians: %.2f\n", a / b }'
