/*
 * Simulates a bike's bus devices (motor controller, display, battery packs and interface board) as
 * seen from a unit on a serial line. Input bytes are assembled into frames, counted and routed by
 * target address to a device handler, whose answers pass through one send routine that also
 * injects noise, silence and stalls. Time comes from the caller: input, ticks and control commands
 * first advance odometer and charge, and ticks run boot, key, delayed and periodic events. All of
 * it shares one global state, which must be reset before use because the reset also attaches the
 * input buffer.
 */
#include "simulator/bike/gd32_model.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/le.h"
#include "link/frame.h"
#include "simulator/bike/boot_model.h"
#include "simulator/bike/text.h"

namespace simbike {
namespace {

using std::chrono::duration;
using std::chrono::milliseconds;

// Identity the devices report (model values).
constexpr uint8_t kMotorSoftware[4] = {1, 4, 2, 0};
constexpr char kMotorSerial[] = "SIMMC24000123456789ABCDE";  // 24 characters
constexpr char kMotorModel[] = "SIM-DRIVE-M1";
constexpr char kMotorBranch[] = "sim-bikes";
constexpr uint8_t kDisplaySoftware[4] = {2, 1, 0, 7};
constexpr char kDisplayModel[] = "SIM-HMI-D2";
constexpr char kDisplayBranch[] = "sim-bikes";
constexpr uint8_t kGdSoftware[4] = {3, 0, 1, 2};
// The size includes the terminator, hence the minus one; send_text() does not transmit the
// terminator, so 24 characters go out.
static_assert(sizeof kMotorSerial - 1 == 24);

// Pack electrics: 10S Li-ion, 13.4 Ah.
constexpr double kPackAh = 13.4;
constexpr double kPackEmptyMv = 30000;
constexpr double kPackMvPerPercent = 120;  // 30.0 V empty .. 42.0 V full
constexpr double kPackOhms = 0.1;
constexpr double kStandbyW = 5;    // display, controller and lights while switched on
// Negative current flows into the pack: in physics() it raises the charge, and in pack_mv() the
// terminal voltage.
constexpr double kChargeA = -2.0;  // a charging pack
constexpr double kWhPerKmBase = 8;
constexpr double kWhPerKmPerLevel = 2;
constexpr int kMaxAssist = 5;
constexpr int kRxTable = 128;

// soc is a percentage kept within 0 to 100. current_a is positive while discharging and is
// recomputed by physics(). present decides whether the pack can supply power; talking affects just
// its answers.
struct Pack {
  bool present;
  bool talking;
  double soc;
  double current_a;
  uint8_t charging;
  uint16_t error;
  double ambient_dc;
};

enum class Delayed : uint8_t { kNone, kLockApply };
// A slot whose kind is kNone is free, and its other fields then mean nothing.
struct DelayedAction {
  Delayed kind;
  Clock::time_point due;
  uint8_t requester;
  uint8_t value;
};

struct RxCount {
  uint8_t target;
  uint8_t source;
  uint16_t id;
  uint32_t count;
};

struct State {
  Emit emit = nullptr;
  void* emit_ctx = nullptr;

  // the bike
  bool powered = true;
  uint8_t on_state = kPowerStateOnDefault;
  // Meaningful together with powered: a booting bike is switched on but does not move, and its
  // motor and display give no answers yet.
  bool booting = false;
  Clock::time_point boot_done;
  bool riding = false;
  double target_kmh = 0;
  uint8_t assist = 2;
  bool locked = false;
  bool light = false;
  bool display_slave = false;  // the display leaves the bus to a motor controller update
  double odo_m = 0;
  uint16_t motor_error = 0;
  Pack pack[kPackCount];

  // the key line
  bool key_held = false;
  // Whether the bike was on when the key went down. It keeps the press that switches the bike on
  // from switching it off again when held.
  bool press_began_on = false;
  bool long_press_done = false;
  Clock::time_point key_since;

  // time
  Clock::time_point last_tick;
  Clock::time_point next_status;

  // scenarios on the line
  bool bus_silent = false;
  int noise = 0;
  bool stall_pending = false;
  milliseconds stall_for = kDefaultStall;
  // Frames are dropped while now is before this time; the default lies in the past for a clock
  // that has started.
  Clock::time_point stalled_until;
  // Must not be 0: xorshift maps 0 to 0 and would yield the same byte for ever.
  uint32_t rng = 1;

  DelayedAction delayed[kMaxDelayed];

  // what the unit sent
  uint8_t in_buf[kInputFrameMax];
  FrameAssembler in;
  Clock::time_point last_in;
  RxCount rx[kRxTable];
  int rx_used = 0;
  uint32_t rx_total = 0;
  uint32_t rx_invalid = 0;
  uint32_t tx_frames = 0;
  uint16_t bms_standby = 0;
  uint32_t mainpower_out = 0;
};

State g;

// --- derived values -----------------------------------------------------------------------------
int packs_supplying() {
  int n = 0;
  for (const Pack& p : g.pack) n += (p.present && p.soc > 0) ? 1 : 0;
  return n;
}

double pack_mv(const Pack& p) {
  // A full pack giving 2 A shows 30000 + 12000 - 200 = 41800 mV; charging at -2 A adds 200
  // instead. The clamp keeps the value within the 16 bits it is sent in.
  double mv = kPackEmptyMv + kPackMvPerPercent * p.soc - p.current_a * kPackOhms * 1000.0;
  return std::clamp(mv, 0.0, 65535.0);
}

bool moving() { return g.powered && !g.booting && g.riding && !g.locked; }
double speed_kmh() { return moving() ? g.target_kmh : 0.0; }

double human_w() { return moving() ? 60.0 + 4.0 * speed_kmh() : 0.0; }
// At 20 km/h and assist 2 the rider gives 60 + 80 = 140 W and the motor 140 * 0.5 * 2 = 140 W.
// Assist 0 gives no motor power, and 500 W is the ceiling.
double motor_w() { return moving() ? std::min(500.0, human_w() * 0.5 * g.assist) : 0.0; }
uint8_t cadence() { return moving() ? static_cast<uint8_t>(std::min(255.0, speed_kmh() * 3.0)) : 0; }
// Limited to 10 bits because the display status shifts it left by 6 into a 16-bit word; a larger
// value would lose its top bits.
uint16_t speed_dkmh() { return static_cast<uint16_t>(std::min(1023.0, speed_kmh() * 10.0)); }

uint32_t range_cm() {
  double wh = 0;
  for (const Pack& p : g.pack) {
    // 36 V stands for the pack's mean voltage: a full pack holds 13.4 * 36 = 482.4 Wh. At assist 2
    // that is divided by 12 Wh per km, giving 40.2 km or 4020000 cm.
    if (p.present) wh += p.soc / 100.0 * kPackAh * 36.0;
  }
  double km = wh / (kWhPerKmBase + kWhPerKmPerLevel * g.assist);
  return static_cast<uint32_t>(km * 100000.0 + 0.5);
}

// Reports off while the display boots, although the bike already draws power.
uint8_t power_state() { return g.powered && !g.booting ? g.on_state : kPowerStateOff; }

// --- output -------------------------------------------------------------------------------------
uint8_t noise_byte() {
  // xorshift32; a start byte would open a frame on the unit's side, so noise never carries one
  for (;;) {
    g.rng ^= g.rng << 13;
    g.rng ^= g.rng >> 17;
    g.rng ^= g.rng << 5;
    uint8_t b = static_cast<uint8_t>(g.rng);
    if (b != kFrameStart) return b;
  }
}

void out_bytes(const uint8_t* p, size_t n) {
  if (g.emit != nullptr && n > 0) g.emit(p, n, g.emit_ctx);
}

void send(Clock::time_point now, uint8_t source, uint8_t target, uint16_t id, const uint8_t* payload, int n) {
  // Frames held back by a silent bus or a running stall are lost, not queued, and do not count as
  // sent.
  if (g.bus_silent || now < g.stalled_until) return;
  uint8_t f[kMaxBuiltFrame];
  int len = frame_build(f, sizeof f, target, source, id, payload, n);
  if (len == 0) return;
  if (g.noise > 0) {
    // The noise command limits g.noise to kMaxNoiseBytes, which is what keeps this loop inside the
    // buffer.
    uint8_t junk[kMaxNoiseBytes];
    for (int i = 0; i < g.noise; ++i) junk[i] = noise_byte();
    out_bytes(junk, static_cast<size_t>(g.noise));
  }
  // A frame cut short by a stall counts too, since it is added before the stall is handled.
  ++g.tx_frames;
  if (g.stall_pending) {
    // the sender hangs after half a frame and stays quiet past the unit's byte time-out
    g.stall_pending = false;
    g.stalled_until = now + g.stall_for;
    out_bytes(f, static_cast<size_t>(len / 2));
    return;
  }
  out_bytes(f, static_cast<size_t>(len));
}

void send_u8(Clock::time_point now, uint8_t src, uint8_t to, uint16_t id, uint8_t v) {
  send(now, src, to, id, &v, 1);
}
void send_u16(Clock::time_point now, uint8_t src, uint8_t to, uint16_t id, uint16_t v) {
  uint8_t b[2];
  put_le16(b, v);
  send(now, src, to, id, b, 2);
}
void send_u32(Clock::time_point now, uint8_t src, uint8_t to, uint16_t id, uint32_t v) {
  uint8_t b[4];
  put_le32(b, v);
  send(now, src, to, id, b, 4);
}
void send_text(Clock::time_point now, uint8_t src, uint8_t to, uint16_t id, const char* s) {
  send(now, src, to, id, reinterpret_cast<const uint8_t*>(s), static_cast<int>(std::strlen(s)));
}

// Display status: byte 0 assist level, byte 1 bit 0 light and bit 1 lock, bytes 2-3 the speed in
// bits 6..15 of a little-endian word, byte 4 the first pack's state of charge, byte 5 cadence.
void send_display_status(Clock::time_point now, uint8_t source, uint8_t target) {
  // 20 km/h is 200 tenths; shifted left by 6 that is 12800 or 0x3200, sent as 00 32.
  uint16_t word = static_cast<uint16_t>(speed_dkmh() << 6);
  uint8_t p[8] = {g.assist,
                  static_cast<uint8_t>((g.light ? 1 : 0) | (g.locked ? 2 : 0)),
                  static_cast<uint8_t>(word & 0xFF),
                  static_cast<uint8_t>(word >> 8),
                  static_cast<uint8_t>(g.pack[0].soc),
                  cadence(),
                  0,
                  0};
  send(now, source, target, MSG_DISPLAY_STATUS, p, sizeof p);
}

void broadcast_system_status(Clock::time_point now, uint8_t state) {
  uint8_t p[4] = {state, 0, 0, 0};
  send(now, ADDR_DISPLAY, ADDR_BROADCAST, MSG_SYSTEM_STATUS, p, sizeof p);
}

void send_lock_state(Clock::time_point now, uint8_t to) {
  uint8_t p[2] = {static_cast<uint8_t>(g.locked ? 1 : 0), 0};
  send(now, ADDR_MOTOR, to, MSG_MOTOR_LOCK, p, 2);
}

// --- power --------------------------------------------------------------------------------------
void power_on(Clock::time_point now) {
  // Does nothing when the bike is already on or no pack can supply it, so callers have to check
  // g.powered for the outcome. Boot ends in gd32_tick(), not here.
  if (g.powered || packs_supplying() == 0) return;
  g.powered = true;
  g.booting = true;
  g.boot_done = now + kDisplayBoot;
}

void power_off(Clock::time_point now) {
  if (!g.powered) return;
  // the display says goodbye before the bus goes quiet
  if (!g.booting) broadcast_system_status(now, kPowerStateOff);
  g.powered = false;
  g.booting = false;
  // Riding is cleared so the bike stands still when it is switched on again, until a new ride
  // command.
  g.riding = false;
}

// Takes the first free slot and returns false when none is left; the caller then has to answer
// without the delay.
bool schedule(Delayed kind, Clock::time_point due, uint8_t requester, uint8_t value) {
  for (DelayedAction& d : g.delayed) {
    if (d.kind == Delayed::kNone) {
      d = DelayedAction{kind, due, requester, value};
      return true;
    }
  }
  return false;
}

// --- what the unit sent -------------------------------------------------------------------------
void count_rx(uint8_t target, uint8_t source, uint16_t id) {
  ++g.rx_total;
  for (int i = 0; i < g.rx_used; ++i) {
    if (g.rx[i].target == target && g.rx[i].source == source && g.rx[i].id == id) {
      ++g.rx[i].count;
      return;
    }
  }
  // With the table full, a new combination of target, source and id is counted in the total alone.
  if (g.rx_used < kRxTable) g.rx[g.rx_used++] = RxCount{target, source, id, 1};
}

// A device's bootloader takes the boot version query and the boot messages; while it runs, the
// device's own functions are silent. True when the frame is handled.
bool bootloader(BootDevice d, uint8_t self, const uint8_t* f, int len, Clock::time_point now) {
  BootAnswer a{};
  bool answered = false;
  bool taken = boot_frame(d, f, len, &a, &answered);
  if (answered) send(now, self, f[kOffSource], a.id, a.payload, a.len);
  // A true result tells the caller to stop, even for a frame the bootloader did not take, because
  // the application is not running then.
  return taken || boot_running(d);
}

void set_display_slave(bool slave, Clock::time_point now) {
  // a key held through the slave phase counts as pressed from the display's return on
  if (g.display_slave && !slave && g.key_held) g.key_since = now;
  g.display_slave = slave;
}

// The display drives the bus (its broadcasts, the power key) while it runs its application as
// master and the board bridges the bus.
bool display_drives() {
  return !g.display_slave && !boot_running(BootDevice::kDisplay) && !boot_running(BootDevice::kGd32);
}

void to_motor(const uint8_t* f, int len, Clock::time_point now) {
  uint16_t id = frame_msg_id(f);
  uint16_t n = frame_payload_len(f);
  const uint8_t* p = frame_payload(f);
  uint8_t to = f[kOffSource];
  if (!g.powered || g.booting) return;
  // Comes after the power check: with the bike off or booting, the motor's bootloader is out of
  // reach as well.
  if (bootloader(BootDevice::kMotor, ADDR_MOTOR, f, len, now)) return;
  switch (id) {
    case MSG_ODOMETER:
      send_u32(now, ADDR_MOTOR, to, id, static_cast<uint32_t>(g.odo_m));
      break;
    case MSG_ERROR:
      send_u16(now, ADDR_MOTOR, to, id, g.motor_error);
      break;
    case MSG_SUPPORT_LEVEL:
      send_u8(now, ADDR_MOTOR, to, id, g.assist);
      break;
    case MSG_MOTOR_POWER_OUT:
      send_u16(now, ADDR_MOTOR, to, id, static_cast<uint16_t>(motor_w()));
      break;
    case MSG_HUMAN_POWER:
      send_u16(now, ADDR_MOTOR, to, id, static_cast<uint16_t>(human_w()));
      break;
    case MSG_ODOMETER_RANGE:
      send_u32(now, ADDR_MOTOR, to, id, range_cm());
      break;
    case MSG_DISPLAY_STATUS:
      send_display_status(now, ADDR_MOTOR, to);
      break;
    case MSG_SOFTWARE_VERSION:
      send(now, ADDR_MOTOR, to, id, kMotorSoftware, 4);
      break;
    case MSG_SERIAL_NUMBER:
      send_text(now, ADDR_MOTOR, to, id, kMotorSerial);
      break;
    case MSG_MODEL:
      send_text(now, ADDR_MOTOR, to, id, kMotorModel);
      break;
    case MSG_BRANCH:
      send_text(now, ADDR_MOTOR, to, id, kMotorBranch);
      break;
    case MSG_MOTOR_LOCK:
      // a command moves the bolt, then the controller reports where it ended up
      if (n == 0) {
        // An empty payload is a query, answered at once. A command gets its answer from
        // run_delayed() after kLockActuation, or the unchanged state straight away when no slot is
        // free.
        send_lock_state(now, to);
      } else if (!schedule(Delayed::kLockApply, now + kLockActuation, to, p[0])) {
        send_lock_state(now, to);
      }
      break;
    case MSG_LIGHT:
      // Bit 0 sets the light and an empty payload leaves it alone; both get the resulting state as
      // answer.
      if (n > 0) g.light = (p[0] & 1) != 0;
      send_u16(now, ADDR_MOTOR, to, id, g.light ? 1 : 0);
      break;
    default:
      break;
  }
}

void to_display(const uint8_t* f, int len, Clock::time_point now) {
  uint16_t id = frame_msg_id(f);
  uint16_t n = frame_payload_len(f);
  const uint8_t* p = frame_payload(f);
  uint8_t to = f[kOffSource];
  if (!g.powered) return;
  // A booting display passes nothing to its bootloader; apart from the status query below, frames
  // reaching it during boot are ignored.
  if (!g.booting && bootloader(BootDevice::kDisplay, ADDR_DISPLAY, f, len, now)) return;
  if (id == MSG_SYSTEM_STATUS && n == 0) {
    // a power-state query is answered with a broadcast (a booting display sends one when ready)
    if (!g.booting) broadcast_system_status(now, power_state());
    return;
  }
  if (g.booting) return;
  switch (id) {
    case MSG_SLAVE_MASTER_MODE:
      // 01 00: slave (quiet while a motor controller is updated), 00 00: master again
      if (n >= 1) set_display_slave(p[0] != 0, now);
      send_u16(now, ADDR_DISPLAY, to, id, g.display_slave ? 1 : 0);
      break;
    case MSG_SOFTWARE_VERSION:
      send(now, ADDR_DISPLAY, to, id, kDisplaySoftware, 4);
      break;
    case MSG_MODEL:
      send_text(now, ADDR_DISPLAY, to, id, kDisplayModel);
      break;
    case MSG_BRANCH:
      send_text(now, ADDR_DISPLAY, to, id, kDisplayBranch);
      break;
    case MSG_LIGHT:
      if (n > 0) g.light = (p[0] & 1) != 0;
      send_u16(now, ADDR_DISPLAY, to, id, g.light ? 1 : 0);
      break;
    case MSG_DISPLAY_STATUS:
      send_display_status(now, ADDR_DISPLAY, to);
      break;
    default:
      break;
  }
}

void to_pack(int i, const uint8_t* f, Clock::time_point now) {
  Pack& pk = g.pack[i];
  uint8_t self = kPackAddress[i];
  uint16_t id = frame_msg_id(f);
  uint16_t n = frame_payload_len(f);
  const uint8_t* p = frame_payload(f);
  uint8_t to = f[kOffSource];
  // Unlike motor and display, packs are not tied to g.powered: they answer with the bike switched
  // off.
  if (!pk.present) return;
  // one-way commands are taken even by a pack that does not talk
  if (id == MSG_BMS_STANDBY_TIME && n >= 2) {
    g.bms_standby = get_le16(p);
    return;
  }
  if (id == MSG_SYSTEM_STATUS && n > 0) {
    ++g.mainpower_out;
    return;
  }
  if (!pk.talking) return;
  switch (id) {
    case MSG_BATTERY_TEMPERATURE:
      // The load warms the pack by 5 units per ampere over its ambient value, so 2 A on 250 reads
      // 260. A result below 0 is raised to 0 before the unsigned cast.
      send_u16(now, self, to, id, static_cast<uint16_t>(std::max(0.0, pk.ambient_dc + pk.current_a * 5.0)));
      break;
    case MSG_BATTERY_PACK_VOLTAGE:
      send_u16(now, self, to, id, static_cast<uint16_t>(pack_mv(pk)));
      break;
    case MSG_BATTERY_REAL_CURRENT:
      // Hundredths of an ampere as a signed 16-bit number: -2 A is -200 and goes out as 0xFF38.
      // Casting through int16_t first keeps the sign.
      send_u16(now, self, to, id, static_cast<uint16_t>(static_cast<int16_t>(pk.current_a * 100.0)));
      break;
    case MSG_BATTERY_SOC:
      // Rounded to the nearest percent, while the display status cuts the fraction off: at 79.6
      // this sends 80 and the display 79.
      send_u8(now, self, to, id, static_cast<uint8_t>(pk.soc + 0.5));
      break;
    case MSG_REMAINING_CAPACITY:
      send_u16(now, self, to, id, static_cast<uint16_t>(pk.soc / 100.0 * kPackAh * 1000.0));
      break;
    case MSG_MAIN_BATTERY_CHARGING:
      send_u8(now, self, to, id, pk.charging);
      break;
    case MSG_ERROR:
      send_u16(now, self, to, id, pk.error);
      break;
    default:
      break;
  }
}

void to_board(const uint8_t* f, int len, Clock::time_point now) {
  uint16_t id = frame_msg_id(f);
  uint8_t to = f[kOffSource];
  // The board does not look at g.powered, so its versions and bootloader can be reached with the
  // bike off.
  if (bootloader(BootDevice::kGd32, ADDR_GD32, f, len, now)) return;
  switch (id) {
    case MSG_GD32_APP_VERSION:
      send(now, ADDR_GD32, to, id, kGdSoftware, 4);
      break;
    case MSG_GD32_BOOT_VERSION: {
      // the same four bytes as its bootloader's answer to 0x0003
      uint8_t q[kFrameOverhead];
      // Builds the query the unit would have sent and hands it to the boot model directly, so both
      // ways of asking draw on one source; the answer leaves under the id asked for.
      int qn = frame_build(q, sizeof q, ADDR_GD32, to, MSG_BOOT_VERSION, nullptr, 0);
      BootAnswer a{};
      bool answered = false;
      boot_frame(BootDevice::kGd32, q, qn, &a, &answered);
      send(now, ADDR_GD32, to, id, a.payload, a.len);
      break;
    }
    case MSG_PCBA_CAN_TEST:
      send_u16(now, ADDR_GD32, to, id, 1);
      break;  // bus healthy
    default:
      break;
  }
}

void on_frame(const uint8_t* f, int len, Clock::time_point now) {
  uint8_t target = f[kOffTarget];
  // Counting comes before routing, so frames that no device answers show up in the statistics too.
  count_rx(target, f[kOffSource], frame_msg_id(f));
  // The order of these tests matters: the board and the CAN test have to be served before the
  // bootloader check, or the board could not be reached during its own update.
  if (target == ADDR_GD32) {
    to_board(f, len, now);
  } else if (target == ADDR_UNIT && frame_msg_id(f) == MSG_PCBA_CAN_TEST) {
    // the factory tool's CAN test, passed on by the unit: the board hands the frame back over
    // the bus with its result (01 00: the bus answered), addresses as the tool sent them
    const uint8_t ok[2] = {0x01, 0x00};
    send(now, f[kOffSource], ADDR_UNIT, MSG_PCBA_CAN_TEST, ok, 2);
  } else if (boot_running(BootDevice::kGd32)) {
    return;  // the board's bootloader does not bridge the bus
  } else if (target == ADDR_MOTOR) {
    to_motor(f, len, now);
  } else if (target == ADDR_DISPLAY) {
    to_display(f, len, now);
  } else {
    for (int i = 0; i < kPackCount; ++i) {
      if (target == kPackAddress[i]) to_pack(i, f, now);
    }
  }
}

// --- time ---------------------------------------------------------------------------------------
void run_delayed(Clock::time_point now) {
  for (DelayedAction& d : g.delayed) {
    if (d.kind == Delayed::kNone || now < d.due) continue;
    // The slot is copied and freed before the action runs, so it can be used again at once and the
    // action cannot run twice.
    DelayedAction a = d;
    d.kind = Delayed::kNone;
    if (a.kind == Delayed::kLockApply) {
      // A lock command whose time comes while the bike is off is dropped: the bolt does not move
      // and no report is sent.
      if (g.powered) {
        g.locked = (a.value & 1) != 0;
        send_lock_state(now, a.requester);
      }
    }
  }
}

// Moves distance and charge on by dt seconds, then works out whether the bike still has power.
// Calling it with 0 leaves distance and charge alone but refreshes currents and the power check.
void physics(double dt) {
  // Dividing km/h by 3.6 gives metres per second: 20 km/h for 9 s adds 50 m.
  g.odo_m += speed_kmh() / 3.6 * dt;
  double load_w = g.powered ? kStandbyW + motor_w() : 0.0;
  int n = packs_supplying();
  for (Pack& p : g.pack) {
    if (!p.present) {
      p.current_a = 0;
      continue;
    }
    if (p.charging != 0) {
      p.current_a = p.soc < 100 ? kChargeA : 0.0;
    } else if (n > 0 && p.soc > 0) {
      // The load is shared equally among the supplying packs. Voltage still contains the current
      // of the previous step, which avoids solving for both at once; the tiny addend prevents a
      // division by zero at 0 mV.
      p.current_a = load_w / n / (pack_mv(p) / 1000.0 + 1e-9);
    } else {
      p.current_a = 0;
    }
    // Charging at 2 A for an hour adds 2 / 13.4, about 14.9 percent. The clamp stops charge at
    // empty and full however long the step is.
    p.soc = std::clamp(p.soc - p.current_a * dt / 3600.0 / kPackAh * 100.0, 0.0, 100.0);
  }
  // This skips power_off(), so the bus gets no goodbye broadcast when the supply fails.
  if (g.powered && packs_supplying() == 0) g.powered = false;  // flat or removed: the bike dies
}

// --- control replies ----------------------------------------------------------------------------
bool parse_int(const char* s, long lo, long hi, long* v) {
  if (s == nullptr || *s == '\0') return false;
  char* end = nullptr;
  // Base 0 accepts 0x1F as hexadecimal and reads a leading 0 as octal, so 010 is 8. On failure *v
  // keeps its old value, which lets callers preset a default.
  long x = std::strtol(s, &end, 0);
  if (*end != '\0' || x < lo || x > hi) return false;
  *v = x;
  return true;
}

// A value of a control command: true with *v set, or false with a reply naming the value, what
// it sets and the range it must lie in ("pack 1 soc: '150' is not a number from 0 to 100").
bool value_in(Text* t, const char* what, const char* s, long lo, long hi, long* v) {
  if (parse_int(s, lo, hi, v)) return true;
  text_add(t, "%s: '%s' is not a number from %ld to %ld", what, s != nullptr ? s : "", lo, hi);
  return false;
}

int describe(Text* t) {
  // Reading through the view keeps this text in line with what gd32_view() gives to code.
  BikeView v = gd32_view();
  text_add(t, "powered %d\npower_state %u\nriding %d\nlocked %d\nlight %d\n", v.powered ? 1 : 0,
           v.power_state, v.riding ? 1 : 0, v.locked ? 1 : 0, v.light ? 1 : 0);
  text_add(t, "odometer_m %u\nspeed_dkmh %u\ncadence %u\nassist %u\nmotor_w %d\nhuman_w %d\nmotor_error %u\n",
           v.odometer_m, v.speed_dkmh, v.cadence, v.assist, v.motor_w, v.human_w, v.motor_error);
  for (int i = 0; i < kPackCount; ++i) {
    const PackView& p = v.pack[i];
    text_add(t,
             "pack%d present %d talking %d soc %.2f mv %u current_10ma %d temp_dc %u mah %u charging %u "
             "error %u\n",
             i + 1, p.present ? 1 : 0, p.talking ? 1 : 0, p.soc, p.voltage_mv, p.current_10ma,
             p.temperature_dc, p.capacity_mah, p.charging, p.error);
  }
  text_add(t, "bus %s\nnoise %d\nbms_standby %u\nmainpower_out %u\ndisplay_slave %d\n",
           g.bus_silent ? "silent" : "talking", g.noise, g.bms_standby, g.mainpower_out,
           g.display_slave ? 1 : 0);
  return 0;
}

int list_rx(Text* t) {
  text_add(t, "total %u\ninvalid %u\n", g.rx_total, g.rx_invalid);
  for (int i = 0; i < g.rx_used; ++i) {
    text_add(t, "%02X %02X %04X %u\n", g.rx[i].target, g.rx[i].source, g.rx[i].id, g.rx[i].count);
  }
  return 0;
}

int pack_command(int argc, char** argv, Text* t) {
  long n = 0;
  long v = 0;
  if (argc < 2) return text_err(t, "usage: pack 1..3 WHAT [VALUE]");
  if (!value_in(t, "pack", argv[1], 1, kPackCount, &n)) return -1;
  if (argc < 3) return text_err(t, "usage: pack 1..3 WHAT [VALUE]");
  // Packs are numbered from 1 in commands and from 0 in the array; the range check above keeps the
  // index valid.
  Pack& p = g.pack[n - 1];
  const char* what = argv[2];
  // A missing value stays null, which value_in() refuses and reports as an empty string.
  const char* val = argc > 3 ? argv[3] : nullptr;
  char name[24];
  // Used in error replies alone; an overlong word is cut to fit the 24 bytes.
  std::snprintf(name, sizeof name, "pack %ld %s", n, what);
  if (std::strcmp(what, "remove") == 0) {
    p.present = false;
  } else if (std::strcmp(what, "insert") == 0) {
    p.present = true;
  } else if (std::strcmp(what, "silent") == 0) {
    p.talking = false;
  } else if (std::strcmp(what, "talk") == 0) {
    p.talking = true;
  } else if (std::strcmp(what, "soc") == 0) {
    if (!value_in(t, name, val, 0, 100, &v)) return -1;
    p.soc = static_cast<double>(v);
  } else if (std::strcmp(what, "charging") == 0) {
    if (!value_in(t, name, val, 0, 1, &v)) return -1;
    p.charging = static_cast<uint8_t>(v);
  } else if (std::strcmp(what, "error") == 0) {
    if (!value_in(t, name, val, 0, 0xFFFF, &v)) return -1;
    p.error = static_cast<uint16_t>(v);
  } else if (std::strcmp(what, "temp") == 0) {
    if (!value_in(t, name, val, 0, 1000, &v)) return -1;
    p.ambient_dc = static_cast<double>(v);
  } else {
    return text_err(t, "usage: pack N remove|insert|silent|talk|soc P|charging 0/1|error E|temp DC");
  }
  // Makes the change count at once: taking out the last charged pack, or setting it to 0 percent,
  // switches the bike off before the reply.
  physics(0);
  return text_add(t, "ok\n");
}

// Moves the continuous values on to now.
void advance(Clock::time_point now) {
  double dt = duration<double>(now - g.last_tick).count();
  // A time equal to or before the last step changes nothing and leaves last_tick alone, so no
  // interval is counted twice.
  if (dt <= 0) return;
  g.last_tick = now;
  physics(dt);
}

}  // namespace

void gd32_reset(Clock::time_point now) {
  // This also clears the output function, so gd32_set_output() belongs after it. The bike starts
  // switched on, unlocked and parked.
  g = State{};
  for (Pack& p : g.pack) p = Pack{true, true, 100.0, 0.0, 0, 0, 250.0};
  g.last_tick = now;
  g.next_status = now;
  g.last_in = now;
  // A fixed seed makes the noise the same on each run.
  g.rng = 0x2545F491U;
  boot_reset();
  // Has to follow the assignment to g, which would otherwise wipe the assembler's link to its
  // buffer.
  assembler_init(&g.in, g.in_buf, kInputFrameMax, LengthRule::kWord);
}

void gd32_set_output(Emit emit, void* ctx) {
  g.emit = emit;
  g.emit_ctx = ctx;
}

void gd32_input(const uint8_t* data, size_t len, Clock::time_point now) {
  advance(now);  // answers carry the values of now
  // A partial frame is abandoned when the gap since the previous input is too long. Bytes of one
  // call share a time, so the test is needed once, before the loop.
  if (g.in.pos > 0 && now - g.last_in > kInputByteTimeout) assembler_reset(&g.in);
  g.last_in = now;
  for (size_t i = 0; i < len; ++i) {
    FeedResult r = assembler_feed(&g.in, data[i]);
    if (r == FeedResult::kFrame) {
      // The handlers read the frame in place from the assembler's buffer, so each frame is dealt
      // with before the next byte is fed.
      on_frame(g.in_buf, assembler_length(&g.in), now);
    } else if (r == FeedResult::kInvalid || r == FeedResult::kOversize) {
      ++g.rx_invalid;
    }
  }
}

// Gives the earliest time at which gd32_tick() has something to do. Its conditions must match
// those there: an event listed here but not handled would stay due, and one left out would run
// late.
Clock::time_point gd32_due() {
  Clock::time_point t = Clock::time_point::max();
  if (g.booting) t = std::min(t, g.boot_done);
  // The long press is left out while the display does not drive the bus, since the tick would not
  // act on it.
  if (g.key_held && g.press_began_on && !g.long_press_done && display_drives()) {
    t = std::min(t, g.key_since + kLongPress);
  }
  for (const DelayedAction& d : g.delayed) {
    if (d.kind != Delayed::kNone) t = std::min(t, d.due);
  }
  if (g.powered && !g.booting && display_drives()) t = std::min(t, g.next_status);
  return t;
}

void gd32_tick(Clock::time_point now) {
  // Energy is settled first, so a pack that ran flat switches the bike off before the events below
  // are looked at.
  advance(now);
  if (g.booting && now >= g.boot_done) {
    g.booting = false;
    broadcast_system_status(now, power_state());
    // The boot broadcast has just reported the state, so the periodic one starts a full period
    // later.
    g.next_status = now + kDisplayStatusPeriod;
  }
  if (g.key_held && g.press_began_on && !g.long_press_done && display_drives() &&
      now - g.key_since >= kLongPress) {
    // Set before the switch-off so that holding the key longer does not trigger it again.
    g.long_press_done = true;
    power_off(now);
  }
  run_delayed(now);
  if (g.powered && !g.booting && display_drives() && now >= g.next_status) {
    send_display_status(now, ADDR_DISPLAY, ADDR_BROADCAST);
    broadcast_system_status(now, power_state());
    // Adding to the planned time, not to now, keeps a late tick from shifting the rhythm. If the
    // next time has already passed, the missed broadcasts are skipped instead of sent in a burst.
    g.next_status += kDisplayStatusPeriod;
    if (g.next_status <= now) g.next_status = now + kDisplayStatusPeriod;  // after a long pause
  }
}

void gd32_key_line(bool held, Clock::time_point now) {
  // Acts on changes of the line alone, so reporting the same level repeatedly does not restart the
  // long-press time.
  if (held == g.key_held) return;
  g.key_held = held;
  if (!held) return;
  g.key_since = now;
  g.long_press_done = false;
  // Has to be read before power_on() below, which sets g.powered.
  g.press_began_on = g.powered;
  if (!g.powered) power_on(now);
}

int gd32_control(int argc, char** argv, char* out, size_t cap, size_t* len, Clock::time_point now) {
  advance(now);
  Text t{out, cap, 0};
  int rc = 0;
  const char* cmd = argc > 0 ? argv[0] : "";
  long v = 0;
  if (std::strcmp(cmd, "ride") == 0) {
    long kmh = 20;
    // Presets apply when arguments are missing: 20 km/h and the assist level in force. Both values
    // are checked before either is stored, so a bad level leaves the ride as it was.
    long level = g.assist;
    if ((argc > 1 && !value_in(&t, "ride speed (km/h)", argv[1], 0, 60, &kmh)) ||
        (argc > 2 && !value_in(&t, "ride assist level", argv[2], 0, kMaxAssist, &level))) {
      rc = -1;
    } else {
      g.riding = true;
      g.target_kmh = static_cast<double>(kmh);
      g.assist = static_cast<uint8_t>(level);
      rc = text_add(&t, "ok\n");
    }
  } else if (std::strcmp(cmd, "park") == 0) {
    g.riding = false;
    rc = text_add(&t, "ok\n");
  } else if (std::strcmp(cmd, "lock") == 0 || std::strcmp(cmd, "unlock") == 0) {
    // the rider uses the display; the controller reports the change to the unit at once
    g.locked = cmd[0] == 'l';
    if (g.powered && !g.booting) send_lock_state(now, ADDR_UNIT);
    rc = text_add(&t, "ok\n");
  } else if (std::strcmp(cmd, "light") == 0 && argc > 1 &&
             (std::strcmp(argv[1], "on") == 0 || std::strcmp(argv[1], "off") == 0)) {
    g.light = std::strcmp(argv[1], "on") == 0;
    rc = text_add(&t, "ok\n");
  } else if (std::strcmp(cmd, "power") == 0 && argc > 1 && std::strcmp(argv[1], "on") == 0) {
    power_on(now);
    // Judged by the resulting state, so the command also succeeds on a bike that was already on;
    // it may still be booting.
    rc = g.powered ? text_add(&t, "ok\n") : text_err(&t, "no pack can supply the bike");
  } else if (std::strcmp(cmd, "power") == 0 && argc > 1 && std::strcmp(argv[1], "off") == 0) {
    power_off(now);
    rc = text_add(&t, "ok\n");
  } else if (std::strcmp(cmd, "on-state") == 0 && argc > 1) {
    if (!value_in(&t, "on-state", argv[1], 1, 255, &v)) {
      rc = -1;
    } else {
      g.on_state = static_cast<uint8_t>(v);
      rc = text_add(&t, "ok\n");
    }
  } else if (std::strcmp(cmd, "error") == 0 && argc > 1) {
    if (!value_in(&t, "motor error", argv[1], 0, 0xFFFF, &v)) {
      rc = -1;
    } else {
      g.motor_error = static_cast<uint16_t>(v);
      rc = text_add(&t, "ok\n");
    }
  } else if (std::strcmp(cmd, "pack") == 0) {
    rc = pack_command(argc, argv, &t);
  } else if (std::strcmp(cmd, "bus") == 0 && argc > 1 &&
             (std::strcmp(argv[1], "silent") == 0 || std::strcmp(argv[1], "talk") == 0)) {
    g.bus_silent = std::strcmp(argv[1], "silent") == 0;
    rc = text_add(&t, "ok\n");
  } else if (std::strcmp(cmd, "noise") == 0 && argc > 1) {
    if (!value_in(&t, "noise bytes", argv[1], 0, kMaxNoiseBytes, &v)) {
      rc = -1;
    } else {
      g.noise = static_cast<int>(v);
      rc = text_add(&t, "ok\n");
    }
  } else if (std::strcmp(cmd, "stall") == 0) {
    if (argc > 1 && !value_in(&t, "stall (ms)", argv[1], 1, 60000, &v)) {
      rc = -1;
    } else {
      // Only arms the stall: the next frame that gets past the checks in send() is cut in half and
      // starts the quiet time.
      g.stall_pending = true;
      g.stall_for = argc > 1 ? milliseconds(v) : kDefaultStall;
      rc = text_add(&t, "ok\n");
    }
  } else if (std::strcmp(cmd, "flash") == 0 || std::strcmp(cmd, "fail") == 0) {
    rc = boot_control(BootDevice::kGd32, argc, argv, &t);
  } else if (std::strcmp(cmd, "state") == 0) {
    rc = describe(&t);
  } else if (std::strcmp(cmd, "rx") == 0) {
    rc = list_rx(&t);
    // The list is written before the counters are cleared, so "rx clear" returns the old numbers
    // and none are lost in between.
    if (argc > 1 && std::strcmp(argv[1], "clear") == 0) {
      g.rx_used = 0;
      g.rx_total = 0;
      g.rx_invalid = 0;
    }
  } else {
    rc = text_err(
        &t,
        "usage: ride [KMH [ASSIST]] | park | lock | unlock | light on|off | power on|off | on-state N |"
        " error E | pack N ... | bus silent|talk | noise N | stall [MS] | state | rx [clear] | flash |"
        " fail off|version|state|erase [N]|write [N]|crc|app [once]");
  }
  *len = t.len;
  return rc;
}

BikeView gd32_view() {
  // Derived values come from the same helpers and formulas as the bus answers. It does not advance
  // time, so the figures are those of the last tick, input or command.
  BikeView v{};
  v.powered = g.powered;
  v.power_state = power_state();
  v.riding = g.riding;
  v.locked = g.locked;
  v.light = g.light;
  v.odometer_m = static_cast<uint32_t>(g.odo_m);
  v.speed_dkmh = speed_dkmh();
  v.cadence = cadence();
  v.assist = g.assist;
  v.motor_w = static_cast<int16_t>(motor_w());
  v.human_w = static_cast<int16_t>(human_w());
  v.motor_error = g.motor_error;
  v.display_slave = g.display_slave;
  for (int i = 0; i < kPackCount; ++i) {
    const Pack& p = g.pack[i];
    v.pack[i] = PackView{p.present,
                         p.talking,
                         p.soc,
                         static_cast<uint16_t>(pack_mv(p)),
                         static_cast<int16_t>(p.current_a * 100.0),
                         static_cast<uint16_t>(std::max(0.0, p.ambient_dc + p.current_a * 5.0)),
                         static_cast<uint16_t>(p.soc / 100.0 * kPackAh * 1000.0),
                         p.charging,
                         p.error};
  }
  return v;
}

uint32_t gd32_rx_count(uint8_t target, uint8_t source, uint16_t id) {
  for (int i = 0; i < g.rx_used; ++i) {
    if (g.rx[i].target == target && g.rx[i].source == source && g.rx[i].id == id) return g.rx[i].count;
  }
  // Also the result for a combination that found the table full, so 0 does not prove that no such
  // frame came.
  return 0;
}
uint32_t gd32_rx_total() { return g.rx_total; }
uint32_t gd32_rx_invalid() { return g.rx_invalid; }
uint32_t gd32_tx_frames() { return g.tx_frames; }

}  // namespace simbike
