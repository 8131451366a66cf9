#!/usr/bin/env bash
# Private memory of one simulated unit (release build) once it reports, against a local
# mosquitto, plain TCP or TLS: smaps_rollup's Private_* and the largest private mappings
# (OpenSSL's libcrypto and libssl among them when loaded). Prints; asserts nothing.
#   bench/unit_memory.sh [--tls] [--no-build]
set -euo pipefail
bench_options="--tls --no-build"
source "$(dirname "$0")/cli.sh"
source "$(dirname "$0")/peers.sh"
bench_cli 0 "$@"
cd "$(dirname "$0")/.."
tls=0
build=1
for a in "$@"; do
  case $a in
    --tls) tls=1 ;;
    --no-build) build=0 ;;
    *) bench_usage_error "unknown argument '$a'" ;;
  esac
done
if [[ $build -eq 1 ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target iot-sim iot-launcher IotSvr >/dev/null
fi
bin=build/release
work=$(mktemp -d /tmp/iot-mem.XXXXXX)
broker_pid=
sim_pid=
cleanup() {
  bench_end "$sim_pid" "$broker_pid"
  rm -rf "$work"
}
trap cleanup EXIT
port=$(bench_free_port)
imei=861234500000001
root=$work/unit
ini=()
bench_broker_conf "$work/mosquitto.conf" "$port"
if [[ $(id -u) -eq 0 ]]; then echo "user root" >>"$work/mosquitto.conf"; fi
if [[ $tls -eq 1 ]]; then
  mkdir -p "$root/iot/conf/tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/ca.key" \
    -out "$root/iot/conf/tls/ca.pem" -days 2 -subj "/CN=bench CA" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/server.key" \
    -out "$work/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
  echo "subjectAltName=IP:127.0.0.1" >"$work/server.ext"
  openssl x509 -req -in "$work/server.csr" -CA "$root/iot/conf/tls/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -out "$work/server.pem" -days 2 -extfile "$work/server.ext" 2>/dev/null
  printf 'cafile %s\ncertfile %s\nkeyfile %s\n' "$root/iot/conf/tls/ca.pem" "$work/server.pem" \
    "$work/server.key" >>"$work/mosquitto.conf"
  ini=(--ini MqttTls=1 --ini MqttCaFile=/iot/conf/tls/ca.pem)
fi
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
broker_pid=$!
sleep 0.5
"$bin/iot-sim" --root "$root" --imei "$imei" --broker-port "$port" "${ini[@]}" >"$work/sim.log" 2>&1 &
sim_pid=$!
# the unit reports: its first telemetry record reached the broker (seen on the plain listener of
# a TLS run too: mosquitto_sub speaks TLS with the CA)
sub=(mosquitto_sub -h 127.0.0.1 -p "$port" -C 1 -W 90 -t "ar/ebike/devices/$imei/common/data/")
[[ $tls -eq 1 ]] && sub+=(--cafile "$root/iot/conf/tls/ca.pem")
if ! "${sub[@]}" >/dev/null; then
  echo "the unit did not report"; exit 1
fi
sleep 5
unit=$("$bin/iot-sim" ctl --root "$root" status | sed -n 's/^unit_pid=//p')
echo "== unit pid $unit, TLS $tls"
grep -E '^(Rss|Pss|Private_Clean|Private_Dirty)' "/proc/$unit/smaps_rollup"
awk '/^Private_(Clean|Dirty)/ { t += $2 } END { printf "Private total:     %6d kB\n", t }' "/proc/$unit/smaps_rollup"
echo "== largest private mappings (kB)"
awk '/^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "" ? "[anon]" : $6) }
     /^Private_(Clean|Dirty)/ { priv[name] += $2 }
     END { for (n in priv) if (priv[n] > 0) printf "%6d %s\n", priv[n], n }' "/proc/$unit/smaps" |
  sort -rn | head -8
echo "== OpenSSL mapped: $(grep -cE 'libssl|libcrypto' "/proc/$unit/maps" || true) mappings"
