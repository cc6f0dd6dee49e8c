#!/usr/bin/env bash
# Start-up time of the program on a virtual display: from starting the process
# to the page's first call reaching the back end (the test page's first call
# makes a backup, whose file marks the moment). The start-up backup is off so
# that only the page's own backup can appear.
#   bench/startup.sh [build folder] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-10}
work=$(mktemp -d)
xvfb_pid=
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/app"
cp "$build/temdix" "$work/app/temdix"
cp -r tests/fixtures/ui "$work/app/ui"

exec 3<> "$work/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
display=":$(head -n1 "$work/display")"

times=()
for i in $(seq "$runs"); do
  home="$work/home$i"
  mkdir -p "$home"
  TEMDIX_HOME="$home" "$build/temdix-bridge" < /dev/null
  sqlite3 "$home/data/temdix.db" "INSERT OR REPLACE INTO settings(key, value) VALUES ('auto_backup', '0')"
  backups="$home/dokumenty/Zálohy"
  start=$(date +%s%N)
  DISPLAY=$display TEMDIX_HOME="$home" TEMDIX_NO_OPEN=1 NO_AT_BRIDGE=1 "$work/app/temdix" 2>/dev/null &
  app_pid=$!
  until compgen -G "$backups/temdix-*.db" > /dev/null; do
    sleep 0.005
    if [ $(( $(date +%s%N) - start )) -gt 30000000000 ]; then echo "run $i: no call within 30 s" >&2; exit 1; fi
  done
  end=$(date +%s%N)
  kill "$app_pid"; wait "$app_pid" 2>/dev/null || true
  app_pid=
  times+=($(( (end - start) / 1000000 )))
done

sorted=($(printf '%s\n' "${times[@]}" | sort -n))
n=${#sorted[@]}
echo "start-up to first page call, $n runs (ms): ${times[*]}"
echo "min ${sorted[0]}  median ${sorted[$((n / 2))]}  max ${sorted[$((n - 1))]}"
