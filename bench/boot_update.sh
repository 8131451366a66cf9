#!/usr/bin/env bash
# Sub-device update figures (release build): a full display image and a full GD32 image through
# the unit's update tasks over the paced bike bus against iot-sim's bootloader models, beside
# the floor set by the frames at 38400 baud and the protocol's own pauses. Prints; asserts
# nothing. About 70 s for the display and 35 s for the board.
#   bench/boot_update.sh [display|gd32|both]
set -euo pipefail
source "$(dirname "$0")/cli.sh"
bench_cli 1 "$@"
cd "$(dirname "$0")/.."
bench_choice "${1:-both}" image display gd32 both
cmake --preset release >/dev/null
cmake --build --preset release -j 6 --target bench_boot_update >/dev/null
build/release/bench/bench_boot_update "${1:-both}"
