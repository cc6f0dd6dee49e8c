#!/usr/bin/env bash
# The page-facing round trip of the two big lists: the real program opens its
# window on a generated shop of 50,000 customers (60,000 vehicles, 120,000
# repairs) under a virtual display, and a page of its own times, from inside
# the page, each call until its Promise resolves, beside JSON.parse of the same
# list's text already in the page: the least any way of handing the list over
# could take. Nine rounds; the medians compare. The page leaves its figures in the store as a customer named
# "měření …", where this script reads them.
#   bench/page_lists.sh [build folder] [customers]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
customers=${2:-50000}
cmake --build "$build" --target temdix temdix-bridge > /dev/null
source bench/scratch_display.sh

mkdir -p "$work/app/ui" "$work/home"
cp "$build/temdix" "$work/app/temdix"
cat > "$work/app/ui/index.html" <<'HTML'
<!DOCTYPE html>
<html lang="cs"><head><meta charset="utf-8"><title>Měření</title></head><body><script>
(async () => {
  const api = window.temdix;
  const mark = await api.save_customer({name: 'příprava měření'});
  // Made before any timing, so that no call below shares its turn with them.
  const texts = {customers: JSON.stringify(await api.customers()),
                 cars: JSON.stringify(await api.cars())};
  // Renamed, not added, so the lists keep their length: the script counts
  // the processes' fresh pages from here on.
  await api.save_customer({name: 'začátek měření'}, mark.id);
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const calls = {customers: [], cars: []}, parses = {customers: [], cars: []};
  for (let i = 0; i < 9; ++i) {
    for (const name of ['customers', 'cars']) {
      let start = performance.now();
      const list = await api[name]();
      calls[name].push(Math.round(performance.now() - start));
      start = performance.now();
      const parsed = JSON.parse(texts[name]);
      parses[name].push(Math.round(performance.now() - start));
      if (parsed.length !== list.length) throw new Error(name + ': the lists differ');
    }
  }
  // The web view's collector makes single figures swing by two or three
  // times: the medians compare, and every figure is shown beside them.
  const median = (a) => [...a].sort((x, y) => x - y)[a.length >> 1];
  const figures = ['customers', 'cars'].map((name) =>
      name + ' ' + median(calls[name]) + '/' + median(parses[name]) + ' (' +
      calls[name].join(' ') + ' / ' + parses[name].join(' ') + ')');
  await api.save_customer({name: 'měření ' + figures.join(', ')});
})();
</script></body></html>
HTML

db="$work/home/data/temdix.db"
TEMDIX_HOME="$work/home" "$build/temdix-bridge" < /dev/null
sqlite3 "$db" <<SQL
BEGIN;
INSERT OR REPLACE INTO settings(key, value) VALUES ('auto_backup', '0');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $customers)
INSERT INTO customers(id, name, phone, email, street, city, zip, archived_at, created_at)
SELECT i, 'Zákazník Dvořák ' || i, '7' || (10000000 + i * 7919 % 89999999), 'z' || i || '@example.cz',
       'Hlavní ' || (1 + i % 200), 'Brno', '602 00',
       CASE WHEN i % 20 = 0 THEN '2025-01-01T10:00:00' END, '2025-01-01T10:00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $customers * 6 / 5)
INSERT INTO cars(id, customer_id, make, model, spz, vin, stk_until, archived_at, created_at)
SELECT i, 1 + (i - 1) * 5 / 6, 'Škoda', 'Octavia', (1 + i % 9) || 'A' || (i % 10) || ' ' || (1000 + i * 7919 % 9000),
       'TMB' || (100000000 + i), '2026-0' || (1 + i % 9) || '-15',
       CASE WHEN i % 50 = 0 THEN '2025-01-01T10:00:00' END, '2025-01-01T10:00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $customers * 12 / 5)
INSERT INTO repairs(car_id, day, title, created_at)
SELECT 1 + (i - 1) / 2, '202' || (3 + i % 2) || '-0' || (1 + i % 9) || '-1' || (i % 10), 'Výměna oleje',
       '2025-01-01T10:00:00' FROM n;
COMMIT;
SQL

start_display

DISPLAY="$display" TEMDIX_HOME="$work/home" TEMDIX_NO_OPEN=1 NO_AT_BRIDGE=1 \
  "$work/app/temdix" 2>/dev/null &
app_pid=$!
# Pages the kernel first hands a process, counted over the rounds.
faults() { awk '{print $10}' "/proc/$1/stat"; }
start=$(date +%s)
# Waits for the page to leave a customer the statement finds; sets found.
wait_for() {
  until found=$(sqlite3 "$db" "$2") && [ -n "$found" ]; do
    sleep 0.1
    if [ $(( $(date +%s) - start )) -gt 300 ]; then echo "no $1 within 300 s" >&2; exit 1; fi
  done
}
wait_for "start of the rounds" "SELECT 1 FROM customers WHERE name = 'začátek měření'"
web_pid=$(pgrep -n -P "$app_pid" WebKitWebProces)
app_faults=$(faults "$app_pid") web_faults=$(faults "$web_pid")
wait_for figures "SELECT name FROM customers WHERE name LIKE 'měření %'"
figures=$found
app_faults=$(( $(faults "$app_pid") - app_faults )) web_faults=$(( $(faults "$web_pid") - web_faults ))
echo "$customers customers, from inside the page, median of nine: call ms/JSON.parse ms (each call / each parse), load $(cut -d' ' -f1 /proc/loadavg):"
echo "  ${figures#měření }"
# Every piece crosses as fresh memory in both processes, which the bare parse
# does not touch; what one fresh page costs here decides much of the gap.
echo "  fresh pages a round (both lists, the bare parses included): program $(( app_faults / 9 )), web view $(( web_faults / 9 ))"
python3 - <<'PY'
import mmap, time
size = 64 << 20
pages = mmap.mmap(-1, size)
start = time.perf_counter()
for at in range(0, size, 4096):
    pages[at] = 1
print(f"  one fresh page on this machine: {(time.perf_counter() - start) / (size // 4096) * 1e6:.1f} µs")
PY
