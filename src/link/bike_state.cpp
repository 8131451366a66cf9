#include "link/bike_state.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/le.h"
#include "base/modes.h"
#include "link/bus.h"
#include "link/frame.h"
#include "link/mcu.h"
#include "log/log.h"

namespace {

std::mutex g_lock;  // guards every record and counter below
mc_info_t mc_info;
battery_info_t battery_info;
uint8_t Bits_Field8 = 0;
iot_battery_t iot_battery{};
// Passes since the last 0xF107 frame; handle_sys_status sets it back to 0.
uint32_t sys_status_count = 0;
// Passes since the last state-of-charge frame of packs 1 to 3, at index 0 to 2.
uint32_t pack_count[3] = {0, 0, 0};

// The low-power manager's view of the backup battery; only the host process fills it.
struct {
  uint16_t voltage;
  uint8_t state;
} lpm_backup{0, 0};

constexpr int kIdentityAttempts = 3;

// In update mode the callers refuse their frame or, for ageing, skip the pass.
bool ota() { return get_ota_mode() == 1; }

// A numeric field of `width` bytes at the start of the payload.
bool has_payload(const uint8_t* f, int len, int width) {
  return well_formed(f, len) && frame_payload_len(f) >= width && frame_payload_len(f) > 0;
}
// Pack index 0..2 of a battery address, -1 for any other source.
int pack_of(uint8_t source) {
  switch (source) {
    case ADDR_BMS1:
      return 0;
    case ADDR_BMS2:
      return 1;
    case ADDR_BMS3:
      return 2;
    default:
      return -1;
  }
}

// The caller must hold g_lock, because this is a read-modify-write of a byte shared by several
// handlers. Clearing 0x02 in 0x03 leaves 0x01, so the other bits survive.
void set_bit(uint8_t bit, bool on) {
  Bits_Field8 = static_cast<uint8_t>(on ? (Bits_Field8 | bit) : (Bits_Field8 & ~bit));
}

// A single identity request from its template: up to three attempts of wait_s seconds.
int identity_request(int entry, int wait_s, uint8_t* dest, int width, const char* answered, bool with_len) {
  uint8_t req[kFrameOverhead];
  int n = frame_from_template(extra_read[entry], nullptr, 0, req, sizeof req);
  for (int attempt = 0; attempt < kIdentityAttempts; ++attempt) {
    uint8_t resp[kMcuSlotBytes];
    // The BLE version is asked for on the MCU port; the other entries go out as bike-bus requests.
    int got = entry == kExtraBleSoftware ? request_mcu_data(req, n, wait_s, resp)
                                         : request_lock_com(req, n, wait_s, resp);
    if (got >= kMinFrame) {
      int plen = frame_payload_len(resp);
      // The declared length may exceed what arrived, and resp beyond got is uninitialised. With 10
      // framing bytes, a 12-byte reply declaring 4 payload bytes yields 2. The next line then
      // limits the copy to the caller's field.
      if (plen > got - kFrameOverhead) plen = got - kFrameOverhead;
      if (plen > width) plen = width;
      // A short answer fills just the front of the field; the rest keeps what the caller preset,
      // 0xFF in the extra-data blocks.
      if (dest != nullptr && plen > 0) std::memcpy(dest, frame_payload(resp), static_cast<size_t>(plen));
      if (answered != nullptr) {
        if (with_len) {
          std::printf("model response :%d\r\n", frame_payload_len(resp));
        } else {
          std::printf("%s", answered);
        }
      }
      return 1;
    }
    std::printf("not response \r");
  }
  return 0;
}

}  // namespace

// --- getters --------------------------------------------------------------------------------

mc_info_t motor_info_get_protocol() {
  // The return value is built before the guard unlocks, so the copy is consistent across fields.
  std::lock_guard<std::mutex> lk(g_lock);
  return mc_info;
}

battery_info_t battery_info_get_protocol() {
  std::lock_guard<std::mutex> lk(g_lock);
  return battery_info;
}

uint8_t* get_Bits_Field8_t(uint8_t* out) {
  std::lock_guard<std::mutex> lk(g_lock);
  // A null out is tolerated and handed back as it came.
  if (out != nullptr) *out = Bits_Field8;
  return out;
}

int get_BikeOnStatus() {
  std::lock_guard<std::mutex> lk(g_lock);
  return (Bits_Field8 & kBikeOnBit) != 0 ? 1 : 0;
}

int get_system_status() { return get_BikeOnStatus(); }

int get_MotorLockStatus() {
  std::lock_guard<std::mutex> lk(g_lock);
  return (Bits_Field8 & kMotorLockBit) != 0 ? 1 : 0;
}

iot_battery_t get_iot_battery_info() {
  std::lock_guard<std::mutex> lk(g_lock);
  return iot_battery;
}

void clear_mc_info_t() {
  std::lock_guard<std::mutex> lk(g_lock);
  // With every byte 0xFF the unsigned fields read as their maximum and the signed powers as -1, so
  // readers must treat those values as no data.
  std::memset(&mc_info, 0xFF, sizeof mc_info);
}

void clear_battery_info_t() {
  std::lock_guard<std::mutex> lk(g_lock);
  // BatteryNumber also becomes 0xFF here and stays so until check_sys_status recounts the packs.
  // The pass counters are not touched.
  std::memset(&battery_info, 0xFF, sizeof battery_info);
}

void clear_Bits_Field8_t() {
  std::lock_guard<std::mutex> lk(g_lock);
  // Drops the lock and light bits as well as bike-on; each returns with the next frame that
  // reports it.
  Bits_Field8 = 0;
}

int iot_check_main_battery_mode() {
  std::lock_guard<std::mutex> lk(g_lock);
  // Both conditions are needed for 0: voltage 3700 with state 1 gives 0, while 3700 with state 0,
  // or the initial 0 and 0, gives 1.
  return lpm_backup.voltage != 0 && lpm_backup.state == 1 ? 0 : 1;
}

void set_lpm_backup_battery(uint16_t voltage, uint8_t state) {
  // Both values change under one lock, so iot_check_main_battery_mode cannot pair a new voltage
  // with an old state.
  std::lock_guard<std::mutex> lk(g_lock);
  lpm_backup.voltage = voltage;
  lpm_backup.state = state;
}

void set_iot_battery_voltage(uint16_t value) {
  std::lock_guard<std::mutex> lk(g_lock);
  iot_battery.iot_battery_pack_voltage = value;
}

void set_main_battery_status(uint8_t value) {
  std::lock_guard<std::mutex> lk(g_lock);
  iot_battery.MainBatteryStatus = value;
}

void bike_state_reset_for_test() {
  std::lock_guard<std::mutex> lk(g_lock);
  std::memset(&mc_info, 0xFF, sizeof mc_info);
  std::memset(&battery_info, 0xFF, sizeof battery_info);
  Bits_Field8 = 0;
  iot_battery = iot_battery_t{};
  // Zeroed counters give the drive and the packs their full ageing period again.
  sys_status_count = 0;
  pack_count[0] = pack_count[1] = pack_count[2] = 0;
}

// --- ageing -----------------------------------------------------------------------------------

void check_sys_status() {
  // The counters stand still during update mode, so that time does not age the records.
  if (ota()) return;
  std::lock_guard<std::mutex> lk(g_lock);
  // The count is raised before the test: with a limit of 4, passes 1 to 4 keep the data and the
  // fifth clears it. Past the limit the clearing repeats on each pass until 0xF107 arrives, wiping
  // drive values received in between.
  if (++sys_status_count > kSystemStatusPasses) {
    // Just the bike-on bit expires; the motor lock and light bits keep their last reported state.
    set_bit(kBikeOnBit, false);
    std::memset(&mc_info, 0xFF, sizeof mc_info);
  }
  // With a limit of 19 the twentieth silent pass expires a pack. For pack 1 the whole record goes
  // to 0xFF, values and enable flags of packs 2 and 3 included.
  if (++pack_count[0] > kPackPasses) std::memset(&battery_info, 0xFF, sizeof battery_info);
  // Packs 2 and 3 lose just their enable flag here. Their last values remain readable, so a reader
  // has to look at the flag first.
  if (++pack_count[1] > kPackPasses) battery_info.Battery2Enable = 0xFF;
  if (++pack_count[2] > kPackPasses) battery_info.Battery3Enable = 0xFF;
  // Must follow the expiries above, so that a pack dropped in this pass is not counted and the
  // 0xFF left by the memset is replaced. Flags 1, 0xFF, 1 give 2.
  battery_info.BatteryNumber =
      static_cast<uint8_t>((battery_info.Battery1Enable == 1) + (battery_info.Battery2Enable == 1) +
                           (battery_info.Battery3Enable == 1));
}

// --- drive ------------------------------------------------------------------------------------

// 02 06 01 0D 01 04 00 | 10 27 00 00 | crc 03: odometer 10000
int handle_odo(const uint8_t* f, int len) {
  if (!has_payload(f, len, 4)) return -1;
  std::lock_guard<std::mutex> lk(g_lock);
  mc_info.odo = get_le32(frame_payload(f));
  return 0;
}

// 0x0120: range in 1/10000 units, kept as the quotient's low 16 bits
int handle_odoRange(const uint8_t* f, int len) {
  if (!has_payload(f, len, 4)) return -1;
  std::lock_guard<std::mutex> lk(g_lock);
  mc_info.odorange = static_cast<uint16_t>(get_le32(frame_payload(f)) / 10000U);
  return 0;
}

int handle_motor_pwr_out(const uint8_t* f, int len) {
  if (!has_payload(f, len, 2)) return -1;
  std::lock_guard<std::mutex> lk(g_lock);
  mc_info.MotorPowerOut = static_cast<int16_t>(get_le16(frame_payload(f)));
  return 0;
}

int handle_human_pwr(const uint8_t* f, int len) {
  if (!has_payload(f, len, 2)) return -1;
  std::lock_guard<std::mutex> lk(g_lock);
  mc_info.HumanPower = static_cast<int16_t>(get_le16(frame_payload(f)));
  return 0;
}

int handle_supportLevel(const uint8_t* f, int len) {
  if (!has_payload(f, len, 1)) return -1;
  std::lock_guard<std::mutex> lk(g_lock);
  // The level is the first payload byte; further bytes are ignored.
  mc_info.CurrentSupportLevel = frame_payload(f)[0];
  return 0;
}

// 0x1002 from the motor (16-bit code) or from a pack (byte 0); other sources are ignored.
int handle_error(const uint8_t* f, int len) {
  if (!has_payload(f, len, 1)) return -1;
  const uint8_t* p = frame_payload(f);
  uint8_t src = f[kOffSource];
  std::lock_guard<std::mutex> lk(g_lock);
  if (src == ADDR_MOTOR) {
    if (frame_payload_len(f) < 2) return -1;
    mc_info.ErrorStatus = get_le16(p);
    return 0;
  }
  switch (pack_of(src)) {
    case 0:
      battery_info.BatteryError = p[0];
      break;
    case 1:
      battery_info.Battery2Error = p[0];
      break;
    case 2:
      battery_info.Battery3Error = p[0];
      break;
    default:
      break;
  }
  return 0;
}

// 02 06 03 06 F1 06 00 | s0 s1 C0 01 s4 3C | crc 03: speed (0xC0 >> 6) | (0x01 << 2) = 7,
// cadence 60. Frames to other targets are the display talking to others.
int handle_disp_status(const uint8_t* f, int len) {
  if (ota()) return -1;
  if (!well_formed(f, len) || f[kOffTarget] != ADDR_UNIT) return 0;
  if (frame_payload_len(f) < 6) return -1;
  const uint8_t* p = frame_payload(f);
  std::lock_guard<std::mutex> lk(g_lock);
  // Byte 2 supplies the two low bits and byte 3 the eight above them, a 10-bit value of at most
  // 1023.
  mc_info.BikeSpeed = static_cast<uint16_t>((p[2] >> 6) | (p[3] << 2));
  mc_info.Candence = p[5];
  return 0;
}

// 02 FF 03 07 F1 01 00 | 01 | crc 03: broadcast power state (non-zero: bike on)
int handle_sys_status(const uint8_t* f, int len) {
  if (!has_payload(f, len, 1)) return -1;
  uint8_t state = frame_payload(f)[0];
  {
    // This block ends before lock_request_complete, so the waiter is completed without g_lock held
    // and the new bit is already visible to it.
    std::lock_guard<std::mutex> lk(g_lock);
    sys_status_count = 0;
    set_bit(kBikeOnBit, state != 0);
  }
  // A broadcast with a state other than the commanded one still updates the bit but leaves the
  // request waiting.
  if (f[kOffTarget] == ADDR_BROADCAST && state == get_ctl_system_power()) lock_request_complete(f, len);
  return 0;
}

// 02 02 01 1A 01 01 00 | 01 | crc 03: the motor's answer to the remote lock command
int handle_cmd_motor_lock(const uint8_t* f, int len) {
  if (ota() || !has_payload(f, len, 1)) return -1;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    // Bit 0 alone decides: a payload of 0x03 sets the lock bit, 0x02 clears it.
    set_bit(kMotorLockBit, (frame_payload(f)[0] & 1U) != 0);
  }
  if (f[kOffTarget] == ADDR_REMOTE) lock_request_complete(f, len);
  return 0;
}

int handle_cmd_motor_light(const uint8_t* f, int len) {
  if (ota() || !has_payload(f, len, 1)) return -1;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    set_bit(kLightBit, (frame_payload(f)[0] & 1U) != 0);
  }
  // Here the source decides, not the target as for the lock command: the display's frame is what
  // completes the request.
  if (f[kOffSource] == ADDR_DISPLAY) lock_request_complete(f, len);
  return 0;
}

int handle_serialnumber(const uint8_t* f, int len) {
  if (ota() || !has_payload(f, len, 1)) return -1;
  int n = frame_payload_len(f);
  {
    std::lock_guard<std::mutex> lk(g_lock);
    // The copy is capped at the 24 bytes of MotorSn; a shorter serial leaves the bytes after it
    // unchanged.
    std::memcpy(mc_info.MotorSn, frame_payload(f), static_cast<size_t>(n < 24 ? n : 24));
  }
  if (f[kOffTarget] == ADDR_UNIT) lock_request_complete(f, len);
  return 0;
}

// 0x0002 to the unit: the answer to a pending version request (display, motor), otherwise the
// motor's own report.
int handle_softWareVersion(const uint8_t* f, int len) {
  if (ota()) return -1;
  if (!well_formed(f, len) || frame_payload_len(f) == 0) return 0;
  if (f[kOffTarget] != ADDR_UNIT) return 0;
  // This test comes before the source test, so while a request is pending the frame goes to the
  // waiter and the stored motor version is not updated.
  if (lock_request_pending() != 0) {
    lock_request_complete(f, len);
    return 0;
  }
  if (f[kOffSource] == ADDR_MOTOR) {
    int n = frame_payload_len(f);
    std::lock_guard<std::mutex> lk(g_lock);
    std::memcpy(mc_info.MotorSoftwareVersion, frame_payload(f), static_cast<size_t>(n < 4 ? n : 4));
  }
  return 0;
}

// --- battery packs ----------------------------------------------------------------------------

namespace {
// Shared path of the pack handlers: check the payload, map the source to a pack, then run store
// under g_lock. Because that mutex is not recursive, store must not call a getter or anything else
// that locks it. A frame from another source returns 0 without running store.
template <typename Store>
int pack_field(const uint8_t* f, int len, int width, Store store) {
  if (!has_payload(f, len, width)) return -1;
  int pack = pack_of(f[kOffSource]);
  if (pack < 0) return 0;
  std::lock_guard<std::mutex> lk(g_lock);
  store(pack, frame_payload(f));
  return 0;
}
}  // namespace

// 0xF504: 0.1 units, kept as whole units in 8 bits (0x00FF -> 25)
int handle_battery_temperature(const uint8_t* f, int len) {
  return pack_field(f, len, 2, [](int pack, const uint8_t* p) {
    uint8_t v = static_cast<uint8_t>(get_le16(p) / 10U);
    uint8_t* dst[3] = {&battery_info.BatteryTemperature, &battery_info.Battery2Temperature,
                       &battery_info.Battery3Temperature};
    *dst[pack] = v;
  });
}

int handle_battery_pack_voltage(const uint8_t* f, int len) {
  return pack_field(f, len, 2, [](int pack, const uint8_t* p) {
    uint16_t v = get_le16(p);
    if (pack == 0) battery_info.BatteryPackageVoltage = v;
    if (pack == 1) battery_info.Battery2PackageVoltage = v;
    if (pack == 2) battery_info.Battery3PackageVoltage = v;
  });
}

int handle_battery_real_current(const uint8_t* f, int len) {
  return pack_field(f, len, 2, [](int pack, const uint8_t* p) {
    int16_t v = static_cast<int16_t>(get_le16(p));
    if (pack == 0) battery_info.BatteryCurrent = v;
    if (pack == 1) battery_info.Battery2Current = v;
    if (pack == 2) battery_info.Battery3Current = v;
  });
}

int handle_left_capacity(const uint8_t* f, int len) {
  return pack_field(f, len, 2, [](int pack, const uint8_t* p) {
    uint16_t v = get_le16(p);
    if (pack == 0) battery_info.BatteryCapacity = v;
    if (pack == 1) battery_info.Battery2Capacity = v;
    if (pack == 2) battery_info.Battery3Capacity = v;
  });
}

int handle_main_battery_charging(const uint8_t* f, int len) {
  return pack_field(f, len, 1, [](int pack, const uint8_t* p) {
    uint8_t* dst[3] = {&battery_info.BatteryCharging, &battery_info.Battery2Charging,
                       &battery_info.Battery3Charging};
    *dst[pack] = p[0];
  });
}

// 02 06 15 07 F5 01 00 | 50 | crc 03: pack 2 at 80 %; the pack counts as present again
int handle_battery_soc(const uint8_t* f, int len) {
  // These carry the result out of the lambda so that the printing below happens after g_lock is
  // released. pack stays -1 when nothing was stored, which suppresses the output.
  int value = -1;
  int pack = -1;
  int r = pack_field(f, len, 1, [&](int pk, const uint8_t* p) {
    uint8_t* soc[3] = {&battery_info.BatterySoC, &battery_info.Battery2SoC, &battery_info.Battery3SoC};
    uint8_t* en[3] = {&battery_info.Battery1Enable, &battery_info.Battery2Enable,
                      &battery_info.Battery3Enable};
    *soc[pk] = p[0];
    *en[pk] = 1;
    // This frame alone marks a pack present and restarts its ageing; voltage, current or
    // temperature frames do neither.
    pack_count[pk] = 0;
    value = p[0];
    pack = pk;
  });
  if (pack == 0) std::printf("## battery_info.BatterySoC = %d \r\n", value);
  if (pack == 1) std::printf("## battery_info.Battery2SoC = %d \r\n", value);
  if (pack == 2) std::printf("## battery_info.Battery3SoC = %d \r\n", value);
  return r;
}

// --- identity requests ------------------------------------------------------------------------

int get_display_software_version(uint8_t* d) {
  return identity_request(kExtraDisplaySoftware, 1, d, 4, "version_recv  \r", false);
}
int get_display_model(uint8_t* d) { return identity_request(kExtraDisplayModel, 1, d, 20, nullptr, false); }
int get_display_branch(uint8_t* d) { return identity_request(kExtraDisplayBranch, 1, d, 30, nullptr, false); }
int get_motor_sn(uint8_t* d) { return identity_request(kExtraMotorSn, 1, d, 24, "sn response \r", false); }
int get_motor_software_version(uint8_t* d) {
  return identity_request(kExtraMotorSoftware, 1, d, 4, "version response \r", false);
}
int get_motor_boot_version(uint8_t* d) {
  return identity_request(kExtraMotorBoot, 1, d, 4, "version response \r", false);
}
// The non-null text argument merely switches the output on; with with_len set, the declared
// payload length is printed instead of it.
int get_motor_model(uint8_t* d) { return identity_request(kExtraMotorModel, 1, d, 20, "", true); }
int get_motor_branch(uint8_t* d) { return identity_request(kExtraMotorBranch, 1, d, 30, "", true); }
int get_gd_software_version(uint8_t* d) {
  return identity_request(kExtraGdSoftware, 2, d, 4, nullptr, false);
}
int get_ble_software_version(uint8_t* d) {
  return identity_request(kExtraBleSoftware, 2, d, 4, nullptr, false);
}

int get_extra_display_info_t(uint8_t* b) {
  // Layout of the 54 bytes: version at 0, model at 4, branch at 24. The three requests run one
  // after the other, so with nothing answering the call can block for nine one-second attempts.
  if (b == nullptr) return 0;
  get_display_software_version(b);
  dhex("--->>> soft_recv <<<---", b, 4);
  get_display_model(b + 4);
  dhex("--->>> model_recv <<<---", b + 4, 20);
  get_display_branch(b + 24);
  dhex("--->>> branch_recv <<<---", b + 24, 30);
  return 1;
}

int get_extra_motor_info_t(uint8_t* b) {
  if (b == nullptr) return 0;
  // The offsets match mc_info_t, whose identity part starts at byte 24. Bytes 0 to 23 belong to
  // the live drive values and are not written here; the branch ends at byte 105, filling the
  // block.
  get_motor_sn(b + 24);
  dhex("--->>> sn_recv <<<---", b + 24, 24);
  get_motor_software_version(b + 48);
  dhex("--->>> mc_soft_recv <<<---", b + 48, 4);
  get_motor_boot_version(b + 52);
  dhex("--->>> boot_recv <<<---", b + 52, 4);
  get_motor_model(b + 56);
  dhex("--->>> model_recv <<<---", b + 56, 20);
  get_motor_branch(b + 76);
  dhex("--->>> branch_recv <<<---", b + 76, 30);
  return 1;
}

int get_extra_gd_info_t(uint8_t* b) {
  if (b == nullptr) return 0;
  // Fills the first 4 of the block's 8 bytes.
  get_gd_software_version(b);
  dhex("--->>> gd_software_version <<<---", b, 4);
  return 1;
}

int get_extra_ble_info_t(uint8_t* b) {
  if (b == nullptr) return 0;
  // The version occupies bytes 5 to 8; the rest of the block is left to the caller.
  get_ble_software_version(b + 5);
  dhex("--->>> ble_software_version <<<---", b + 5, 4);
  return 1;
}

extern "C" void ping_ble_status() {
  // The answer is only logged. The 0xFF preset makes an unanswered request show up as four FF
  // bytes instead of stack contents.
  uint8_t scratch[kExtraBleBlock];
  std::memset(scratch, 0xFF, sizeof scratch);
  get_ble_software_version(scratch);
  dhex("--->>> ping_ble_status <<<---", scratch, 4);
}
