// The MCU's boot mode: how the MCU model hands its line to the BLE chip's bootloader.
//
// In application mode the MCU answers the version probe (command 0x20: 5E 00 07 B0 01 CRC) and
// the switch request (command 0x54: 5E 00 07 D4 01 CRC); after accepting the switch its line
// belongs to the bootloader (dfu_target.h) until the chip starts its application again (image
// done or abort). The MCU model calls these from its own input, tick and control paths.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "simulator/bike/gd32_model.h"

namespace simbike {

inline constexpr uint8_t kMcuCmdAppVersion = 0x20;
inline constexpr uint8_t kMcuCmdSwitchToBoot = 0x54;
inline constexpr uint8_t kMcuAppVersionAnswer = 0xB0;
inline constexpr uint8_t kMcuSwitchAnswer = 0xD4;

// out: the MCU's own output (it stays quiet when the MCU is silenced).
void mcu_boot_reset(Emit out, void* ctx, Clock::time_point now);
// True when the line is in boot mode: the bytes went to the bootloader.
bool mcu_boot_input(const uint8_t* data, size_t len, Clock::time_point now);
// An MCU command frame (CRC checked): true when it was a boot-mode command (answered): 0x20 or
// 0x54 with data 01.
bool mcu_boot_command(uint8_t cmd, const uint8_t* data, int n, Clock::time_point now);
void mcu_boot_tick(Clock::time_point now);
Clock::time_point mcu_boot_due();
// "iot-sim ctl model mcu dfu ...".
int mcu_boot_control(int argc, char** argv, char* out, size_t cap, size_t* len, Clock::time_point now);

struct McuBootView {
  bool boot_line;
  uint32_t version_probes;   // 0x20 frames taken
  uint32_t switch_requests;  // 0x54 frames taken
  uint32_t switches;         // line handed to the bootloader
  uint32_t returns;          // line back to the application
};
McuBootView mcu_boot_view();

}  // namespace simbike
