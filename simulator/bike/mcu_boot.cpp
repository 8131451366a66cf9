/*
 * Switches the MCU's line between the MCU model and the bootloader model behind dfu_target, using
 * one flag, boot_line. An accepted switch command sets the flag, and mcu_boot_input then passes
 * raw bytes on until the leave callback clears it. Both sides send through the one output kept in
 * g, so mcu_boot_reset has to run first.
 */
#include "simulator/bike/mcu_boot.h"

#include "link/frame.h"
#include "simulator/bike/dfu_target.h"

namespace simbike {
namespace {

struct State {
  Emit out = nullptr;
  void* ctx = nullptr;
  McuBootView view{};
};
State g;

void answer(uint8_t cmd) {
  uint8_t data[1] = {0x01};
  uint8_t f[8];
  int n = mcu_cmd_build(cmd, data, 1, f, sizeof f);
  if (g.out != nullptr && n > 0) g.out(f, static_cast<size_t>(n), g.ctx);
}

void to_unit(const uint8_t* p, size_t n, void*) {
  if (g.out != nullptr) g.out(p, n, g.ctx);
}

void back_to_app(void*) {
  // Counts a return only if the line was in boot mode, so a repeated leave call adds nothing.
  if (g.view.boot_line) ++g.view.returns;
  g.view.boot_line = false;
}

}  // namespace

void mcu_boot_reset(Emit out, void* ctx, Clock::time_point now) {
  // Wipes the output and counters too, so out and ctx are stored after it.
  g = State{};
  g.out = out;
  g.ctx = ctx;
  dfu_target_reset(now);
  dfu_target_set_output(to_unit, nullptr);
  dfu_target_set_leave(back_to_app, nullptr);
}

bool mcu_boot_input(const uint8_t* data, size_t len, Clock::time_point now) {
  if (!g.view.boot_line) return false;
  dfu_target_input(data, len, now);
  return true;
}

bool mcu_boot_command(uint8_t cmd, const uint8_t* data, int n, Clock::time_point now) {
  // both carry data 01; command 0x54 with data 02 is the BLE chip's reboot (the MCU model's own)
  if (n < 1 || data[0] != 0x01) return false;
  if (cmd == kMcuCmdAppVersion) {
    ++g.view.version_probes;
    answer(kMcuAppVersionAnswer);
    return true;
  }
  if (cmd == kMcuCmdSwitchToBoot) {
    ++g.view.switch_requests;
    answer(kMcuSwitchAnswer);
    // the answer is on its way; the line belongs to the bootloader from here on
    g.view.boot_line = true;
    ++g.view.switches;
    // Entered after the answer, so anything the bootloader sends on entry follows 0xD4.
    dfu_target_enter(now);
    return true;
  }
  return false;
}

void mcu_boot_tick(Clock::time_point now) { dfu_target_tick(now); }

Clock::time_point mcu_boot_due() { return dfu_target_due(); }

int mcu_boot_control(int argc, char** argv, char* out, size_t cap, size_t* len, Clock::time_point now) {
  return dfu_target_control(argc, argv, out, cap, len, now);
}

McuBootView mcu_boot_view() { return g.view; }

}  // namespace simbike
