/*
 * Plays the device end of a SLIP-framed serial update and records what it saw, without storing the
 * image data. Incoming bytes are unescaped into one packet buffer; a finished packet goes to the
 * request dispatcher, which updates the command object or the running data length and CRC and
 * sends an escaped answer. Executing a data object may complete the image, which starts a timed
 * restart that a later tick ends in a new boot session or through the leave callback. One global
 * state holds everything: reset first, then set the callbacks, then enter the bootloader.
 */
#include "simulator/bike/dfu_target.h"

#include <cstdlib>
#include <cstring>

#include "base/le.h"
#include "simulator/bike/text.h"

namespace simbike {
namespace {

constexpr uint8_t kEnd = 0xC0;
constexpr uint8_t kEsc = 0xDB;
constexpr uint8_t kEscEnd = 0xDC;
constexpr uint8_t kEscEsc = 0xDD;
constexpr uint8_t kRsp = 0x60;
constexpr uint8_t kOk = 0x01;
constexpr uint8_t kOpNotSupported = 0x02;
constexpr uint8_t kInvalidParameter = 0x03;
constexpr uint8_t kInsufficientResources = 0x04;
constexpr uint8_t kInvalidObject = 0x05;
constexpr uint8_t kOpNotPermitted = 0x08;
// Objects past this number still count in the view but get no log entry. With full objects of 4096
// bytes, 64 entries cover 262144 bytes.
constexpr int kObjectLog = 64;

// kCrc, kOffset and kError clear themselves once they have altered one answer; kSilent stays until
// another fail command or a reset replaces it.
enum class Fail : uint8_t { kNone, kCrc, kOffset, kError, kSilent };

// The chip's own CRC-32 (reflected, 0xEDB88320), continued over an object stream.
uint32_t crc32_update(uint32_t crc, const uint8_t* p, size_t n) {
  // Undoing the closing inversion lets a stream be summed in pieces: from 0, adding a and then b
  // gives the same result as one pass over both. With n = 0 the inversions cancel and crc comes
  // back unchanged.
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // 0 - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // mixed in without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

struct ObjectLog {
  uint32_t image;
  uint32_t offset;  // end of the object within its image
  uint32_t crc;
};

struct State {
  Emit emit = nullptr;
  void* emit_ctx = nullptr;
  DfuLeaveFn leave = nullptr;
  void* leave_ctx = nullptr;

  DfuTargetState state = DfuTargetState::kApp;
  Clock::time_point restart_until{};
  // Chooses how the restart ends: true calls the leave callback, false opens a new boot session.
  bool leave_after_restart = false;

  uint16_t mtu = kDfuTargetMtu;
  uint32_t data_max = kDfuTargetDataMax;
  std::chrono::milliseconds restart{kDfuTargetRestart};
  Fail fail = Fail::kNone;
  // The high byte is sent as the result and the low byte as one extra byte behind it: 0x0B05
  // answers 0B, then 05.
  uint16_t fail_code = 0;

  // SLIP assembly
  uint8_t pkt[kDfuTargetPacketMax];
  int pkt_len = 0;
  bool esc = false;
  bool overflow = false;

  // command object (init packet)
  uint8_t cmd[kDfuTargetCmdMax];
  // cmd_offset <= cmd_size <= kDfuTargetCmdMax holds throughout: create checks the size and write
  // clips to it, which keeps the copies inside cmd.
  uint32_t cmd_size = 0;
  uint32_t cmd_offset = 0;
  uint32_t cmd_crc = 0;
  // data stream of the image in progress
  uint32_t image_type = 0;
  uint32_t image_size = 0;  // 0: unknown
  bool image_open = false;
  // While data is written, data_offset lies between obj_start and obj_start + obj_size; the
  // unsigned subtraction in the write request relies on it.
  uint32_t obj_start = 0;
  uint32_t obj_size = 0;
  uint32_t data_offset = 0;
  uint32_t data_crc = 0;
  uint8_t current = 0;  // object type of the last create (1 command, 2 data)
  Clock::time_point image_start{};
  uint32_t rx_bytes = 0;      // raw bytes from the unit, all time
  uint32_t image_rx_at = 0;   // rx_bytes when the image's init packet was created
  uint32_t pkt_start_rx = 0;  // rx_bytes before the packet being assembled

  DfuTargetView view{};
  ObjectLog objects[kObjectLog];
  int objects_used = 0;
};

State g;

void send(const uint8_t* p, int n) {
  if (g.emit == nullptr || g.fail == Fail::kSilent) return;
  // Escaping can double a byte, so this holds 32 payload bytes plus the end mark. The longest
  // answer, from respond(), is 3 + 12 = 15 bytes, or 31 escaped; raise this size together with the
  // one there.
  uint8_t out[2 * 32 + 1];
  int k = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] == kEnd || p[i] == kEsc) {
      out[k++] = kEsc;
      out[k++] = p[i] == kEnd ? kEscEnd : kEscEsc;
    } else {
      out[k++] = p[i];
    }
  }
  out[k++] = kEnd;
  g.emit(out, static_cast<size_t>(k), g.emit_ctx);
}

void respond(uint8_t op, uint8_t result, const uint8_t* values = nullptr, int n = 0) {
  uint8_t r[3 + 12] = {kRsp, op, result};
  if (n > 0) std::memcpy(r + 3, values, static_cast<size_t>(n));
  send(r, 3 + n);
}

// "iot-sim dfu init type=softdevice_bootloader size=1234"
void parse_init() {
  // One byte more than the largest command object, so the terminator still fits when cmd_size is
  // 256.
  char text[kDfuTargetCmdMax + 1];
  std::memcpy(text, g.cmd, g.cmd_size);
  text[g.cmd_size] = '\0';
  g.image_type = 1;
  g.image_size = 0;
  const char* t = std::strstr(text, "type=");
  if (t != nullptr) {
    t += 5;
    // The longest name has to be tested first: "softdevice" is also a prefix of
    // "softdevice_bootloader" and would turn type 4 into type 3.
    if (std::strncmp(t, "softdevice_bootloader", 21) == 0) {
      g.image_type = 4;
    } else if (std::strncmp(t, "softdevice", 10) == 0) {
      g.image_type = 3;
    } else if (std::strncmp(t, "bootloader", 10) == 0) {
      g.image_type = 2;
    }
  }
  const char* s = std::strstr(text, "size=");
  if (s != nullptr) g.image_size = static_cast<uint32_t>(std::strtoul(s + 5, nullptr, 10));
}

// Freezes the finished image's figures into the view and starts the restart wait. Until the wait
// is over on_packet() drops requests, and dfu_target_tick() then acts on leave_after_restart.
void complete_image(Clock::time_point now) {
  ++g.view.images;
  g.view.bytes = g.data_offset;
  g.view.crc = g.data_crc;
  g.view.image_type = g.image_type;
  g.view.image_ms = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - g.image_start).count());
  g.view.line_bytes = g.rx_bytes - g.image_rx_at;
  g.image_open = false;
  g.state = DfuTargetState::kRestarting;
  g.restart_until = now + g.restart;
  g.leave_after_restart = g.image_type == 1;  // the new application starts
  if (!g.leave_after_restart) ++g.view.restarts;
}

void on_execute(Clock::time_point now) {
  if (g.current == 1) {
    // An init packet must be complete and not empty; a create of size 0 is accepted earlier and
    // refused here.
    if (g.cmd_size == 0 || g.cmd_offset != g.cmd_size) {
      respond(0x04, kOpNotPermitted);
      return;
    }
    parse_init();
    g.image_open = true;
    g.data_offset = 0;
    g.data_crc = 0;
    g.view.stream_bytes = 0;
    respond(0x04, kOk);
    return;
  }
  // A data object can be executed when it was the last one created, its image is open and it has
  // been filled to its last byte.
  if (g.current != 2 || !g.image_open || g.data_offset != g.obj_start + g.obj_size) {
    respond(0x04, kOpNotPermitted);
    return;
  }
  ++g.view.objects;
  // The image counter moves when an image completes, so the one in progress is images + 1.
  if (g.objects_used < kObjectLog)
    g.objects[g.objects_used++] = {g.view.images + 1, g.data_offset, g.data_crc};
  respond(0x04, kOk);
  // With size=10000 and a 4096 limit, objects of 4096, 4096 and 1808 bytes bring the offset to
  // 10000 and end the image. Without a size, the 1808-byte object ends it because it is below the
  // limit.
  bool done = g.image_size != 0 ? g.data_offset >= g.image_size : g.obj_size < g.data_max;
  if (done) complete_image(now);
}

void on_packet(const uint8_t* p, int n, Clock::time_point now) {
  if (g.state != DfuTargetState::kBoot || g.fail == Fail::kSilent) {
    ++g.view.ignored;
    return;
  }
  if (n < 1) {
    ++g.view.bad_packets;
    return;
  }
  uint8_t op = p[0];
  uint8_t v[12];
  // Cases that return have dealt with the request; those that break out on a short or malformed
  // one reach the shared kInvalidParameter answer below the switch.
  switch (op) {
    case 0x09:  // ping
      if (n < 2) break;
      ++g.view.pings;
      respond(op, kOk, p + 1, 1);
      return;
    case 0x02:  // receipt notification
      respond(op, kOk);
      return;
    case 0x07:  // MTU
      put_le16(v, g.mtu);
      respond(op, kOk, v, 2);
      return;
    case 0x06: {  // select
      if (n < 2 || (p[1] != 1 && p[1] != 2)) break;
      bool cmd = p[1] == 1;
      // The answer is three little-endian words: size limit, offset reached and CRC so far, from
      // which a sender can tell where the stream stands.
      put_le32(v, cmd ? kDfuTargetCmdMax : g.data_max);
      put_le32(v + 4, cmd ? g.cmd_offset : g.data_offset);
      put_le32(v + 8, cmd ? g.cmd_crc : g.data_crc);
      respond(op, kOk, v, 12);
      return;
    }
    case 0x01: {  // create
      if (n < 6 || (p[1] != 1 && p[1] != 2)) break;
      // The injected error stands in for the create itself: no object is set up, and a repeated
      // request is handled normally.
      if (g.fail == Fail::kError) {
        g.fail = Fail::kNone;
        uint8_t ext = static_cast<uint8_t>(g.fail_code & 0xFF);
        respond(op, static_cast<uint8_t>(g.fail_code >> 8), &ext, 1);
        return;
      }
      uint32_t size = get_le32(p + 2);
      if (p[1] == 1) {
        if (size > kDfuTargetCmdMax) {
          respond(op, kInsufficientResources);
          return;
        }
        g.cmd_size = size;
        g.cmd_offset = 0;
        g.cmd_crc = 0;
        g.image_start = now;
        g.image_rx_at = g.pkt_start_rx;  // the line bytes of the image begin with this request
      } else {
        if (!g.image_open || size > g.data_max || size == 0) {
          respond(op, g.image_open ? kInsufficientResources : kInvalidObject);
          return;
        }
        // A new object goes on where the stream stands; offset and CRC run across the whole image
        // and return to 0 when an init packet is executed.
        g.obj_start = g.data_offset;
        g.obj_size = size;
      }
      g.current = p[1];
      respond(op, kOk);
      return;
    }
    case 0x08: {  // write: no answer (notifications are off)
      ++g.view.writes;
      const uint8_t* d = p + 1;
      auto len = static_cast<uint32_t>(n - 1);
      if (len > g.view.max_write) g.view.max_write = len;
      if (g.current == 1) {
        // Bytes beyond the announced size are dropped and the packet counts as bad. With 10 bytes
        // of room, a 64-byte write stores 10.
        uint32_t room = g.cmd_size - g.cmd_offset;
        uint32_t k = len < room ? len : room;
        std::memcpy(g.cmd + g.cmd_offset, d, k);
        g.cmd_crc = crc32_update(g.cmd_crc, d, k);
        g.cmd_offset += k;
        if (k < len) ++g.view.bad_packets;
      } else if (g.current == 2) {
        uint32_t room = g.obj_start + g.obj_size - g.data_offset;
        uint32_t k = len < room ? len : room;
        // Data bytes are summed and counted but not kept, so an image may be far larger than
        // memory set aside here.
        g.data_crc = crc32_update(g.data_crc, d, k);
        g.data_offset += k;
        g.view.stream_bytes = g.data_offset;
        if (k < len) ++g.view.bad_packets;
      } else {
        ++g.view.bad_packets;
      }
      return;
    }
    case 0x03: {  // calculate CRC
      bool cmd = g.current == 1;
      uint32_t off = cmd ? g.cmd_offset : g.data_offset;
      uint32_t crc = cmd ? g.cmd_crc : g.data_crc;
      // The fault changes the reported numbers and not the stored ones, so asking again gives the
      // true values.
      if (g.fail == Fail::kOffset) off += 1;
      if (g.fail == Fail::kCrc) crc ^= 0x00000001u;
      if (g.fail == Fail::kOffset || g.fail == Fail::kCrc) g.fail = Fail::kNone;
      put_le32(v, off);
      put_le32(v + 4, crc);
      respond(op, kOk, v, 8);
      return;
    }
    case 0x04:  // execute
      on_execute(now);
      return;
    case 0x0C:  // abort: back to the application
      ++g.view.aborts;
      respond(op, kOk);
      g.state = DfuTargetState::kApp;
      g.image_open = false;
      if (g.leave != nullptr) g.leave(g.leave_ctx);
      return;
    default:
      respond(op, kOpNotSupported);
      return;
  }
  ++g.view.bad_packets;
  respond(op, kInvalidParameter);
}

void feed(uint8_t b, Clock::time_point now) {
  ++g.rx_bytes;
  if (b == kEnd) {
    // An end mark right after an escape byte, or after too many bytes, discards the packet. Two
    // end marks in a row deliver an empty packet, which on_packet() counts as bad while in the
    // bootloader.
    if (!g.overflow && !g.esc) {
      on_packet(g.pkt, g.pkt_len, now);
    } else {
      ++g.view.bad_packets;
    }
    g.pkt_len = 0;
    g.esc = false;
    g.overflow = false;
    g.pkt_start_rx = g.rx_bytes;
    return;
  }
  if (g.esc) {
    g.esc = false;
    // DB DC becomes C0 and DB DD becomes DB. The end test above has already passed, so a restored
    // C0 is stored as data.
    b = b == kEscEnd ? kEnd : (b == kEscEsc ? kEsc : b);
  } else if (b == kEsc) {
    g.esc = true;
    return;
  }
  // The flag remains set until the next end mark, so the tail of an oversized packet is not
  // mistaken for a packet of its own.
  if (g.pkt_len >= kDfuTargetPacketMax) {
    g.overflow = true;
    return;
  }
  g.pkt[g.pkt_len++] = b;
}

}  // namespace

const char* dfu_target_state_name(DfuTargetState s) {
  switch (s) {
    case DfuTargetState::kBoot:
      return "boot";
    case DfuTargetState::kRestarting:
      return "restarting";
    case DfuTargetState::kApp:
      return "app";
  }
  return "?";
}

// Also clears the output and leave callbacks and every setting, so they have to be installed after
// a reset.
void dfu_target_reset(Clock::time_point) { g = State{}; }

void dfu_target_set_output(Emit emit, void* ctx) {
  g.emit = emit;
  g.emit_ctx = ctx;
}

void dfu_target_set_leave(DfuLeaveFn fn, void* ctx) {
  g.leave = fn;
  g.leave_ctx = ctx;
}

// Starts a session with no partial packet, open image or current object; counters, callbacks,
// limits and a pending failure survive it.
void dfu_target_enter(Clock::time_point) {
  g.state = DfuTargetState::kBoot;
  g.pkt_len = 0;
  g.pkt_start_rx = g.rx_bytes;
  g.esc = false;
  g.overflow = false;
  g.image_open = false;
  g.current = 0;
}

void dfu_target_input(const uint8_t* data, size_t len, Clock::time_point now) {
  // Ends a restart that has run out before the bytes are read; otherwise they would be dropped as
  // sent to a restarting chip.
  dfu_target_tick(now);
  for (size_t i = 0; i < len; ++i) feed(data[i], now);
}

Clock::time_point dfu_target_due() {
  return g.state == DfuTargetState::kRestarting ? g.restart_until : Clock::time_point::max();
}

void dfu_target_tick(Clock::time_point now) {
  if (g.state != DfuTargetState::kRestarting || now < g.restart_until) return;
  if (g.leave_after_restart) {
    // The state changes before the callback runs, so a callback that asks for it already sees the
    // application running.
    g.state = DfuTargetState::kApp;
    if (g.leave != nullptr) g.leave(g.leave_ctx);
  } else {
    dfu_target_enter(now);
  }
}

int dfu_target_control(int argc, char** argv, char* out, size_t cap, size_t* len, Clock::time_point) {
  Text t{out, cap, 0};
  int rc = 0;
  const char* cmd = argc > 0 ? argv[0] : "";
  const char* arg = argc > 1 ? argv[1] : "";
  char* end = nullptr;
  long v = std::strtol(arg, &end, 0);
  // Base 0 also takes hexadecimal such as 0x83; an empty argument or trailing characters make the
  // value unusable.
  bool num = *arg != '\0' && *end == '\0';
  const DfuTargetView& m = g.view;
  if (argc == 0) {
    text_add(&t,
             "images=%u bytes=%u crc=0x%08X state=%s type=%u objects=%u stream=%u restarts=%u pings=%u "
             "image_ms=%u line_bytes=%u\n",
             m.images, m.bytes, m.crc, dfu_target_state_name(g.state), m.image_type, m.objects,
             m.stream_bytes, m.restarts, m.pings, m.image_ms, m.line_bytes);
  } else if (std::strcmp(cmd, "fail") == 0 && argc >= 2) {
    const char* what = argv[1];
    if (std::strcmp(what, "crc") == 0) {
      g.fail = Fail::kCrc;
    } else if (std::strcmp(what, "offset") == 0) {
      g.fail = Fail::kOffset;
    } else if (std::strcmp(what, "silent") == 0) {
      g.fail = Fail::kSilent;
    } else if (std::strcmp(what, "none") == 0) {
      g.fail = Fail::kNone;
    } else if (std::strcmp(what, "error") == 0 && argc >= 3) {
      char* e = nullptr;
      long code = std::strtol(argv[2], &e, 0);
      if (*e != '\0' || code < 0x100 || code > 0xFFFF) return text_err(&t, "error CODE: 0x0100..0xFFFF");
      g.fail = Fail::kError;
      g.fail_code = static_cast<uint16_t>(code);
    } else {
      rc = text_err(&t, "fail crc|offset|silent|none|error CODE");
    }
    if (rc == 0) text_add(&t, "ok\n");
  } else if (std::strcmp(cmd, "mtu") == 0 && num && v >= 0 && v <= 0xFFFF) {
    g.mtu = static_cast<uint16_t>(v);
    text_add(&t, "ok\n");
  } else if (std::strcmp(cmd, "max-data") == 0 && num && v > 0 && v <= 65536) {
    // A limit of 0 is refused because create accepts sizes from 1 up to data_max, which would
    // leave none.
    g.data_max = static_cast<uint32_t>(v);
    text_add(&t, "ok\n");
  } else if (std::strcmp(cmd, "restart-ms") == 0 && num && v >= 0 && v <= 60000) {
    g.restart = std::chrono::milliseconds(v);
    text_add(&t, "ok\n");
  } else if (std::strcmp(cmd, "objects") == 0) {
    for (int i = 0; i < g.objects_used; ++i)
      text_add(&t, "object %d image=%u offset=%u crc=0x%08X\n", i + 1, g.objects[i].image,
               g.objects[i].offset, g.objects[i].crc);
  } else {
    rc = text_err(&t,
                  "usage: dfu [fail crc|offset|silent|none|error CODE | mtu N | max-data N | restart-ms N | "
                  "objects]");
  }
  *len = t.len;
  return rc;
}

DfuTargetView dfu_target_view() {
  DfuTargetView v = g.view;
  // State and MTU are kept outside the stored view, so they are filled into the copy here.
  v.state = g.state;
  v.mtu = g.mtu;
  return v;
}

}  // namespace simbike
