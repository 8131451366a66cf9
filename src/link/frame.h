// The link frame carried by all three serial ports, its CRC and validation, the byte-stream
// assembler (one instance per port reader), the builders of requests, replies, relays and
// re-addressed forwards, the fixed request templates, the BLE pass-through packet and the MCU
// command frame.
//
//   0      start 0x02
//   1      target address
//   2      source address
//   3..4   msg_id, little-endian
//   5..6   payload_len N, little-endian
//   7..    payload (N bytes)
//   7+N    CRC-16/CCITT-FALSE over bytes 1..6+N, low byte first
//   9+N    end 0x03
//
// Everything here is a pure function on caller-owned buffers; nothing allocates or locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/le.h"
#include "link/ids.h"

inline constexpr uint8_t kFrameStart = 0x02;
inline constexpr uint8_t kFrameEnd = 0x03;
inline constexpr int kOffTarget = 1;
inline constexpr int kOffSource = 2;
inline constexpr int kOffMsgId = 3;
inline constexpr int kOffPayloadLen = 5;
inline constexpr int kOffPayload = 7;
// Header (7) + CRC (2) + end (1): a frame is payload_len + kFrameOverhead bytes.
inline constexpr int kFrameOverhead = 10;
inline constexpr int kMinFrame = kFrameOverhead;
// Frames the unit builds or forwards to the app fit the pass-through packet's 8-bit length.
inline constexpr int kMaxBuiltFrame = 255;

// --- CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF, no reflection, no final XOR) ------------------
constexpr std::array<uint16_t, 256> make_crc16_ccitt_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = i << 8;
    for (int b = 0; b < 8; ++b) r = (r & 0x8000U) != 0 ? (r << 1) ^ 0x1021U : r << 1;
    t[i] = static_cast<uint16_t>(r);
  }
  return t;
}
inline constexpr std::array<uint16_t, 256> crc16_ccitt_table = make_crc16_ccitt_table();

constexpr uint16_t crc16_ccitt(const uint8_t* data, int len) {
  uint16_t crc = 0xFFFF;
  for (int i = 0; i < len; ++i) {
    crc = static_cast<uint16_t>(crc16_ccitt_table[((crc >> 8) ^ data[i]) & 0xFFU] ^ (crc << 8));
  }
  return crc;
}

// --- field access ---------------------------------------------------------------------------------
constexpr uint16_t frame_msg_id(const uint8_t* f) { return get_le16(f + kOffMsgId); }
constexpr uint16_t frame_payload_len(const uint8_t* f) { return get_le16(f + kOffPayloadLen); }
constexpr const uint8_t* frame_payload(const uint8_t* f) { return f + kOffPayload; }

// Bounds first: a frame a handler may read is at least a header, with its payload inside the
// length it came with. Checks no start byte, end byte or CRC (the assembler did).
constexpr bool well_formed(const uint8_t* f, int len) {
  return f != nullptr && len >= kMinFrame && frame_payload_len(f) + kFrameOverhead <= len;
}

// 1 when the frame (len >= 10 bytes) has its start byte, end byte and CRC; 0 otherwise, after the
// log line of the first failing check (start byte, end byte: console message; CRC: hex dump).
int check_ardel_msg_valid(const uint8_t* frame, int len);

// Recomputes the CRC of a frame (bytes 1..len-4) in place, after target, source or id changed.
// False when len is below kMinFrame.
bool frame_reseal(uint8_t* frame, int len);

// --- assembly from a byte stream --------------------------------------------------------------------
// How the expected length is derived once the header is stored: the MCU port uses payload_len's
// low byte alone (its payloads are shorter than 256 bytes), the other ports all 16 bits.
enum class LengthRule : uint8_t { kLowByte, kWord };

struct AssemblyVariant {
  int buffer;  // bytes of the receive buffer
  LengthRule rule;
  int byte_timeout_ms;  // a pause longer than this drops the partial frame
};
inline constexpr AssemblyVariant kMcuAssembly{256, LengthRule::kLowByte, 2000};
inline constexpr AssemblyVariant kBusAssembly{64, LengthRule::kWord, 2000};
inline constexpr AssemblyVariant kFactoryAssembly{2100, LengthRule::kWord, 100};

enum class FeedResult : uint8_t {
  kMore,      // byte taken (or skipped before a start byte); no frame yet
  kFrame,     // a complete, valid frame of length() bytes is in the buffer
  kInvalid,   // a complete frame failed validation (already logged); dropped
  kOversize,  // payload_len would not fit the buffer; dropped, resynchronising on the next 0x02
};

// One assembler per port reader, over a buffer the reader owns. Never writes past the buffer.
struct FrameAssembler {
  uint8_t* buf = nullptr;
  int cap = 0;
  LengthRule rule = LengthRule::kWord;
  int pos = 0;
  int expected = 0;  // 0 until the length bytes are stored
  int last = 0;      // length of the frame just completed
};

void assembler_init(FrameAssembler* a, uint8_t* buf, int cap, LengthRule rule);
// Drops any partial frame (byte time-out, read error, port closed).
void assembler_reset(FrameAssembler* a);
FeedResult assembler_feed(FrameAssembler* a, uint8_t byte);
// Length of the completed frame after kFrame (and kInvalid).
inline int assembler_length(const FrameAssembler* a) { return a->last; }

// --- builders -----------------------------------------------------------------------------------
// Each returns the length written to out, or 0 when out (cap bytes) is too small, an input is
// missing or the result would exceed kMaxBuiltFrame.

// A frame from its parts.
int frame_build(uint8_t* out, int cap, uint8_t target, uint8_t source, uint16_t msg_id,
                const uint8_t* payload, int payload_len);

// A fixed request stored as an empty-payload frame record: start, target, source, msg_id,
// payload_len, two 0x00 in place of the CRC, end. Commands carry payload_len > 0 in the record.
struct RequestTemplate {
  uint8_t b[kFrameOverhead];
};
// Bytes 0..6 of the record, then payload (exactly the record's payload_len bytes), the CRC and
// the record's end byte.
int frame_from_template(const RequestTemplate& t, const uint8_t* payload, int payload_len, uint8_t* out,
                        int cap);

// Reply to a received frame: start copied, target = request's source, source = request's
// target, msg_id copied, then payload, CRC, end.
int frame_build_reply(const uint8_t* req, int req_len, const uint8_t* payload, int payload_len, uint8_t* out,
                      int cap);
// Relay of a query to the device that holds the data: start copied, target = device, source =
// the requester's address (kept), msg_id copied, empty payload, new CRC.
int frame_build_relay(const uint8_t* req, int req_len, uint8_t device, uint8_t* out, int cap);
// Re-addressed forward in place: new target, source and id, CRC recomputed; payload and end stay.
bool frame_readdress(uint8_t* frame, int len, uint8_t target, uint8_t source, uint16_t msg_id);

// --- request templates ------------------------------------------------------------------------------
constexpr RequestTemplate make_template(uint8_t target, uint8_t source, uint16_t id, uint16_t len = 0) {
  return RequestTemplate{{kFrameStart, target, source, static_cast<uint8_t>(id & 0xFF),
                          static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(len & 0xFF),
                          static_cast<uint8_t>(len >> 8), 0x00, 0x00, kFrameEnd}};
}

// Identity queries and the two one-way bike-bus commands.
inline constexpr int kExtraDisplaySoftware = 0;
inline constexpr int kExtraDisplayModel = 1;
inline constexpr int kExtraDisplayBranch = 2;
inline constexpr int kExtraMotorSoftware = 3;
inline constexpr int kExtraMotorBoot = 4;
inline constexpr int kExtraMotorSn = 5;
inline constexpr int kExtraBmsStandby = 6;
inline constexpr int kExtraMainPowerOut = 7;
inline constexpr int kExtraMotorModel = 8;
inline constexpr int kExtraMotorBranch = 9;
inline constexpr int kExtraGdSoftware = 10;
inline constexpr int kExtraBleSoftware = 11;
inline constexpr RequestTemplate extra_read[12] = {
    make_template(ADDR_DISPLAY, ADDR_UNIT, MSG_SOFTWARE_VERSION),
    make_template(ADDR_DISPLAY, ADDR_UNIT, MSG_MODEL),
    make_template(ADDR_DISPLAY, ADDR_UNIT, MSG_BRANCH),
    make_template(ADDR_MOTOR, ADDR_UNIT, MSG_SOFTWARE_VERSION),
    make_template(ADDR_MOTOR, ADDR_UNIT, MSG_BOOT_VERSION),
    make_template(ADDR_MOTOR, ADDR_UNIT, MSG_SERIAL_NUMBER),
    make_template(ADDR_BMS1, ADDR_UNIT, MSG_BMS_STANDBY_TIME, 2),
    make_template(ADDR_BMS1, ADDR_DISPLAY, MSG_SYSTEM_STATUS, 4),
    make_template(ADDR_MOTOR, ADDR_UNIT, MSG_MODEL),
    make_template(ADDR_MOTOR, ADDR_UNIT, MSG_BRANCH),
    make_template(ADDR_GD32, ADDR_UNIT, MSG_GD32_APP_VERSION),
    make_template(ADDR_MCU, ADDR_UNIT, MSG_BLE_APP_VERSION),
};

// The bike-bus poll cycle, in order.
inline constexpr int kEbikeReadCount = 30;
inline constexpr RequestTemplate ebike_read[kEbikeReadCount] = {
    make_template(ADDR_MOTOR, ADDR_UNIT, MSG_ODOMETER),
    make_template(ADDR_MOTOR, ADDR_UNIT, MSG_ERROR),
    make_template(ADDR_MOTOR, ADDR_UNIT, MSG_SUPPORT_LEVEL),
    make_template(ADDR_MOTOR, ADDR_UNIT, MSG_MOTOR_POWER_OUT),
    make_template(ADDR_MOTOR, ADDR_UNIT, MSG_HUMAN_POWER),
    make_template(ADDR_MOTOR, ADDR_UNIT, MSG_ODOMETER_RANGE),
    make_template(ADDR_MOTOR, ADDR_UNIT, MSG_MOTOR_LOCK),
    make_template(ADDR_MOTOR, ADDR_UNIT, MSG_LIGHT),
    make_template(ADDR_MOTOR, ADDR_UNIT, MSG_DISPLAY_STATUS),
    make_template(ADDR_BMS1, ADDR_UNIT, MSG_BATTERY_TEMPERATURE),
    make_template(ADDR_BMS1, ADDR_UNIT, MSG_BATTERY_PACK_VOLTAGE),
    make_template(ADDR_BMS1, ADDR_UNIT, MSG_BATTERY_REAL_CURRENT),
    make_template(ADDR_BMS1, ADDR_UNIT, MSG_BATTERY_SOC),
    make_template(ADDR_BMS1, ADDR_UNIT, MSG_REMAINING_CAPACITY),
    make_template(ADDR_BMS1, ADDR_UNIT, MSG_MAIN_BATTERY_CHARGING),
    make_template(ADDR_BMS1, ADDR_UNIT, MSG_ERROR),
    make_template(ADDR_BMS2, ADDR_UNIT, MSG_BATTERY_SOC),
    make_template(ADDR_BMS2, ADDR_UNIT, MSG_BATTERY_TEMPERATURE),
    make_template(ADDR_BMS2, ADDR_UNIT, MSG_BATTERY_PACK_VOLTAGE),
    make_template(ADDR_BMS2, ADDR_UNIT, MSG_BATTERY_REAL_CURRENT),
    make_template(ADDR_BMS2, ADDR_UNIT, MSG_REMAINING_CAPACITY),
    make_template(ADDR_BMS2, ADDR_UNIT, MSG_MAIN_BATTERY_CHARGING),
    make_template(ADDR_BMS2, ADDR_UNIT, MSG_ERROR),
    make_template(ADDR_BMS3, ADDR_UNIT, MSG_BATTERY_SOC),
    make_template(ADDR_BMS3, ADDR_UNIT, MSG_BATTERY_TEMPERATURE),
    make_template(ADDR_BMS3, ADDR_UNIT, MSG_BATTERY_PACK_VOLTAGE),
    make_template(ADDR_BMS3, ADDR_UNIT, MSG_BATTERY_REAL_CURRENT),
    make_template(ADDR_BMS3, ADDR_UNIT, MSG_REMAINING_CAPACITY),
    make_template(ADDR_BMS3, ADDR_UNIT, MSG_MAIN_BATTERY_CHARGING),
    make_template(ADDR_BMS3, ADDR_UNIT, MSG_ERROR),
};

// The MCU poll: backup-battery voltage, main-battery status.
inline constexpr RequestTemplate ble_read[2] = {
    make_template(ADDR_MCU, ADDR_UNIT, MSG_BATTERY_VOLTAGE),
    make_template(ADDR_MCU, ADDR_UNIT, MSG_MAIN_BATTERY_STATUS),
};

// A whole frame computed at compile time (the stored key-line frames).
template <size_t N>
constexpr std::array<uint8_t, N + kFrameOverhead> make_frame(uint8_t target, uint8_t source, uint16_t id,
                                                             std::array<uint8_t, N> payload) {
  std::array<uint8_t, N + kFrameOverhead> f{};
  f[0] = kFrameStart;
  f[1] = target;
  f[2] = source;
  put_le16(f.data() + kOffMsgId, id);
  put_le16(f.data() + kOffPayloadLen, static_cast<uint16_t>(N));
  for (size_t i = 0; i < N; ++i) f[kOffPayload + i] = payload[i];
  put_le16(f.data() + kOffPayload + N, crc16_ccitt(f.data() + 1, static_cast<int>(6 + N)));
  f[kOffPayload + N + 2] = kFrameEnd;
  return f;
}

// Key line requests to the MCU: set (payload 00 00) and release (payload 01 00).
inline constexpr auto set_key_cmd = make_frame<2>(ADDR_MCU, ADDR_UNIT, MSG_ACC_IO_STATUS, {0x00, 0x00});
inline constexpr auto reset_key_cmd = make_frame<2>(ADDR_MCU, ADDR_UNIT, MSG_ACC_IO_STATUS, {0x01, 0x00});

// --- BLE pass-through packet ------------------------------------------------------------------------
//   "AT>" 0x00 0x05 L <link frame of L bytes> CR LF   (L + 8 bytes)
inline constexpr int kBlePackageOverhead = 8;
inline constexpr int kMaxBlePackage = kMaxBuiltFrame + kBlePackageOverhead;
int ble_package_build(const uint8_t* frame, int len, uint8_t* out, int cap);

// --- MCU command frame -------------------------------------------------------------------------
//   0x5E 0x00 T command data[T-6] CRC-16/ARC over bytes 0..T-3, big-endian
inline constexpr uint8_t kMcuCmdStart = 0x5E;
inline constexpr int kMcuCmdOverhead = 6;
inline constexpr int kMaxMcuPassData = 200;
inline constexpr int kMaxMcuCmdFrame = kMaxMcuPassData + kMcuCmdOverhead;
int mcu_cmd_build(uint8_t command, const uint8_t* data, int len, uint8_t* out, int cap);
