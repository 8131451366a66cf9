#!/usr/bin/env bash
# Figures of the whole cloud road (release build): the unit under iot-sim with the bike models,
# a real mosquitto, the cloud through the console's code. Motor locks confirmed by the
# simulated motor (median, p99, worst) and broker restarts to the first telemetry and the first
# answered request. Prints; asserts nothing.
#   bench/cloud_road.sh [LOCKS [RESTARTS]]
set -euo pipefail
source "$(dirname "$0")/cli.sh"
bench_cli 2 "$@"
cd "$(dirname "$0")/.."
locks=${1:-200}
restarts=${2:-5}
bench_count "$locks" LOCKS
bench_count "$restarts" RESTARTS 0
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target bench_cloud_road >/dev/null
build/release/bench/bench_cloud_road --locks "$locks" --restarts "$restarts"
# The bike-side floor of a motor lock: request and answer link frames (12 bytes each: 10 of framing, the 2-byte payload) at
# 10 bits per byte and 38400 baud, plus the simulated motor's bolt time (150 ms).
awk 'BEGIN { f = (12 + 12) * 10 / 38400 * 1000; printf "floor: link frames %.3f ms + bolt 150 ms = %.1f ms (plus the broker round trip above)\n", f, f + 150 }'
