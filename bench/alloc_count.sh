#!/usr/bin/env bash
# Counts the heap allocations the unit makes in steady state: iot-sim runs the native launcher and
# library (release build) in a fresh sandbox against a real mosquitto, with the counting hook
# bench/alloc_hook.cpp preloaded into the launcher. Counting begins once the start-up sequence has
# ended (its last command, the out-of-memory exemption, is in run/commands.log) plus a settling
# time; then the unit runs on. Prints the count and the distinct stacks that allocated, resolved
# to functions. A figure, not a test: it asserts nothing.
#
#   bench/alloc_count.sh [SECONDS [SETTLE_SECONDS]]
#     SECONDS         counted steady-state run (default 300)
#     SETTLE_SECONDS  after the end of start-up, before counting (default 10)
#   IOT_ALLOC_BUILD=build/release   the build that provides iot-sim, iot-launcher and libIotSvr.so
#   IOT_ALLOC_KEEP=1                keep the sandbox and the report
set -euo pipefail
source "$(dirname "$0")/cli.sh"
source "$(dirname "$0")/peers.sh"
bench_cli 2 "$@"
cd "$(dirname "$0")/.."

run_s=${1:-300}
settle_s=${2:-10}
bench_count "$run_s" SECONDS
bench_count "$settle_s" SETTLE_SECONDS 0
build=${IOT_ALLOC_BUILD:-build/release}

if [[ ! -x $build/iot-sim || ! -x $build/iot-launcher || ! -f $build/libIotSvr.so ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" >/dev/null
fi
mkdir -p build/alloc
hook=$PWD/build/alloc/libiot_alloc_hook.so
g++ -std=c++20 -O2 -g -shared -fPIC -Wall -Wextra bench/alloc_hook.cpp -o "$hook" -ldl -pthread

dir=$(mktemp -d /tmp/iot-alloc.XXXXXX)
root=$dir/root
report=$dir/alloc-report.txt
sim_pid=
broker_pid=
cleanup() {
  bench_end "$sim_pid" "$broker_pid"
  if [[ ${IOT_ALLOC_KEEP:-0} == 1 ]]; then echo "alloc_count: kept $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT

port=$(bench_free_port)
bench_broker_conf "$dir/mosquitto.conf" "$port"
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
"$mosquitto" -c "$dir/mosquitto.conf" >"$dir/mosquitto.log" 2>&1 &
broker_pid=$!

# iot-sim passes its environment to the unit; the hook measures only the process named
# iot-launcher and forwards in every other one.
IOT_ALLOC_REPORT=$report IOT_ALLOC_ARM_FILE=$dir/arm IOT_ALLOC_PROCESS=iot-launcher LD_PRELOAD=$hook \
  "$build/iot-sim" --root "$root" --broker-port "$port" --lib "$build/libIotSvr.so" \
  --launcher "$build/iot-launcher" >"$dir/iot-sim.log" 2>&1 &
sim_pid=$!

echo "alloc_count: sandbox $dir, broker on port $port"
for _ in $(seq 1 120); do
  grep -q oom_adj "$root/run/commands.log" 2>/dev/null && break
  sleep 1
done
if ! grep -q oom_adj "$root/run/commands.log" 2>/dev/null; then
  echo "alloc_count: the unit did not finish its start-up; console:"; tail -n 40 "$root/run/console.log" || true
  exit 1
fi
sleep "$settle_s"
touch "$dir/arm"
echo "alloc_count: start-up done; counting for ${run_s} s"
sleep $((run_s + 2))
starts=$("$build/iot-sim" ctl --root "$root" status 2>/dev/null | awk -F= '$1 == "starts" {print $2}')

if [[ ! -f $report ]]; then echo "alloc_count: no report written"; exit 1; fi
count=$(awk '$1 == "count" {print $2}' "$report")
secs=$(awk '$1 == "seconds" {print $2}' "$report")
echo "alloc_count: $count heap allocations in $secs s of steady state (unit starts: ${starts:-?})"
grep -vE '^(stack|  )' "$report" | sed 's/^/  /' || true
# Each stack: its count and kind, then its frames resolved to function and line.
resolved=$dir/stacks.txt
grep -E '^(stack|  )' "$report" | while read -r a b c; do
  if [[ $a == stack ]]; then
    echo "stack: $b calls ($c)"
  elif [[ $a == "?" ]]; then
    echo "    ? $b"
  else
    where=$(addr2line -f -C -p -e "$a" "$(printf '0x%x' $((b - 1)))" 2>/dev/null || true)
    echo "    $(basename "$a"): ${where:-$b}"
  fi
done >"$resolved"
# Who asked: calls summed by the innermost frame of the unit's own code (library or launcher).
echo "by the unit's innermost frame:"
awk '/^stack:/ { if (n) sum[who] += n; n = $2; who = "(no frame of the unit)"; found = 0; next }
     !found && ($1 == "libIotSvr.so:" || $1 == "iot-launcher:") { $1 = ""; who = $0; found = 1 }
     END { if (n) sum[who] += n; for (w in sum) printf "%8d %s\n", sum[w], w }' "$resolved" | sort -rn
echo "stacks:"
cat "$resolved"
