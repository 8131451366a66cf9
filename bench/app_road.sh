#!/usr/bin/env bash
# Figures of the phone app's road (release build): the unit under iot-sim on paced ptys, the app
# behind the simulated MCU. IMEI queries the unit answers and MAC queries it relays to the MCU:
# median, p99, worst, against the line-rate floor. Prints; asserts nothing.
#   bench/app_road.sh [QUERIES]
set -euo pipefail
source "$(dirname "$0")/cli.sh"
bench_cli 1 "$@"
cd "$(dirname "$0")/.."
queries=${1:-200}
bench_count "$queries" QUERIES
cmake --preset release >/dev/null
cmake --build --preset release -j "${IOT_BENCH_JOBS:-6}" --target bench_app_road >/dev/null
build/release/bench/bench_app_road --queries "$queries"
