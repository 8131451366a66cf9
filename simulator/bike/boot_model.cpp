#include "simulator/bike/boot_model.h"

#include <cstdlib>
#include <cstring>

#include "base/le.h"
#include "link/frame.h"

namespace simbike {
namespace {

// Boot message sub-commands (payload byte 0 of 0x0007).
constexpr uint8_t kSubEnter = 0x20;
constexpr uint8_t kSubErase = 0x01;
constexpr uint8_t kSubWrite = 0x08;
constexpr uint8_t kSubCrc = 0x10;
constexpr uint8_t kSubStart = 0x40;
// Write payload: sub-command, address (4), length (2), data.
constexpr int kWriteHeader = 7;

// States the bootloaders answer with (16-bit, payload bytes 0-1).
constexpr uint16_t kStateReady = 0;
constexpr uint16_t kStateApp = 1;
constexpr uint16_t kStateDone = 2;
constexpr uint16_t kStateError = 3;

constexpr uint8_t kGeneration = 2;  // bootloader generation the devices carry
constexpr uint8_t kOldGeneration = 1;

// Maps a device's addresses and sector numbers to offsets in Device::flash; first_sector is the
// number of the sector at offset 0.
struct Layout {
  uint32_t base;  // flash address of flash byte 0 (a word address for the K20)
  uint32_t size;  // bytes
  uint32_t unit;  // bytes per address step (2 for the word-addressed K20)
  int first_sector;
  int last_sector;
  uint32_t sector_bytes;
  bool words_high_first;  // CRC feeds each 16-bit word high byte first (K20)
};

constexpr Layout kDisplayLayout{0x08004000, 245760, 1, 0, 119, 2048, false};
constexpr Layout kK20Layout{0x3E8000, 114688, 2, 1, 7, 16384, true};
constexpr Layout kPx40Layout{0x08005000, 225280, 1, 1, 7, 32768, false};
constexpr Layout kGd32Layout{0x08004000, 114688, 1, 0, 111, 1024, false};
// The largest size above. A bigger layout must raise it, since erase() and write() check against
// Layout::size and not against the array.
constexpr uint32_t kFlashMax = 245760;

enum class Step : uint8_t { kNone, kVersion, kState, kErase, kWrite, kCrc, kApp };

// One failure can be armed per device. With n = -1 it strikes at whichever sector or block comes;
// once disarms it after the first strike.
struct Fail {
  Step step = Step::kNone;
  long n = -1;  // sector or block for erase and write
  bool once = false;
};

struct Device {
  bool boot = false;
  bool verified = false;  // the last CRC check passed and nothing was changed since
  uint8_t flash[kFlashMax];
  uint32_t erased = 0;
  uint32_t written = 0;
  uint32_t crc_checks = 0;
  uint32_t state_queries = 0;
  uint32_t version_queries = 0;
  Fail fail;
};

Device g_dev[kBootDevices];
MotorKind g_motor_kind = MotorKind::kK20;

Device& dev(BootDevice d) { return g_dev[static_cast<int>(d)]; }

const Layout& layout(BootDevice d) {
  switch (d) {
    case BootDevice::kDisplay:
      return kDisplayLayout;
    case BootDevice::kMotor:
      return g_motor_kind == MotorKind::kK20 ? kK20Layout : kPx40Layout;
    case BootDevice::kGd32:
      break;
  }
  return kGd32Layout;
}

// CRC-32/MPEG-2, bit by bit: the device's own check, not the unit's table.
uint32_t mpeg2_feed(uint32_t crc, uint8_t b) {
  crc ^= static_cast<uint32_t>(b) << 24;
  for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000U) != 0 ? (crc << 1) ^ 0x04C11DB7U : crc << 1;
  return crc;
}

// Covers all but the last four bytes, where stored_crc() finds the expected value. It starts from
// all ones and has no final inversion.
uint32_t flash_crc(const Layout& l, const uint8_t* f) {
  uint32_t crc = 0xFFFFFFFFU;
  uint32_t n = l.size - 4;
  if (l.words_high_first) {
    // Flash bytes 34 12 (hex) are fed as 0x12, then 0x34.
    for (uint32_t i = 0; i + 1 < n; i += 2) crc = mpeg2_feed(mpeg2_feed(crc, f[i + 1]), f[i]);
  } else {
    for (uint32_t i = 0; i < n; ++i) crc = mpeg2_feed(crc, f[i]);
  }
  return crc;
}

uint32_t stored_crc(const Layout& l, const uint8_t* f) { return get_le32(f + l.size - 4); }

// Consumes a one-shot failure once it struck.
bool strikes(Device& v, Step s, long n = -1) {
  if (v.fail.step != s || (v.fail.n >= 0 && v.fail.n != n)) return false;
  if (v.fail.once) v.fail = Fail{};
  return true;
}

void answer_state(BootAnswer* a, uint16_t state) {
  a->id = MSG_BOOT_MESSAGE;
  put_le16(a->payload, state);
  a->len = 2;
}

// Returns whether there is an answer: false means silence, for a short command or an armed
// failure, and the flash stays as it was.
bool erase(Device& v, const Layout& l, const uint8_t* p, int n, BootAnswer* a) {
  if (n < 2) return false;
  int s = p[1];
  if (strikes(v, Step::kErase, s)) return false;
  if (s < l.first_sector || s > l.last_sector) {
    answer_state(a, kStateError);
    return true;
  }
  uint32_t off = static_cast<uint32_t>(s - l.first_sector) * l.sector_bytes;
  // For Px40 sector 7, off is 6 * 32768 = 196608 and a full sector would end at 229376, past size
  // 225280, so 28672 bytes are erased.
  uint32_t len = off + l.sector_bytes <= l.size ? l.sector_bytes : l.size - off;
  std::memset(v.flash + off, 0xFF, len);
  v.verified = false;
  ++v.erased;
  answer_state(a, kStateDone);
  return true;
}

bool write(Device& v, const Layout& l, const uint8_t* p, int n, BootAnswer* a) {
  if (n < kWriteHeader) return false;
  uint32_t addr = get_le32(p + 1);
  uint32_t len = get_le16(p + 5);
  bool inside = addr >= l.base && addr - l.base <= l.size / l.unit && len > 0 &&
                static_cast<uint64_t>(addr - l.base) * l.unit + len <= l.size &&
                kWriteHeader + static_cast<int>(len) <= n;
  long block = inside ? static_cast<long>((addr - l.base) * l.unit / len) : -1;
  if (strikes(v, Step::kWrite, block)) return false;
  if (!inside) {
    answer_state(a, kStateError);
    return true;
  }
  uint8_t* dst = v.flash + (addr - l.base) * l.unit;
  const uint8_t* src = p + kWriteHeader;
  for (uint32_t i = 0; i < len; ++i) dst[i] &= src[i];  // programming only clears bits
  if (strikes(v, Step::kCrc)) dst[0] ^= 0x01;           // a weak cell: the check will fail
  v.verified = false;
  ++v.written;
  answer_state(a, kStateDone);
  return true;
}

}  // namespace

void boot_reset() {
  for (Device& v : g_dev) {
    v.boot = false;
    v.verified = false;
    std::memset(v.flash, 0xFF, sizeof v.flash);
    v.erased = v.written = v.crc_checks = v.state_queries = v.version_queries = 0;
    v.fail = Fail{};
  }
  g_motor_kind = MotorKind::kK20;
}

bool boot_running(BootDevice d) { return dev(d).boot; }

// Returns false for a frame it does not accept as a boot message; true with *answered false means
// the device stays silent. f must hold a whole header, since id and length are read before len is
// checked.
bool boot_frame(BootDevice d, const uint8_t* f, int len, BootAnswer* a, bool* answered) {
  *answered = false;
  uint16_t id = frame_msg_id(f);
  int n = frame_payload_len(f);
  if (n + kFrameOverhead > len) return false;
  const uint8_t* p = frame_payload(f);
  Device& v = dev(d);
  const Layout& l = layout(d);
  if (id == MSG_BOOT_VERSION) {
    if (n != 0) return false;
    ++v.version_queries;
    a->id = MSG_BOOT_VERSION;
    a->payload[0] = strikes(v, Step::kVersion) ? kOldGeneration : kGeneration;
    a->payload[1] = 1;
    a->payload[2] = 0;
    a->payload[3] = 0;
    a->len = 4;
    *answered = true;
    return true;
  }
  if (id != MSG_BOOT_MESSAGE) return false;
  if (n == 0) {
    ++v.state_queries;
    // An empty payload asks for the state. Boot mode is tested first, so a one-shot state failure
    // is kept until a query that would have answered ready.
    answer_state(a, v.boot && !strikes(v, Step::kState) ? kStateReady : kStateApp);
    *answered = true;
    return true;
  }
  switch (p[0]) {
    case kSubEnter:
      // The state failure also makes the device ignore this command. A repeated enter changes
      // nothing, so the counters keep running through an update.
      if (!v.boot && !strikes(v, Step::kState)) {
        v.boot = true;
        v.erased = v.written = 0;
      }
      return true;
    case kSubErase:
      if (v.boot) *answered = erase(v, l, p, n, a);
      return true;
    case kSubWrite:
      if (v.boot) *answered = write(v, l, p, n, a);
      return true;
    case kSubCrc:
      if (!v.boot) return true;
      ++v.crc_checks;
      v.verified = flash_crc(l, v.flash) == stored_crc(l, v.flash);
      answer_state(a, v.verified ? kStateDone : kStateError);
      *answered = true;
      return true;
    case kSubStart:
      if (strikes(v, Step::kApp)) return true;
      // Without a passed check the device stays in boot mode; a motor then answers ready instead
      // of app.
      if (v.boot && v.verified) v.boot = false;
      // only the motor controllers confirm that their application runs
      if (d == BootDevice::kMotor) {
        answer_state(a, v.boot ? kStateReady : kStateApp);
        *answered = true;
      }
      return true;
    default:
      return false;
  }
}

int boot_control(BootDevice d, int argc, char** argv, Text* t) {
  Device& v = dev(d);
  const char* cmd = argc > 0 ? argv[0] : "";
  if (std::strcmp(cmd, "flash") == 0) {
    FlashView f = boot_view(d);
    return text_add(t, "state=%s crc=0x%08X erased=%u written=%u\n", f.boot ? "boot" : "app", f.crc, f.erased,
                    f.written);
  }
  if (std::strcmp(cmd, "kind") == 0 && d == BootDevice::kMotor) {
    if (argc > 1 && std::strcmp(argv[1], "k20") == 0) {
      g_motor_kind = MotorKind::kK20;
    } else if (argc > 1 && std::strcmp(argv[1], "px40") == 0) {
      g_motor_kind = MotorKind::kPx40;
    } else if (argc > 1) {
      return text_err(t, "usage: kind [k20|px40]");
    }
    return text_add(t, "%s\n", g_motor_kind == MotorKind::kK20 ? "k20" : "px40");
  }
  if (std::strcmp(cmd, "fail") == 0 && argc > 1) {
    static const struct {
      const char* name;
      Step step;
      bool numbered;
    } kSteps[] = {{"off", Step::kNone, false},    {"version", Step::kVersion, false},
                  {"state", Step::kState, false}, {"erase", Step::kErase, true},
                  {"write", Step::kWrite, true},  {"crc", Step::kCrc, false},
                  {"app", Step::kApp, false}};
    for (const auto& s : kSteps) {
      if (std::strcmp(argv[1], s.name) != 0) continue;
      Fail f{s.step, -1, false};
      int i = 2;
      // The number is optional: "fail erase once" leaves n at -1, while "fail write 0x10 once"
      // gives 16, as base 0 accepts hex.
      if (s.numbered && i < argc && std::strcmp(argv[i], "once") != 0) {
        char* end = nullptr;
        f.n = std::strtol(argv[i], &end, 0);
        if (*end != '\0' || f.n < 0 || f.n > 0xFFFF) return text_err(t, "usage: fail erase|write N [once]");
        ++i;
      }
      if (i < argc && std::strcmp(argv[i], "once") == 0) {
        f.once = true;
        ++i;
      }
      // A leftover argument leads to the usage text, and the failure armed earlier stays.
      if (i != argc) break;
      v.fail = f;
      return text_add(t, "ok\n");
    }
  }
  const char* usage =
      d == BootDevice::kMotor
          ? "usage: flash | kind [k20|px40] | fail off|version|state|erase [N]|write [N]|crc|app [once]"
          : "usage: flash | fail off|version|state|erase [N]|write [N]|crc|app [once]";
  return text_err(t, usage);
}

int boot_control_reply(BootDevice d, int argc, char** argv, char* out, size_t cap, size_t* len) {
  Text t{out, cap, 0};
  int rc = boot_control(d, argc, argv, &t);
  *len = t.len;
  return rc;
}

// Computes the CRC afresh and leaves verified and crc_checks alone, so looking does not disturb a
// running update.
FlashView boot_view(BootDevice d) {
  const Device& v = dev(d);
  const Layout& l = layout(d);
  return FlashView{v.boot,    flash_crc(l, v.flash), stored_crc(l, v.flash), v.erased,
                   v.written, v.crc_checks,          v.state_queries,        v.version_queries};
}

// Returns the full size even when cap is smaller, so the caller can tell a cut copy.
size_t boot_flash(BootDevice d, uint8_t* out, size_t cap) {
  const Layout& l = layout(d);
  std::memcpy(out, dev(d).flash, cap < l.size ? cap : l.size);
  return l.size;
}

MotorKind boot_motor_kind() { return g_motor_kind; }

}  // namespace simbike
