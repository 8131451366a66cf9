#!/usr/bin/env bash
# Counts the heap allocations the unit makes in steady state: runs the native launcher and library
# (release build) in a fresh sandbox for a while with the counting hook bench/alloc_hook.cpp
# preloaded, then prints the count and the distinct stacks that allocated, resolved to functions.
# A figure, not a test: it asserts nothing.
#
#   bench/alloc_count.sh [SECONDS [ARM_SECONDS]]
#     SECONDS      how long the unit runs (default 300)
#     ARM_SECONDS  start-up allowance before counting begins (default 60)
#   IOT_ALLOC_BUILD=build/release   the build that provides iot-launcher and libIotSvr.so
set -euo pipefail
cd "$(dirname "$0")/.."

run_s=${1:-300}
arm_s=${2:-60}
build=${IOT_ALLOC_BUILD:-build/release}

if [[ ! -x $build/iot-launcher || ! -f $build/libIotSvr.so ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" >/dev/null
fi
mkdir -p build/alloc
hook=build/alloc/libiot_alloc_hook.so
g++ -std=c++20 -O2 -g -shared -fPIC -Wall -Wextra bench/alloc_hook.cpp -o "$hook" -ldl -pthread

root=$(mktemp -d /tmp/iot-alloc.XXXXXX)
report=$root/alloc-report.txt
pid=
cleanup() {
  if [[ -n $pid ]]; then kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT

mkdir -p "$root/iot/lib"
cp "$build/libIotSvr.so" "$root/iot/lib/libIotSvr.so"
echo "alloc_count: unit in $root for ${run_s} s, counting after ${arm_s} s"
IOT_ALLOC_REPORT=$report IOT_ALLOC_ARM_S=$arm_s IOT_ALLOC_PROCESS=iot-launcher \
  LD_PRELOAD=$PWD/$hook "$build/iot-launcher" --root "$root" >"$root/console.log" 2>&1 &
pid=$!
sleep "$run_s"
if ! kill -0 "$pid" 2>/dev/null; then
  echo "alloc_count: the unit ended early; console:"; tail -n 40 "$root/console.log"; exit 1
fi
sleep 2  # one more report after the run
kill -KILL "$pid"; wait "$pid" 2>/dev/null || true; pid=

if [[ ! -f $report ]]; then echo "alloc_count: no report written"; exit 1; fi
count=$(awk '$1 == "count" {print $2}' "$report")
echo "alloc_count: $count heap allocations in $((run_s - arm_s)) s of steady state"
grep -vE '^(stack|  )' "$report" | sed 's/^/  /' || true
# Each stack: its count and kind, then its frames resolved to function and line.
grep -E '^(stack|  )' "$report" | while read -r a b c; do
  if [[ $a == stack ]]; then
    echo "stack: $b calls ($c)"
  elif [[ $a == "?" ]]; then
    echo "    ? $b"
  else
    where=$(addr2line -f -C -p -e "$a" "$(printf '0x%x' $((b - 1)))" 2>/dev/null || true)
    echo "    $(basename "$a"): ${where:-$b}"
  fi
done
