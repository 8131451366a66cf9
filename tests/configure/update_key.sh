#!/usr/bin/env bash
# A unit build holds its update key compiled in and refuses to configure without one, unless the
# unsafe IOT_UNSIGNED_UPDATES is given; the simulator build takes the key file at run time. Each
# case configures a scratch build tree (nothing is compiled) and checks the outcome, the message
# and the key that went into the generated header.
#   tests/configure/update_key.sh SOURCE_DIR SCRATCH_DIR
set -uo pipefail
src=${1:?source dir}
scratch=${2:?scratch dir}
rm -rf "$scratch"
mkdir -p "$scratch"
key=$src/tests/keys/unsignable.pub
key_line=$(sed -n 2p "$key")
printf 'untrusted comment: not a key\nRWQ-this-is-not-base64\n' >"$scratch/bad.pub"
bad=0

# shellcheck source=configure_case.sh
. "$(dirname "$0")/configure_case.sh"

# check NAME EXPECT(ok|fail) PATTERN HEADER_KEY ARGS...: configure with ARGS; the outcome must be
# EXPECT, the output must hold PATTERN and, when configured, the generated header the key line
# HEADER_KEY (empty: none compiled in)
check() {
  local name=$1 expect=$2 pattern=$3 header_key=$4
  shift 4
  configure_case "$name" "$@"
  local why=""
  if [[ $got == ok ]] && ! grep -qF "kCompiledUpdateKey[] = \"$header_key\";" "$scratch/$name/generated/update_key.h"; then
    why="the header lacks the key line"
  fi
  verdict "$name" "$expect" "$pattern" "$why"
}

unit=(-DIOT_TARGET=unit -DIOT_MODEM=simlink)
check unit-without-key fail "IOT_TARGET=unit needs its update key: -DIOT_UPDATE_KEY=" "" "${unit[@]}"
check unit-with-key ok "update key: compiled in from .*unsignable.pub" "$key_line" "${unit[@]}" "-DIOT_UPDATE_KEY=$key"
check unit-unsigned-unsafe ok "IOT_UNSIGNED_UPDATES=ON: UNSAFE" "" "${unit[@]}" -DIOT_UNSIGNED_UPDATES=ON
check unit-key-missing fail "IOT_UPDATE_KEY: no such file" "" "${unit[@]}" "-DIOT_UPDATE_KEY=$scratch/none.pub"
check unit-key-malformed fail "is not a minisign public-key file" "" "${unit[@]}" "-DIOT_UPDATE_KEY=$scratch/bad.pub"
check sim-without-key ok "update key: none compiled in; /iot/conf/update.pub when provisioned" "" -DIOT_TARGET=sim
check sim-with-key ok "update key: compiled in" "$key_line" -DIOT_TARGET=sim "-DIOT_UPDATE_KEY=$key"

rm -rf "$scratch"
exit $bad
