// The GD32 board on the bike-bus port and the bus behind it: the motor controller (0x01), the
// display (0x03) and three battery packs (0x05, 0x15, 0x25), with the board itself at 0x08.
//
// A self-contained state machine: bytes the unit wrote go in through gd32_input(), bytes for the
// unit leave through the output function, and gd32_tick() moves the bike on (ride, battery drain,
// display broadcasts, delayed answers). Time is always passed in, so tests drive it. One
// instance, used from one thread (the simulator's event loop, or a test).
//
// Units the model uses for the values on the bus (the unit stores them as received):
//   odometer 0x010D     metres, u32           range 0x0120        centimetres, u32
//   speed in 0xF106     0.1 km/h, 10 bits     cadence             rpm, u8
//   powers 0x0710/0711  watts, s16            assist 0x0117       level 0..5
//   pack voltage 0xF505 millivolts, u16       current 0xF506      10 mA, s16, + is discharge
//   temperature 0xF504  0.1 degC, u16         capacity 0xF508     mAh remaining, u16
//   state of charge     percent, u8           charging 0xF523     0/1
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace simbike {

using Clock = std::chrono::steady_clock;
using Emit = void (*)(const uint8_t* data, size_t len, void* ctx);

inline constexpr int kPackCount = 3;
inline constexpr uint8_t kPackAddress[kPackCount] = {0x05, 0x15, 0x25};

// What the display broadcasts and how quickly the devices act (model choices, not the unit's).
inline constexpr std::chrono::milliseconds kDisplayStatusPeriod{1000};  // 0xF106 and 0xF107
inline constexpr std::chrono::milliseconds kLockActuation{150};         // motor lock bolt
inline constexpr std::chrono::milliseconds kDisplayBoot{800};           // key press -> on
inline constexpr std::chrono::milliseconds kLongPress{1500};            // held this long -> off
inline constexpr std::chrono::milliseconds kDefaultStall{2500};         // beyond the 2 s byte time-out
// Gap after which the model drops a partial frame from the unit (the unit's own byte time-out).
inline constexpr std::chrono::milliseconds kInputByteTimeout{2000};
// Largest frame the model takes from the unit (firmware blocks are the largest).
inline constexpr int kInputFrameMax = 2100;
inline constexpr int kMaxNoiseBytes = 64;
inline constexpr int kMaxDelayed = 16;

// Power state byte of 0xF107 (payload byte 0).
inline constexpr uint8_t kPowerStateOff = 0;
inline constexpr uint8_t kPowerStateOnDefault = 2;

// Starts afresh: a parked bike, switched on, unlocked, light off, three full packs, every
// counter at zero, no output function.
void gd32_reset(Clock::time_point now);
void gd32_set_output(Emit emit, void* ctx);

// Bytes the unit wrote on the bike-bus port, in any chunking.
void gd32_input(const uint8_t* data, size_t len, Clock::time_point now);
// Call often (every 10 ms in iot-sim); a late call catches up.
void gd32_tick(Clock::time_point now);
// When gd32_tick must next run (Clock::time_point::max() when nothing is pending). Values that
// change continuously (distance, charge) are brought up to date on every input and control
// request, so they need no ticks of their own.
Clock::time_point gd32_due();

// The bike's power key line, driven by the MCU (true while held).
void gd32_key_line(bool held, Clock::time_point now);

// The scenario commands of "iot-sim ctl model gd32 ...", listed in simulator/README.md. Writes a
// reply of at most cap bytes (text) and sets *len; 0 for ok, -1 for an error.
int gd32_control(int argc, char** argv, char* out, size_t cap, size_t* len, Clock::time_point now);

// --- views for tests and the control interface ---------------------------------------------
struct PackView {
  bool present;  // in the bike (not removed)
  bool talking;  // answers on the bus
  double soc;    // percent
  uint16_t voltage_mv;
  int16_t current_10ma;
  uint16_t temperature_dc;
  uint16_t capacity_mah;
  uint8_t charging;
  uint16_t error;
};
struct BikeView {
  bool powered;
  uint8_t power_state;  // the byte 0xF107 carries now
  bool riding;
  bool locked;
  bool light;
  uint32_t odometer_m;
  uint16_t speed_dkmh;
  uint8_t cadence;
  uint8_t assist;
  int16_t motor_w;
  int16_t human_w;
  uint16_t motor_error;
  bool display_slave;  // the display left the bus to a motor controller update (0xFF12 01 00)
  PackView pack[kPackCount];
};
BikeView gd32_view();

// Frames the model took from the unit, by (target, source, id); and totals.
uint32_t gd32_rx_count(uint8_t target, uint8_t source, uint16_t id);
uint32_t gd32_rx_total();
uint32_t gd32_rx_invalid();  // complete frames with a bad CRC or end byte
uint32_t gd32_tx_frames();   // frames sent to the unit (also the cut ones)

}  // namespace simbike
