#!/usr/bin/env bash
# The tests' temporary directory (their TMPDIR, one per build):
#   test_tmp.sh clear DIR   empties it before the tests run
#   test_tmp.sh check DIR   after them: fails naming whatever a test left there
set -uo pipefail
mode=$1 dir=$2
case "$mode" in
  clear) rm -rf "$dir" && mkdir -p "$dir" ;;
  check)
    left=$(find "$dir" -mindepth 1 -maxdepth 1 2>/dev/null | sort)
    if [[ -n "$left" ]]; then
      echo "the tests left $(wc -l <<<"$left") entries in their temporary directory $dir:"
      find "$dir" -mindepth 1 -maxdepth 2 | sort | head -n 40
      exit 1
    fi
    echo "ok: nothing left in $dir" ;;
  *) echo "usage: test_tmp.sh clear|check DIR" >&2; exit 2 ;;
esac
