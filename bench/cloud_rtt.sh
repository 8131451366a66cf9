#!/usr/bin/env bash
# Command round trip figures with and without TCP_NODELAY (release build), against a real
# mosquitto on loopback. Prints; asserts nothing.
#   bench/cloud_rtt.sh [COUNT]
set -euo pipefail
source "$(dirname "$0")/cli.sh"
bench_cli 1 "$@"
cd "$(dirname "$0")/.."
count=${1:-200}
bench_count "$count" COUNT
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target bench_cloud_rtt >/dev/null
b=build/release/bench/bench_cloud_rtt
echo "== everything with TCP_NODELAY (the unit's default)"
$b --count "$count"
echo "== the unit's socket as the library opens it (no TCP_NODELAY), broker and console with it"
$b --count "$count" --unit-nodelay 0
echo "== nothing with TCP_NODELAY (mosquitto's default set_tcp_nodelay false)"
$b --count "$count" --unit-nodelay 0 --broker-nodelay 0 --console-nodelay 0
echo "== the unit with it, broker and console without"
$b --count "$count" --broker-nodelay 0 --console-nodelay 0
# The bike-side floor of a motor lock: request and answer link frames (12 bytes each: 10 of framing, the 2-byte payload),
# 10 bits per byte at 38400 baud.
awk 'BEGIN { printf "link frames at 38400 baud: %.3f ms\n", (12 + 12) * 10 / 38400 * 1000 }'
# TLS against plain TCP on the same broker: the unit's leg over the TLS listener (verified
# certificate), connect time to the CONNACK and the command round trip.
echo "== plain TCP and TLS, same broker"
$b --count "$count" --tls 0
$b --count "$count" --tls 1
