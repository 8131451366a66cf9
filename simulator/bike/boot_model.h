// The bootloaders of the display (0x03), the motor controller (0x01, a K20 or a PX40 controller)
// and the GD32 board (0x08), each with a model of its application flash. Part of the GD32 board
// model (gd32_model.h), which hands them the frames addressed to these devices and sends their
// answers from the device to the asker.
//
// A device runs its application or its bootloader:
//   application  answers the boot version query (0x0003) and the state query (empty 0x0007)
//                with state 1; enter bootloader (0x0007 0x20) switches to the bootloader
//   bootloader   the device's own functions are silent; state query -> 0; erase sector (0x01 N)
//                -> 2 once erased; write block (0x08 ADDR LEN DATA) -> 2 once programmed (flash
//                bits only go from 1 to 0, as on a real part); CRC check (0x10) -> 2 when the
//                CRC the device computes over its flash equals the one stored at the end, else
//                3; start application (0x40) -> the application runs when the check passed
//                (motor controllers answer 1, the display and the board do not answer)
// Anything out of range (sector, address, length) is answered with 3 and changes nothing.
//
// Flash layouts (model choices that fit the unit's images):
//   display  0x08004000, 245760 bytes, sectors 0..119 of 2048 bytes
//   K20      word address 0x3E8000, 57344 words (each stored low byte first), sectors 1..7 of
//            8192 words
//   PX40     0x08005000, 225280 bytes, sectors 1..7 of 32 KiB (the last one shorter)
//   GD32     0x08004000, 114688 bytes, sectors 0..111 of 1024 bytes
// The CRC is CRC-32/MPEG-2 (poly 0x04C11DB7, init 0xFFFFFFFF, no reflection, no final XOR) over
// all but the last four bytes, fed in flash byte order; the K20 feeds each word high byte first
// and keeps its CRC low half in the second-to-last word. Computed here, independently of the
// unit's code.
//
// One instance per device, used from the GD32 model's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "simulator/bike/text.h"

namespace simbike {

enum class BootDevice : uint8_t { kDisplay = 0, kMotor = 1, kGd32 = 2 };
inline constexpr int kBootDevices = 3;
enum class MotorKind : uint8_t { kK20, kPx40 };

// Every device in its application, flash erased (all 0xFF), no failure armed, motor a K20.
void boot_reset();

// True while the device runs its bootloader (its own functions are then silent).
bool boot_running(BootDevice d);

// An answer the device sends to the frame's source.
struct BootAnswer {
  uint16_t id;
  uint8_t payload[4];
  int len;
};

// The device's part of a frame addressed to it (boot version query, boot message). True when
// the frame was the bootloader's business (whether answered or not); *answered tells whether
// *a is to be sent.
bool boot_frame(BootDevice d, const uint8_t* frame, int len, BootAnswer* a, bool* answered);

// "flash", "fail ...", and for the motor "kind k20|px40"; writes the reply into t; 0 or -1.
int boot_control(BootDevice d, int argc, char** argv, Text* t);
// The same into a plain buffer (the control callbacks of the display and motor models).
int boot_control_reply(BootDevice d, int argc, char** argv, char* out, size_t cap, size_t* len);

struct FlashView {
  bool boot;         // the bootloader runs
  uint32_t crc;      // CRC the device computes over its flash
  uint32_t stored;   // CRC stored at the end of the flash
  uint32_t erased;   // sectors erased since the bootloader was entered
  uint32_t written;  // blocks programmed since the bootloader was entered
  uint32_t crc_checks;
  uint32_t state_queries;
  uint32_t version_queries;
};
FlashView boot_view(BootDevice d);
// A copy of the device's flash (at most cap bytes); the number of bytes of its layout.
size_t boot_flash(BootDevice d, uint8_t* out, size_t cap);
MotorKind boot_motor_kind();

}  // namespace simbike
