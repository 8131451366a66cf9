#!/usr/bin/env bash
# scripts/setup leaves the machine's time keeping alone unless asked: no package of its default
# selection is or provides a time daemon; the NTP peer comes only with --peers or in CI. Reads
# the selection with --list (installs nothing).
set -uo pipefail
setup=$(dirname "$0")/../../scripts/setup
fail=0
bad() { echo "FAIL: $*"; fail=1; }

# Debian's time daemons, and the virtual package they provide
daemons=(chrony ntp ntpsec openntpd systemd-timesyncd)
time_daemon_in() {  # time_daemon_in LIST: the first daemon named or provided by a package of it
  local p d prov
  for p in $1; do
    for d in "${daemons[@]}"; do [[ "$p" == "$d" ]] && { echo "$p"; return; }; done
    prov=$(dpkg-query -W -f='${Provides}' "$p" 2>/dev/null)
    [[ "$prov" == *time-daemon* ]] && { echo "$p (provides time-daemon)"; return; }
  done
}

for args in "" "--armhf"; do
  list=$(env -u CI "$setup" --list $args) || bad "scripts/setup --list $args failed"
  [[ -n "$list" ]] || bad "scripts/setup --list $args selects nothing"
  d=$(time_daemon_in "$list")
  [[ -z "$d" ]] || bad "scripts/setup $args would install a time daemon: $d"
done
list=$(env -u CI "$setup" --list --peers)
grep -qx chrony <<<"$list" || bad "scripts/setup --peers does not select chrony"
list=$(CI=true "$setup" --list)
grep -qx chrony <<<"$list" || bad "CI=true scripts/setup does not select chrony"
env -u CI "$setup" --no-such-option >/dev/null 2>&1
[[ $? -eq 2 ]] || bad "an unknown option is not a usage error (exit 2)"
((fail)) || echo "ok: no time daemon unless asked"
exit $fail
