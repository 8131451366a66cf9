// The BLE chip's serial bootloader behind the MCU, reached once the MCU has switched its line to
// boot mode: a Secure DFU serial target (SLIP packets; ping, receipt notification, MTU, select,
// create, write, calculate CRC, execute, abort) with object size limits and CRC-32 over each
// object stream as the chip computes it.
//
// An image starts with its init packet (command object). The model's package builder writes
// init packets as text, "iot-sim dfu init type=<kind> size=<bytes>"; from them the target knows
// the image's kind and size. When the data executed reaches the size, the image is complete: a
// SoftDevice or bootloader image makes the chip restart into its bootloader (silent for
// restart_ms), an application makes it start the application, which hands the line back to the
// MCU (the leave callback). An init packet without a size ends the image at its first object
// shorter than the maximum object size.
//
// Failures on demand ("fail ..."): the next CRC answer reports a wrong CRC or a wrong offset, the
// next create answers an extended error, or the target answers nothing at all.
//
// Bytes in through dfu_target_input(), answers out through the output function. Time passed
// in; one instance, one thread (the MCU model's).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "simulator/bike/gd32_model.h"

namespace simbike {

inline constexpr uint16_t kDfuTargetMtu = 131;       // a chunk of 64 bytes
inline constexpr uint32_t kDfuTargetCmdMax = 256;    // command object (init packet) limit
inline constexpr uint32_t kDfuTargetDataMax = 4096;  // data object limit (one flash page)
inline constexpr std::chrono::milliseconds kDfuTargetRestart{3000};
inline constexpr int kDfuTargetPacketMax = 300;  // larger than any packet at the largest MTU

enum class DfuTargetState : uint8_t { kBoot, kRestarting, kApp };
const char* dfu_target_state_name(DfuTargetState s);

using DfuLeaveFn = void (*)(void* ctx);

void dfu_target_reset(Clock::time_point now);
void dfu_target_set_output(Emit emit, void* ctx);
// Called when the chip leaves its bootloader for the application (image done or abort).
void dfu_target_set_leave(DfuLeaveFn fn, void* ctx);
// The MCU switched the line to the bootloader: the chip is in it (a fresh session).
void dfu_target_enter(Clock::time_point now);

void dfu_target_input(const uint8_t* data, size_t len, Clock::time_point now);
void dfu_target_tick(Clock::time_point now);
// When dfu_target_tick must next run (the end of a restart), else Clock::time_point::max().
Clock::time_point dfu_target_due();

// "iot-sim ctl model mcu dfu ...": no argument prints the view line; "fail crc|offset|silent|
// none", "fail error CODE" (e.g. 0x0B05), "mtu N", "max-data N", "restart-ms N", "objects"
// (one line per data object executed). 0 ok, -1 error.
int dfu_target_control(int argc, char** argv, char* out, size_t cap, size_t* len, Clock::time_point now);

struct DfuTargetView {
  DfuTargetState state;
  uint32_t images;        // images completed
  uint32_t bytes;         // data bytes of the last completed image
  uint32_t crc;           // CRC-32 of the last completed image, as the chip computed it
  uint32_t image_type;    // kind code of the last completed image (1 app .. 4 SoftDevice+bootloader)
  uint32_t objects;       // data objects executed, all images
  uint32_t stream_bytes;  // data bytes of the image in progress
  uint32_t pings;         // pings answered
  uint32_t writes;        // write requests taken
  uint32_t max_write;     // most data bytes in one write request
  uint32_t restarts;      // restarts after a SoftDevice or bootloader image
  uint32_t aborts;        // abort requests
  uint32_t ignored;       // packets dropped while restarting or silent
  uint32_t bad_packets;   // SLIP errors, unknown or malformed requests
  uint32_t image_ms;      // last completed image: from its init packet's create to its last execute
  uint32_t line_bytes;    // last completed image: bytes the unit sent on the line (SLIP encoded)
  uint16_t mtu;
};
DfuTargetView dfu_target_view();

}  // namespace simbike
