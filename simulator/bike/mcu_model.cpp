/*
 * Plays the MCU on the unit's serial line and, behind it, the phone app. Bytes from the unit go to
 * the boot mode code first; if it leaves them, a byte-driven state machine sorts them by start
 * byte into link frames, MCU commands or pass-through packets and hands each complete one to its
 * handler. The handlers count, change or report values in one global state, and replies leave
 * through a single output gate. The control functions edit and print that same state. Reset comes
 * first: it ties the link assembler to its buffer and clears the output and the key sink, which
 * must be set afterwards.
 */
#include "simulator/bike/mcu_model.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "base/crc.h"
#include "base/le.h"
#include "link/frame.h"
#include "simulator/bike/mcu_boot.h"
#include "simulator/bike/text.h"

namespace simbike {
namespace {

constexpr uint8_t kBleVersion[4] = {1, 3, 0, 9};
constexpr uint8_t kMacDefault[6] = {0xC0, 0xFF, 0xEE, 0x20, 0x24, 0x05};
constexpr uint8_t kEeprom[8] = {0x53, 0x49, 0x4D, 0x00, 0x01, 0x00, 0x00, 0x00};
// Fixed start of a pass-through packet; one length byte follows, then the link frame and the
// trailer.
constexpr uint8_t kPacketHead[5] = {'A', 'T', '>', 0x00, 0x05};
constexpr int kPacketTrailer = 2;  // CR LF
// Slots in each count table. Pairs first seen once a table is full get no count of their own,
// though g.total still includes them.
constexpr int kRxTable = 64;
// 7 data bytes plus 6 of framing: start, 00, length, command and two CRC bytes.
constexpr int kMacAnswerLen = 13;

// Which framing the current bytes belong to; kIdle waits for a start byte.
enum class Mode : uint8_t { kIdle, kLink, kCommand, kPacket };

struct Count {
  uint8_t target;
  uint16_t id;
  uint32_t count;
};

// Everything the model remembers, kept in one struct so that assigning State{} forgets it all at
// once.
struct State {
  Emit emit = nullptr;
  void* emit_ctx = nullptr;
  KeyLineFn key_fn = nullptr;
  void* key_ctx = nullptr;

  uint16_t backup_mv = kBackupMvDefault;
  uint8_t backup_charging = 0;
  uint8_t main_battery = 1;
  uint8_t mac[6] = {};
  uint8_t ble_connected = 0;
  bool silent = false;

  bool key_held = false;
  McuView view{};
  uint32_t total = 0;

  Mode mode = Mode::kIdle;
  // Shared by all three framings, the link assembler included. This works because one mode is
  // active at a time and restart() ends each frame.
  uint8_t buf[kMcuInputMax];
  int pos = 0;
  // Total length of the frame being collected; 0 until its length byte has arrived.
  int want = 0;
  FrameAssembler link;
  Clock::time_point last_in;

  Count rx[kRxTable];
  int rx_used = 0;
  Count packets[kRxTable];
  // the phone app's side: link frames the unit sent it, oldest first once the ring is full
  uint8_t app_log[kAppLogMax][kMaxBuiltFrame];
  uint8_t app_log_len[kAppLogMax];
  // Runs on without wrapping to the ring size: it is both the number of the next frame and, modulo
  // kAppLogMax, its slot.
  uint32_t app_log_total = 0;
  uint32_t app_sent = 0;
  int packets_used = 0;
};

State g;

// Linear search for the pair, adding it when new. A full table ignores new pairs but goes on
// counting those it holds.
void bump(Count* table, int* used, uint8_t target, uint16_t id) {
  for (int i = 0; i < *used; ++i) {
    if (table[i].target == target && table[i].id == id) {
      ++table[i].count;
      return;
    }
  }
  if (*used < kRxTable) table[(*used)++] = Count{target, id, 1};
}

uint32_t find(const Count* table, int used, uint8_t target, uint16_t id) {
  for (int i = 0; i < used; ++i) {
    if (table[i].target == target && table[i].id == id) return table[i].count;
  }
  return 0;
}

// The one gate to the unit: answers, boot mode output and app frames pass here, so "silent" mutes
// them all while input is still processed and counted.
void out_bytes(const uint8_t* p, size_t n) {
  if (g.emit != nullptr && n > 0 && !g.silent) g.emit(p, n, g.emit_ctx);
}

void out_emit(const uint8_t* p, size_t n, void*) { out_bytes(p, n); }

// Replies under the query's own message id, with its source as the target. query points into
// g.buf, so this must run before the buffer is reused.
void answer(const uint8_t* query, const uint8_t* payload, int n) {
  uint8_t f[kMaxBuiltFrame];
  int len = frame_build(f, sizeof f, query[kOffSource], ADDR_MCU, frame_msg_id(query), payload, n);
  out_bytes(f, static_cast<size_t>(len));
}

// Used by both the unit's link frames and the scenario command. The sink is called each time, even
// when the state has not changed.
void set_key(bool held, Clock::time_point now) {
  g.key_held = held;
  if (g.key_fn != nullptr) g.key_fn(held, now, g.key_ctx);
}

// A link frame for the MCU itself (target 0x07).
void on_link_frame(const uint8_t* f, Clock::time_point now) {
  uint16_t id = frame_msg_id(f);
  uint16_t n = frame_payload_len(f);
  const uint8_t* p = frame_payload(f);
  ++g.total;
  bump(g.rx, &g.rx_used, f[kOffTarget], id);
  // Frames for other targets have been counted by now but get no answer and change nothing.
  if (f[kOffTarget] != ADDR_MCU) return;
  if (n > 0) {
    // settings carry a payload and are not answered (an answer to the unit would be relayed
    // straight back here)
    if (id == MSG_ACC_IO_STATUS) {
      // Any first byte other than 01 counts as a release.
      bool held = p[0] == 0x01;
      if (held) {
        ++g.view.key_press_frames;
      } else {
        ++g.view.key_release_frames;
      }
      set_key(held, now);
    } else if (id == MSG_BATTERY_CHARGING) {
      g.backup_charging = p[0];
    }
    return;
  }
  switch (id) {
    case MSG_BATTERY_VOLTAGE: {
      // High byte first: 4100 mV is 0x1004 and goes out as 10 04.
      uint8_t v[2] = {static_cast<uint8_t>(g.backup_mv >> 8), static_cast<uint8_t>(g.backup_mv & 0xFF)};
      answer(f, v, 2);
      break;
    }
    case MSG_MAIN_BATTERY_STATUS:
      answer(f, &g.main_battery, 1);
      break;
    case MSG_ACC_IO_STATUS: {
      uint8_t v[2] = {static_cast<uint8_t>(g.key_held ? 1 : 0), 0};
      answer(f, v, 2);
      break;
    }
    case MSG_BATTERY_CHARGING:
      answer(f, &g.backup_charging, 1);
      break;
    case MSG_BLE_APP_VERSION:
      answer(f, kBleVersion, 4);
      break;
    case MSG_BLE_MAC:
      answer(f, g.mac, 6);
      break;
    case MSG_BLE_EEPROM:
      answer(f, kEeprom, sizeof kEeprom);
      break;
    case MSG_BLE_CONNECT:
      answer(f, &g.ble_connected, 1);
      break;
    default:
      break;
  }
}

// A whole MCU command frame of g.want bytes in g.buf.
void on_command(Clock::time_point now) {
  int t = g.want;
  // The CRC covers all but the last two bytes and is stored high byte first, unlike the link frame
  // CRC, which is low byte first. feed() has already refused lengths below kMcuCmdOverhead, so t -
  // 2 and n cannot go negative.
  uint16_t crc = crc16_ibm(g.buf, t - 2);
  if (g.buf[t - 2] != static_cast<uint8_t>(crc >> 8) || g.buf[t - 1] != static_cast<uint8_t>(crc & 0xFF)) {
    ++g.view.bad_input;
    return;
  }
  ++g.total;
  uint8_t cmd = g.buf[3];
  const uint8_t* d = g.buf + 4;
  int n = t - kMcuCmdOverhead;
  // Boot commands are offered first, but after the CRC check and the count, so they are part of
  // g.total too.
  if (mcu_boot_command(cmd, d, n, now)) return;  // version probe, switch to boot mode
  switch (cmd) {
    case MCU_CMD_GET_MAC: {
      ++g.view.mac_requests;
      uint8_t data[7] = {0x00, g.mac[0], g.mac[1], g.mac[2], g.mac[3], g.mac[4], g.mac[5]};
      uint8_t f[kMacAnswerLen];
      int len = mcu_cmd_build(MCU_CMD_GET_MAC, data, sizeof data, f, sizeof f);
      out_bytes(f, static_cast<size_t>(len));
      break;
    }
    case MCU_CMD_BLE_DISCONNECT:
      ++g.view.ble_disconnects;
      g.ble_connected = 0;
      break;
    case MCU_CMD_BLE_REBOOT:
      ++g.view.ble_reboots;
      g.ble_connected = 0;
      break;
    case MCU_CMD_PASS_DATA:
      g.view.pass_data_bytes += static_cast<uint32_t>(n);
      break;
    case MCU_CMD_WATCHDOG:
      // Data is a sub-command and a 16-bit value, high byte first: 01 2C gives 300. The log keeps
      // the earliest kWatchdogLogMax entries; watchdog_on still follows later commands once it is
      // full.
      if (n >= 3) {
        uint8_t sub = d[0];
        uint16_t value = static_cast<uint16_t>((d[1] << 8) | d[2]);
        if (g.view.watchdog_count < kWatchdogLogMax) g.view.watchdog[g.view.watchdog_count++] = {sub, value};
        if (sub == MCU_WDG_ON) g.view.watchdog_on = true;
        if (sub == MCU_WDG_OFF) g.view.watchdog_on = false;
      }
      break;
    default:
      break;
  }
}

// A whole pass-through packet of g.want bytes: the link frame inside goes to the phone app.
void on_packet() {
  // Layout: 5 head bytes, the length l, l bytes of link frame, CR LF. The test of l against
  // kMinFrame must stay ahead of the reads at f + l - 1 and f + l - 3, which would otherwise reach
  // before the frame. The CRC spans l - 4 bytes: all but the start byte, the CRC itself and the
  // end byte.
  int l = g.buf[5];
  const uint8_t* f = g.buf + 6;
  bool ok = g.buf[6 + l] == 0x0D && g.buf[7 + l] == 0x0A && l >= kMinFrame && f[0] == kFrameStart &&
            f[l - 1] == kFrameEnd && frame_payload_len(f) + kFrameOverhead == l &&
            crc16_ccitt(f + 1, l - 4) == get_le16(f + l - 3);
  if (!ok) {
    ++g.view.bad_input;
    return;
  }
  ++g.total;
  ++g.view.packets_to_app;
  // Once the ring is full, this slot holds the oldest frame, which is overwritten.
  int slot = static_cast<int>(g.app_log_total % kAppLogMax);
  std::memcpy(g.app_log[slot], f, static_cast<size_t>(l));
  g.app_log_len[slot] = static_cast<uint8_t>(l);
  ++g.app_log_total;
  bump(g.packets, &g.packets_used, f[kOffTarget], frame_msg_id(f));
}

// Drops whatever was collected. Handlers must be done with g.buf before this, as the next frame
// overwrites it.
void restart() {
  g.mode = Mode::kIdle;
  g.pos = 0;
  g.want = 0;
  assembler_reset(&g.link);
}

// Takes one byte through the state machine; a handler runs on the byte that completes its frame.
// Stray bytes while idle are skipped without counting as bad input.
void feed(uint8_t b, Clock::time_point now) {
  switch (g.mode) {
    case Mode::kIdle:
      if (b == kFrameStart) {
        g.mode = Mode::kLink;
        assembler_feed(&g.link, b);
      } else if (b == kMcuCmdStart || b == kPacketHead[0]) {
        g.mode = b == kMcuCmdStart ? Mode::kCommand : Mode::kPacket;
        g.buf[0] = b;
        g.pos = 1;
        g.want = 0;
      }
      return;
    case Mode::kLink: {
      FeedResult r = assembler_feed(&g.link, b);
      if (r == FeedResult::kFrame) {
        on_link_frame(g.link.buf, now);
        restart();
      } else if (r != FeedResult::kMore) {
        ++g.view.bad_input;
        restart();
      }
      return;
    }
    case Mode::kCommand:
      g.buf[g.pos++] = b;
      // The second byte must be 00 and the third is the length of the whole frame. For 5E 00 07 20
      // 01 and two CRC bytes, want becomes 7 at the third byte and the seventh triggers
      // on_command().
      if (g.pos == 2 && b != 0x00) {
        restart();
      } else if (g.pos == 3) {
        g.want = b;
        if (g.want < kMcuCmdOverhead) restart();
      } else if (g.pos > 3 && g.pos == g.want) {
        on_command(now);
        restart();
      }
      return;
    case Mode::kPacket:
      if (g.pos < static_cast<int>(sizeof kPacketHead)) {
        if (b != kPacketHead[g.pos]) {
          restart();
          // The byte that breaks the head may itself start a frame, so it is fed again. In "AAT>"
          // the second A fails against T and then opens a new packet. The recursion is one level
          // deep, since the mode is idle by now.
          if (b == kFrameStart || b == kMcuCmdStart || b == kPacketHead[0]) feed(b, now);
          return;
        }
        g.buf[g.pos++] = b;
        return;
      }
      g.buf[g.pos++] = b;
      // The sixth byte is the inner length: 9 gives 6 + 9 + 2 = 17 bytes in all.
      if (g.pos == 6) g.want = 6 + b + kPacketTrailer;
      if (g.want > 0 && g.pos == g.want) {
        on_packet();
        restart();
      }
      return;
  }
}

}  // namespace

void mcu_reset(Clock::time_point now) {
  g = State{};
  std::memcpy(g.mac, kMacDefault, sizeof g.mac);
  g.last_in = now;
  // Must follow the State{} assignment, which would wipe the assembler's link to g.buf.
  assembler_init(&g.link, g.buf, kMcuInputMax, LengthRule::kWord);
  mcu_boot_reset(out_emit, nullptr, now);
}

void mcu_set_output(Emit emit, void* ctx) {
  g.emit = emit;
  g.emit_ctx = ctx;
}

void mcu_set_key_line_sink(KeyLineFn fn, void* ctx) {
  g.key_fn = fn;
  g.key_ctx = ctx;
}

void mcu_input(const uint8_t* data, size_t len, Clock::time_point now) {
  if (mcu_boot_input(data, len, now)) return;  // the line belongs to the BLE chip's bootloader
  // Checked here as well as in mcu_tick(), so that a stale partial frame cannot swallow the start
  // of a new one when no tick ran in between.
  if (g.mode != Mode::kIdle && now - g.last_in > kInputByteTimeout) restart();
  g.last_in = now;
  for (size_t i = 0; i < len; ++i) feed(data[i], now);
}

Clock::time_point mcu_due() {
  Clock::time_point t = mcu_boot_due();
  // The time-out test is strictly greater, so a tick at exactly 2000 ms would drop nothing; the
  // extra millisecond makes the tick at this time effective.
  if (g.mode != Mode::kIdle) t = std::min(t, g.last_in + kInputByteTimeout + std::chrono::milliseconds(1));
  return t;
}

void mcu_tick(Clock::time_point now) {
  mcu_boot_tick(now);
  if (g.mode != Mode::kIdle && now - g.last_in > kInputByteTimeout) restart();
}

int mcu_control(int argc, char** argv, char* out, size_t cap, size_t* len, Clock::time_point now) {
  Text t{out, cap, 0};
  int rc = 0;
  const char* cmd = argc > 0 ? argv[0] : "";
  const char* arg = argc > 1 ? argv[1] : "";
  char* end = nullptr;
  long v = std::strtol(arg, &end, 0);
  // The whole argument must be a number; base 0 also accepts hex such as 0x10. Values too big for
  // long are clamped by strtol and then fail the range checks below.
  bool num = *arg != '\0' && *end == '\0';
  if (std::strcmp(cmd, "backup") == 0 && num && v >= 0 && v <= 0xFFFF) {
    g.backup_mv = static_cast<uint16_t>(v);
    rc = text_add(&t, "ok\n");
  } else if (std::strcmp(cmd, "main") == 0 && num && v >= 0 && v <= 0xFF) {
    g.main_battery = static_cast<uint8_t>(v);
    rc = text_add(&t, "ok\n");
  } else if (std::strcmp(cmd, "ble") == 0 && num && (v == 0 || v == 1)) {
    g.ble_connected = static_cast<uint8_t>(v);
    rc = text_add(&t, "ok\n");
  } else if (std::strcmp(cmd, "silent") == 0 || std::strcmp(cmd, "talk") == 0) {
    g.silent = cmd[0] == 's';
    rc = text_add(&t, "ok\n");
  } else if (std::strcmp(cmd, "key") == 0 && num && (v == 0 || v == 1)) {
    // Leaves the press and release frame counters alone, as those count the unit's link frames.
    set_key(v == 1, now);  // the rider's own key press, for scenarios
    rc = text_add(&t, "ok\n");
  } else if (std::strcmp(cmd, "dfu") == 0) {
    return mcu_boot_control(argc - 1, argv + 1, out, cap, len, now);
  } else if (std::strcmp(cmd, "state") == 0 || std::strcmp(cmd, "rx") == 0) {
    const McuView& m = g.view;
    text_add(&t, "backup_mv %u\nmain_battery %u\nkey_held %d\nkey_press_frames %u\nkey_release_frames %u\n",
             g.backup_mv, g.main_battery, g.key_held ? 1 : 0, m.key_press_frames, m.key_release_frames);
    text_add(&t, "watchdog_on %d\nwatchdog", m.watchdog_on ? 1 : 0);
    for (int i = 0; i < m.watchdog_count; ++i)
      text_add(&t, " %02X:%u", m.watchdog[i].sub, m.watchdog[i].value);
    text_add(&t, "\nmac_requests %u\nble_disconnects %u\nble_reboots %u\npass_data_bytes %u\n",
             m.mac_requests, m.ble_disconnects, m.ble_reboots, m.pass_data_bytes);
    text_add(&t, "packets_to_app %u\nbad_input %u\n", m.packets_to_app, m.bad_input);
    for (int i = 0; i < g.rx_used; ++i)
      text_add(&t, "rx %02X %04X %u\n", g.rx[i].target, g.rx[i].id, g.rx[i].count);
    for (int i = 0; i < g.packets_used; ++i) {
      text_add(&t, "app %02X %04X %u\n", g.packets[i].target, g.packets[i].id, g.packets[i].count);
    }
  } else {
    rc = text_err(&t, "usage: backup MV | main N | ble 0|1 | key 0|1 | silent | talk | state | dfu ...");
  }
  *len = t.len;
  return rc;
}

McuView mcu_view() {
  McuView v = g.view;
  // The live key state is kept in g.key_held and filled into the copy here; g.view.key_held is not
  // kept up to date.
  v.key_held = g.key_held;
  return v;
}

// Also 0 for a pair that first came when the table was already full.
uint32_t mcu_rx_count(uint8_t target, uint16_t id) { return find(g.rx, g.rx_used, target, id); }

uint32_t mcu_packet_count(uint16_t id) {
  uint32_t n = 0;
  // Adds up the entries for this id across all targets.
  for (int i = 0; i < g.packets_used; ++i) n += g.packets[i].id == id ? g.packets[i].count : 0;
  return n;
}

}  // namespace simbike

namespace simbike {
// Counts link frames to any target, commands with a good CRC and valid packets; rejected input is
// left out.
uint32_t mcu_rx_total() { return g.total; }
}  // namespace simbike

namespace simbike {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whole bytes of hex digits into out; the count, or -1.
int from_hex(const char* s, uint8_t* out, int cap) {
  int n = 0;
  for (; s[0] != '\0'; s += 2) {
    int hi = hex_digit(s[0]);
    // An odd digit count fails here, which also keeps s += 2 from stepping over the terminator. An
    // empty string gives 0 bytes.
    int lo = s[1] != '\0' ? hex_digit(s[1]) : -1;
    if (hi < 0 || lo < 0 || n >= cap) return -1;
    out[n++] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return n;
}

}  // namespace

// Sends the link frame as it is, without the packet head and trailer used in the other direction.
// It counts as sent even while the model is silent.
void mcu_app_send(const uint8_t* frame, size_t len) {
  ++g.app_sent;
  out_bytes(frame, len);
}

uint32_t app_rx_total() { return g.app_log_total; }

int app_rx_frame(uint32_t index, uint8_t* out, int cap) {
  // index is the frame's running number. The first test keeps the subtraction from wrapping, the
  // second refuses overwritten frames: with a ring of 4 and 10 received, 6 to 9 can be read. 0
  // also means the frame exceeds cap.
  if (index >= g.app_log_total || g.app_log_total - index > kAppLogMax) return 0;
  int slot = static_cast<int>(index % kAppLogMax);
  int n = g.app_log_len[slot];
  if (n > cap) return 0;
  std::memcpy(out, g.app_log[slot], static_cast<size_t>(n));
  return n;
}

int app_control(int argc, char** argv, char* out, size_t cap, size_t* len) {
  Text t{out, cap, 0};
  int rc = 0;
  const char* cmd = argc > 0 ? argv[0] : "";
  if (std::strcmp(cmd, "send") == 0 && argc == 2) {
    uint8_t f[kMaxBuiltFrame];
    // Leaves room for the two CRC bytes and the end byte that may be added below.
    int n = from_hex(argv[1], f, kMaxBuiltFrame - 3);
    // The length field is read once the whole header is there; -1 matches no valid count.
    int want = n >= kOffPayload ? frame_payload_len(f) + kOffPayload : -1;
    if (n >= kOffPayload && f[0] == kFrameStart && n == want) {
      // header and payload given: the app seals the frame
      put_le16(f + n, crc16_ccitt(f + 1, n - 1));
      n += 2;
      f[n++] = kFrameEnd;
    }
    // Bad hex (-1) stops at the first test. CRC and end byte of a frame typed in full are not
    // checked, so it goes out exactly as given.
    if (n < kMinFrame || f[0] != kFrameStart || n != frame_payload_len(f) + kFrameOverhead) {
      rc = text_err(&t, "send HEX: a link frame (02 target source id len payload [crc 03])");
    } else {
      mcu_app_send(f, static_cast<size_t>(n));
      text_add(&t, "sent");
      for (int i = 0; i < n; ++i) text_add(&t, " %02X", f[i]);
      text_add(&t, "\n");
    }
  } else if (std::strcmp(cmd, "rx") == 0 && argc == 1) {
    // Oldest frame still in the ring, so each index in the loop is one app_rx_frame() still holds.
    uint32_t first = g.app_log_total > kAppLogMax ? g.app_log_total - kAppLogMax : 0;
    text_add(&t, "sent %u\nreceived %u\n", g.app_sent, g.app_log_total);
    for (uint32_t i = first; i < g.app_log_total; ++i) {
      uint8_t f[kMaxBuiltFrame];
      int n = app_rx_frame(i, f, sizeof f);
      text_add(&t, "rx %u", i);
      for (int k = 0; k < n; ++k) text_add(&t, " %02X", f[k]);
      text_add(&t, "\n");
    }
  } else {
    rc = text_err(&t, "usage: send HEX | rx");
  }
  *len = t.len;
  return rc;
}

}  // namespace simbike
