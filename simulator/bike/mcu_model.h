// The MCU on the MCU port (0x07): the backup battery, the main-battery status, the bike's power
// key line, the watchdog over the unit and the BLE chip it carries (version, MAC, connection).
//
// A self-contained state machine like the GD32 model: bytes the unit wrote go in through
// mcu_input() (link frames, MCU command frames 5E 00 T ... and BLE pass-through packets
// "AT>" 00 05 L ... CR LF, in any chunking and with anything between them), answers leave
// through the output function. One instance, one thread.
//
// Answers: queries (empty payload) for 0xF402 (backup voltage, millivolts, big-endian), 0xF404
// (main-battery status byte), 0xF403 (key line), 0xF41A (backup charging), 0xF413 (BLE version),
// 0xF414 (MAC), 0xF415 (EEPROM), 0xF416 (BLE connection) go back to the asker; a frame with a
// payload is a setting (key line, charging) and gets no answer. The get-MAC command 0x0A is
// answered with an MCU command frame 5E 00 0D 0A 00 <6 MAC bytes> CRC.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "simulator/bike/gd32_model.h"

namespace simbike {

inline constexpr int kWatchdogLogMax = 64;
inline constexpr int kMcuInputMax = 512;  // larger than any frame or packet the unit writes
inline constexpr uint16_t kBackupMvDefault = 3950;

// Key-line changes go here (the simulator wires it to the GD32 model's key line).
using KeyLineFn = void (*)(bool held, Clock::time_point now, void* ctx);

void mcu_reset(Clock::time_point now);
void mcu_set_output(Emit emit, void* ctx);
void mcu_set_key_line_sink(KeyLineFn fn, void* ctx);

void mcu_input(const uint8_t* data, size_t len, Clock::time_point now);
void mcu_tick(Clock::time_point now);
// When mcu_tick must next run (a half-received frame's time-out, the bootloader's restart), else
// Clock::time_point::max().
Clock::time_point mcu_due();

// "iot-sim ctl model mcu ..." (simulator/README.md). 0 ok, -1 error.
int mcu_control(int argc, char** argv, char* out, size_t cap, size_t* len, Clock::time_point now);

// --- views ------------------------------------------------------------------------------------
struct WatchdogEntry {
  uint8_t sub;     // 0xFF feed, 0xA0 time-out, 0xB1 on, 0xB0 off
  uint16_t value;  // seconds (big-endian on the line)
};
struct McuView {
  bool key_held;
  uint32_t key_press_frames;    // key-line frames with payload 01 00
  uint32_t key_release_frames;  // key-line frames with payload 00 00
  bool watchdog_on;
  int watchdog_count;  // entries in the log, oldest first (the first kWatchdogLogMax are kept)
  WatchdogEntry watchdog[kWatchdogLogMax];
  uint32_t mac_requests;
  uint32_t ble_disconnects;
  uint32_t ble_reboots;
  uint32_t pass_data_bytes;  // command 0x09
  uint32_t packets_to_app;   // pass-through packets with a valid link frame inside
  uint32_t bad_input;        // command frames or packets that failed their checks
};
McuView mcu_view();

// Link frames the MCU took, by (target, id), and pass-through packets by the carried id.
uint32_t mcu_rx_count(uint8_t target, uint16_t id);
uint32_t mcu_packet_count(uint16_t id);
// Everything the MCU recognised: link frames, command frames and packets (bad ones left out).
uint32_t mcu_rx_total();

// --- the phone app behind the BLE chip ---------------------------------------------------------
// The MCU passes the app's link frames to the unit and carries the unit's pass-through packets
// back to it; the app keeps the last kAppLogMax frames it got.
inline constexpr uint32_t kAppLogMax = 32;
// A link frame from the app, written to the unit as the MCU passes it on.
void mcu_app_send(const uint8_t* frame, size_t len);
// Frames the app received so far, and one of the last kAppLogMax by its index (0 = first ever):
// its length (copied to out), or 0 when it is no longer kept or does not fit.
uint32_t app_rx_total();
int app_rx_frame(uint32_t index, uint8_t* out, int cap);
// "iot-sim ctl model app ...": "send HEX" (a whole frame, or header and payload: the app adds the
// CRC and end byte), "rx" (counts, then "rx <index> <bytes>" per frame kept). 0 ok, -1 error.
int app_control(int argc, char** argv, char* out, size_t cap, size_t* len);

}  // namespace simbike
