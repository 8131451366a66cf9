#!/usr/bin/env bash
# Factory query round trip (tool to unit to tool) on the paced factory port (115200 baud) under
# iot-sim, against its line-rate floor: the query's and the answer's bytes at 10 bits a byte.
# The time is the factory model's own, from the query handed to the port until the whole answer
# has left the line. Release build; real mosquitto on loopback. Prints; asserts nothing. Every
# process it starts is ended by PID.
#   bench/factory_rtt.sh [COUNT]     (default 50 per query)
set -uo pipefail
source "$(dirname "$0")/cli.sh"
source "$(dirname "$0")/peers.sh"
bench_cli 1 "$@"
cd "$(dirname "$0")/.."
count=${1:-50}
bench_count "$count" COUNT
cmake --preset release >/dev/null
cmake --build --preset release -j6 --target iot-sim iot-launcher IotSvr >/dev/null || exit 1
bin=$(pwd)/build/release
work=$(mktemp -d /tmp/iot-factory-rtt.XXXXXX)
root=$work/root
broker=
sim=
finish() {
  bench_end "$sim" "$broker"
  rm -rf "$work"
}
trap finish EXIT
port=$(bench_free_port)
bench_broker_conf "$work/mosquitto.conf" "$port"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
broker=$!
"$bin/iot-sim" --root "$root" --broker-port "$port" >"$work/iot-sim.log" 2>&1 &
sim=$!
ctl() { "$bin/iot-sim" ctl --root "$root" "$@" 2>/dev/null; }
for _ in $(seq 300); do
  [[ "$(ctl model factory query F41F 01)" == answer* ]] && break
done
[[ "$(ctl model factory query F41F 01)" == answer* ]] || { echo "the unit did not enter factory mode"; exit 1; }
# query bytes = 10 + payload; answer bytes from the answer's frame line
for q in "F418" "F400" "F408" "F40B" "F41F 01"; do
  us=()
  abytes=0
  for ((i = 0; i < count; i++)); do
    out=$(ctl model factory query $q)
    [[ "$out" == answer* ]] || continue
    us+=("$(sed -n 's/^answer .* in \([0-9]*\) us:.*/\1/p' <<<"$out" | head -n 1)")
    abytes=$(($(sed -n 's/^frame //p' <<<"$out" | wc -w)))
  done
  payload=
  [[ "$q" == *" "* ]] && payload=${q#* }
  qbytes=$((10 + ${#payload} / 2))
  printf '%s\n' "${us[@]}" | sort -n | awk -v q="$q" -v qb="$qbytes" -v ab="$abytes" -v n="${#us[@]}" '
    { v[NR] = $1 }
    END {
      if (n == 0) { printf "%-8s no answers\n", q; exit }
      floor = (qb + ab) * 10 / 115200 * 1e6
      printf "%-8s %3d answers  query %2d B + answer %2d B  median %6.0f us  p90 %6.0f us  line floor %5.0f us  (%.2fx)\n",
             q, n, qb, ab, v[int((n + 1) / 2)], v[int(n * 0.9 + 0.5)], floor, v[int((n + 1) / 2)] / floor }'
done
ctl model factory query F41F 00 >/dev/null
