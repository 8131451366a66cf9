#!/usr/bin/env bash
# Every bench script answers --help (its usage on stdout, exit 0) and --version, and refuses an
# unknown option and a bad number with exit 2 before it builds or starts anything.
set -uo pipefail
bench=$(cd "$(dirname "$0")/../../bench" && pwd)
version=$(sed -n 's/^project(iotsvr VERSION \([0-9.]*\).*/\1/p' "$bench/../CMakeLists.txt")
fail=0
# Debian's interpreter: the one scripts/setup installs the Python packages for
py=/usr/bin/python3
[[ -x $py ]] || py=python3
bad() { echo "FAIL: $*"; fail=1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

run() {  # run SCRIPT ARGS...: exit code in $rc, output in $tmp/out and $tmp/err
  local s=$1
  shift
  case $s in
    *.py) timeout 20 "$py" "$bench/$s" "$@" >"$tmp/out" 2>"$tmp/err" ;;
    *) timeout 20 bash "$bench/$s" "$@" >"$tmp/out" 2>"$tmp/err" ;;
  esac
  rc=$?
}

scripts=()
for f in "$bench"/*.sh "$bench"/*.py; do
  # the libraries the scripts source are no scripts of their own
  [[ $(basename "$f") == cli.sh || $(basename "$f") == peers.sh ]] || scripts+=("$(basename "$f")")
done
((${#scripts[@]} >= 8)) || bad "only ${#scripts[@]} bench scripts found"

for s in "${scripts[@]}"; do
  run "$s" --help
  [[ $rc -eq 0 ]] || bad "$s --help exits $rc"
  [[ -s $tmp/out ]] || bad "$s --help prints nothing on stdout"
  [[ ! -s $tmp/err ]] || bad "$s --help writes to stderr: $(head -c 200 "$tmp/err")"
  run "$s" --version
  [[ $rc -eq 0 ]] || bad "$s --version exits $rc"
  grep -q "$version" "$tmp/out" || bad "$s --version does not print $version: $(head -c 200 "$tmp/out")"
  run "$s" --no-such-option
  [[ $rc -eq 2 ]] || bad "$s --no-such-option exits $rc, not 2"
  grep -q -- "--no-such-option" "$tmp/err" || bad "$s does not name the unknown option"
done

# a count that is not a number is a usage error, not a run with a default
for s in app_road.sh cloud_road.sh cloud_rtt.sh factory_rtt.sh unit_cpu.sh alloc_count.sh ble_dfu.sh; do
  run "$s" abc
  [[ $rc -eq 2 ]] || bad "$s abc exits $rc, not 2"
  grep -q "'abc'" "$tmp/err" || bad "$s abc does not name the bad value"
done
run boot_update.sh nosuchimage
[[ $rc -eq 2 ]] || bad "boot_update.sh nosuchimage exits $rc, not 2"
run cloud_road.sh 1 2 3
[[ $rc -eq 2 ]] || bad "cloud_road.sh with three arguments exits $rc, not 2"

[[ $fail -eq 0 ]] && echo "bench command lines: ${#scripts[@]} scripts checked"
exit $fail
