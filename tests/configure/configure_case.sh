# One case of a configure test, for the scripts beside this file to source: a scratch build tree
# configured (nothing is compiled) and the verdict on its outcome and message. Needs src, scratch
# and bad set by the script.
#   configure_case NAME ARGS...        configures $scratch/NAME with ARGS; sets out (the output) and
#                                      got (ok or fail)
#   verdict NAME EXPECT PATTERN [WHY]  "ok   NAME" when got is EXPECT, out holds PATTERN and no WHY
#                                      (a further check that failed) is given; else "FAIL NAME" with
#                                      the output's tail, and bad=1

configure_case() {
  local name=$1
  shift
  out=$(cmake -S "$src" -B "$scratch/$name" -G Ninja -DIOT_TESTS=OFF "$@" 2>&1)
  if [[ $? -eq 0 ]]; then got=ok; else got=fail; fi
}

verdict() {
  local name=$1 expect=$2 pattern=$3 why=${4:-}
  # cmake wraps its messages: look in the output as one line with single blanks
  if [[ $got != "$expect" ]] || [[ -n $why ]] || ! tr -s ' \n' '  ' <<<"$out" | grep -qE "$pattern"; then
    echo "FAIL $name: configure ${got} (want ${expect})${why:+, $why}, looked for /$pattern/ in:"
    sed 's/^/    /' <<<"$out" | tail -n 15
    bad=1
  else
    echo "ok   $name"
  fi
}
