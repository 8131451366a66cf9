#!/usr/bin/env bash
# Idle CPU of the whole unit (the launcher process with libIotSvr.so) under iot-sim while the
# simulated bike rides: CPU seconds per minute (user and kernel together) in nanoseconds, the sum
# over its threads of /proc/<pid>/task/<tid>/schedstat (the kernel's run time of each thread;
# /proc/<pid>/stat counts in clock ticks of 10 ms, too coarse for a unit that idles at a few ms a
# second; a thread that starts and ends inside the window is not seen, and the count of such
# threads is printed), the kernel's share from the tick counters, and wake-ups per second (context
# switches of all its threads, /proc/<pid>/task/*/status). Release
# build, real mosquitto on loopback. Prints; asserts nothing. Every process it starts is ended
# by PID.
#   bench/unit_cpu.sh [SECONDS]     (default 60)
# Environment: PARKED=1 leaves the bike parked (ports carry only the polls and broadcasts);
# SYSCALLS=FILE counts the unit's system calls for 20 s after the window (strace -c -f) into FILE.
set -uo pipefail
source "$(dirname "$0")/cli.sh"
source "$(dirname "$0")/peers.sh"
bench_cli 1 "$@"
cd "$(dirname "$0")/.."
window=${1:-60}
bench_count "$window" SECONDS
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target iot-sim iot-launcher IotSvr >/dev/null || exit 1
bin=$(pwd)/build/release
work=$(mktemp -d /tmp/iot-cpu.XXXXXX)
root=$work/root
mkdir -p "$root/iot/conf"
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
ctl() { "$bin/iot-sim" ctl --root "$root" "$@"; }
pid=
for _ in $(seq 100); do
  pid=$(ctl status 2>/dev/null | sed -n 's/^unit_pid=//p')
  [[ -n "$pid" && "$pid" != 0 ]] && break
  sleep 0.1
done
[[ -n "$pid" && "$pid" != 0 ]] || { echo "the unit did not start"; exit 1; }
if [[ -z "${PARKED:-}" ]]; then
  ctl model gd32 ride 20 2 >/dev/null || { echo "no bike model in iot-sim"; exit 1; }
fi
sleep 10  # start-up done, polls running, bike moving
# "TID NANOSECONDS" of every thread of the unit, from schedstat's first field
thread_ns() {
  local t
  for t in /proc/"$pid"/task/*; do
    [[ -r "$t/schedstat" ]] && echo "${t##*/} $(awk '{ print $1 }' "$t/schedstat" 2>/dev/null)"
  done
}
ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
sys_ticks() { awk '{ print $15 }' "/proc/$pid/stat"; }
# context switches of every thread of the unit (a thread that ended meanwhile is not counted)
switches() { cat /proc/"$pid"/task/*/status 2>/dev/null | awk '/_ctxt_switches:/ { n += $2 } END { print n + 0 }'; }
n0=$(thread_ns)
t0=$(ticks)
k0=$(sys_ticks)
w0=$(switches)
sleep "$window"
n1=$(thread_ns)
t1=$(ticks)
k1=$(sys_ticks)
w1=$(switches)
# CPU time in the window: per thread, its time at the end less its time at the start (0 for a
# thread born inside the window); threads gone by the end are counted as lost
read -r cpu_ns lost < <(awk 'NR == FNR { start[$1] = $2; next } { end[$1] = $2 }
  END { for (t in end) ns += end[t] - (t in start ? start[t] : 0)
        for (t in start) if (!(t in end)) gone++
        printf "%.0f %d\n", ns, gone }' <(echo "$n0") <(echo "$n1"))
if [[ -n "${SYSCALLS:-}" ]]; then
  timeout -s INT 20 strace -c -f -p "$pid" -o "$SYSCALLS" >/dev/null 2>&1
  awk '$NF == "total" { printf "system calls: %d in 20 s = %.0f per second (%s)\n", $(NF-2), $(NF-2) / 20, FILENAME }' "$SYSCALLS"
fi
odo=$(ctl model gd32 state | sed -n 's/^odometer_m //p')
state=riding
[[ -n "${PARKED:-}" ]] && state=parked
awk -v state="$state" -v ns="$cpu_ns" -v lost="$lost" -v a="$t0" -v b="$t1" -v ka="$k0" -v kb="$k1" -v wa="$w0" -v wb="$w1" -v w="$window" -v odo="$odo" 'BEGIN {
  printf "unit process (launcher + libIotSvr.so) with the bike %s: %.6f CPU s over %d s = %.6f CPU s per minute (%.0f %% in the kernel, by ticks), %.1f wake-ups per second (odometer %s m); threads that ended inside the window (their last run time not counted): %d\n",
         state, ns / 1e9, w, ns / 1e9 * 60 / w, (b > a ? (kb - ka) * 100 / (b - a) : 0), (wb - wa) / w, odo, lost }'
