#!/usr/bin/env bash
# The modem backend is a configure-time choice: a unit build must name it, the SDK adapter needs
# the SDK's libraries, the simulator build takes the substitutes by itself. Each case configures
# a scratch build tree (nothing is compiled) and checks the outcome and the message.
#   tests/configure/modem_choice.sh SOURCE_DIR SCRATCH_DIR
set -uo pipefail
src=${1:?source dir}
scratch=${2:?scratch dir}
rm -rf "$scratch"
mkdir -p "$scratch/sdk-empty/lib" "$scratch/sdk-libs/lib"
touch "$scratch/sdk-libs/lib/"{libqmi_cci.so,libqmiservices.so,libdsi_netctrl.so,libloc_api_v02.so.1}
bad=0

# shellcheck source=configure_case.sh
. "$(dirname "$0")/configure_case.sh"

# check NAME EXPECT(ok|fail) PATTERN ARGS...: configure with ARGS; the outcome must be EXPECT and
# the output must hold PATTERN
check() {
  local name=$1 expect=$2 pattern=$3
  shift 3
  configure_case "$name" "$@"
  verdict "$name" "$expect" "$pattern"
}

check unit-without-choice fail "IOT_TARGET=unit needs an explicit IOT_MODEM" -DIOT_TARGET=unit
check sdk-without-path fail "IOT_MODEM=sdk needs IOT_MODEM_SDK" -DIOT_TARGET=unit -DIOT_MODEM=sdk
check sdk-without-libraries fail "not found in .*sdk-empty/lib .*libqmi_cci, libqmiservices, libdsi_netctrl, libloc_api_v02" -DIOT_TARGET=unit -DIOT_MODEM=sdk \
  "-DIOT_MODEM_SDK=$scratch/sdk-empty"
check sdk-libraries-found fail "the SDK's libraries are there, but the adapter" -DIOT_TARGET=unit -DIOT_MODEM=sdk \
  "-DIOT_MODEM_SDK=$scratch/sdk-libs"
check unknown-choice fail "IOT_MODEM must be simlink or sdk" -DIOT_TARGET=unit -DIOT_MODEM=qmi
check sdk-on-the-simulator fail "IOT_MODEM=sdk is for IOT_TARGET=unit" -DIOT_TARGET=sim -DIOT_MODEM=sdk
check unit-with-simlink ok "modem backend: simlink" -DIOT_TARGET=unit -DIOT_MODEM=simlink \
  "-DIOT_UPDATE_KEY=$src/tests/keys/unsignable.pub"
check sim-default ok "modem backend: simlink" -DIOT_TARGET=sim

rm -rf "$scratch"
exit $bad
