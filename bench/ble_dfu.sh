#!/usr/bin/env bash
# Figures of the BLE chip's update over the paced MCU port (38400 baud, 10 bit times per byte):
# the whole unit under iot-sim, the update requested as the host requests it (iot-sim ctl
# ble-update), an application image of each size. For each: the image's transfer time as the
# simulated chip measured it (from its init packet's create to its last execute), the line-rate
# floor of the bytes the unit put on the line for it (SLIP framing, write opcodes, CRC, create and
# execute requests included), and bytes on the line per image byte. Prints; asserts nothing.
#   bench/ble_dfu.sh [KIB...]        (default 4 16 64)
set -euo pipefail
source "$(dirname "$0")/cli.sh"
bench_cli 64 "$@"
cd "$(dirname "$0")/.."
sizes=("$@")
((${#sizes[@]})) || sizes=(4 16 64)
for s in "${sizes[@]}"; do bench_count "$s" KIB; done
cmake --preset release >/dev/null
cmake --build --preset release -j 6 --target iot-sim iot-launcher IotSvr >/dev/null
bin=build/release
work=$(mktemp -d /tmp/ble_dfu.XXXXXX)
mkdir -p "$work/root"
# no broker: the unit's MQTT attempts fail quietly, the serial side is all this needs
"$bin/iot-sim" --root "$work/root" --broker-port 9 >"$work/sim.log" 2>&1 &
sim=$!
cleanup() {
  kill -TERM "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ctl() { "$bin/iot-sim" ctl --root "$work/root" "$@"; }
for ((i = 0; i < 600; i++)); do
  ctl ports 2>/dev/null | grep -q 'ttyHSL2 .*from_unit=[1-9]' && break
  sleep 0.1
done
printf '%8s %10s %10s %10s %12s %10s\n' image_B time_ms floor_ms time/floor line_bytes line/image
for kib in "${sizes[@]}"; do
  python3 - "$work/root/iot/conf/ble.zip" $((kib * 1024)) <<'PY'
import random, sys, zipfile
n = int(sys.argv[2])
img = bytes(random.Random(n).randrange(256) for _ in range(n))
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("manifest.json", '{"manifest": {"application": {"bin_file": "a.bin", "dat_file": "a.dat"}}}')
    z.writestr("a.bin", img)
    z.writestr("a.dat", "iot-sim dfu init type=application size=%d" % n)
PY
  rm -f "$work/root/run/ble_update.result"
  ctl ble-update ttyHSL2 /iot/conf/ble.zip >/dev/null
  for ((i = 0; i < 6000; i++)); do
    grep -q '^result=' "$work/root/run/ble_update.result" 2>/dev/null && break
    sleep 0.1
  done
  line=$(ctl model mcu dfu)
  result=$(cat "$work/root/run/ble_update.result" 2>/dev/null || echo none)
  [[ "$result" == "result=0" ]] || { echo "size $kib KiB: $result ($line)"; continue; }
  ms=$(sed -n 's/.* image_ms=\([0-9]*\).*/\1/p' <<<"$line")
  lb=$(sed -n 's/.* line_bytes=\([0-9]*\).*/\1/p' <<<"$line")
  awk -v n=$((kib * 1024)) -v ms="$ms" -v lb="$lb" 'BEGIN {
    floor = lb * 10 / 38400 * 1000
    printf "%8d %10d %10.0f %10.2f %12d %10.3f\n", n, ms, floor, ms / floor, lb, lb / n }'
  # the chip restarts into its new application (3 s) and hands the line back to the MCU
  for ((i = 0; i < 100; i++)); do
    ctl model mcu dfu | grep -q 'state=app' && break
    sleep 0.1
  done
done
