// Intel HEX loaders of the device images.
//
//   :10400000000102030405060708090A0B0C0D0E0F78    16 data bytes at 0x4000 (plus the extended base)
//    LL AAAA TT DD..                          CC    checksum: all bytes from LL to CC sum to 0
#include "update/intel_hex.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/le.h"
#include "platform/clock.h"
#include "platform/os.h"

uint8_t WPRS18_firmware_bin_image[245760];
uint16_t controller_firmware_bin_image[114688];
uint16_t PX40_firmware_bin_image[225280];
uint8_t Nodo_GD32_firmware_bin_image[114688];

namespace {

constexpr uint8_t kTypeData = 0;
constexpr uint8_t kTypeEnd = 1;
constexpr uint8_t kTypeExtSegment = 2;
constexpr uint8_t kTypeExtLinear = 4;
constexpr int kHeaderChars = 9;  // ':' LL AAAA TT

constexpr HexImageParams kImages[kHexImageCount] = {
    {"display", "/iot/conf/TQ35_CAN.hex", 0x08004000u, 0x0803FFFFu, 0x08004000u, false, 245760,
     sizeof WPRS18_firmware_bin_image, 716800, kOutsideSkip, false, true},
    {"k20", "/iot/conf/K20.hex", 0x3E8000u, 0x3F5FFDu, 0x3E8000u, true, 114688,
     sizeof controller_firmware_bin_image, 614400, kOutsideStopLoud, false, true},
    {"px40", "/iot/conf/PX40.hex", 0x08005000u, 0x0803BFFFu, 0x08005000u, false, 225280,
     sizeof PX40_firmware_bin_image, 614400, kOutsideStopSilent, false, true},
    {"gd32", "/iot/conf/GD32.hex", 0x08004000u, 0x0801FFFFu, 0x08004000u, false, 114688,
     sizeof Nodo_GD32_firmware_bin_image, 300000, kOutsideStopSilent, true, false},
};
static_assert(kHexFileMax >= 716800);

// The whole HEX file in memory; one load at a time.
uint8_t g_file[kHexFileMax];

uint8_t* image_bytes(HexImage kind) {
  switch (kind) {
    case kHexDisplay:
      return WPRS18_firmware_bin_image;
    case kHexK20:
      return reinterpret_cast<uint8_t*>(controller_firmware_bin_image);
    case kHexPx40:
      return reinterpret_cast<uint8_t*>(PX40_firmware_bin_image);
    case kHexGd32:
      return Nodo_GD32_firmware_bin_image;
    default:
      return nullptr;
  }
}

bool valid_kind(HexImage kind) { return kind >= 0 && kind < kHexImageCount; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hex digits at line[pos]; -1 when not hexadecimal.
int byte_at(const char* line, int pos) {
  uint32_t v = 0;
  return AsciiHexToNum(line + pos, 2, &v) == 1 ? static_cast<int>(v) : -1;
}

// The shared record reader: sink(index, byte) stores data byte `index` and says whether it fits.
template <typename Sink>
int parse_record(const char* line, int n, uint8_t* type, uint16_t* address, uint16_t* count, Sink sink) {
  if (line == nullptr || type == nullptr || address == nullptr || count == nullptr) return 0;
  if (n < 2 || line[0] != ':') return 0;
  // each field needs one more character after it (the line end at least)
  if (n < 4) return 0;
  const int ll = byte_at(line, 1);
  if (ll < 0 || n < 8) return 0;
  const int ah = byte_at(line, 3);
  const int al = byte_at(line, 5);
  if (ah < 0 || al < 0 || n < 10) return 0;
  const int tt = byte_at(line, 7);
  if (tt < 0) return 0;
  *type = static_cast<uint8_t>(tt);
  unsigned sum = static_cast<unsigned>(ll + ah + al + tt);
  int pos = kHeaderChars;
  for (int i = 0; i < ll; ++i, pos += 2) {
    if (n - pos < 3) return 0;
    const int b = byte_at(line, pos);
    if (b < 0 || !sink(i, static_cast<uint8_t>(b))) return 0;
    sum += static_cast<unsigned>(b);
  }
  if (n - pos < 3) return 0;
  const int cc = byte_at(line, pos);
  if (cc < 0 || ((sum + static_cast<unsigned>(cc)) & 0xFFu) != 0) return 0;
  *address = static_cast<uint16_t>((ah << 8) | al);
  *count = static_cast<uint16_t>(ll);
  return 1;
}

void say(const HexImageParams& s, HexLoadReport* r, const char* words) {
  if (!s.silent) std::printf("%s \r", words);
  std::snprintf(r->reason, sizeof r->reason, "%s", words);
}

void store_crc(HexImage kind, HexLoadReport* r) {
  const HexImageParams& s = kImages[kind];
  uint8_t* img = image_bytes(kind);
  const size_t at = s.image_bytes - 4;
  uint32_t crc = 0;
  switch (kind) {
    case kHexDisplay:
    case kHexGd32:
      crc = CRCCCITT8bit(img, static_cast<int>(at), 0xFFFFFFFFu, 0);
      break;
    case kHexK20:
      crc = CRCCCITT(controller_firmware_bin_image, static_cast<int>(at / 2), 0xFFFFFFFFu, 0);
      break;
    case kHexPx40:
      crc = CRCCCITT2(PX40_firmware_bin_image, static_cast<int>(at / 2), 0xFFFFFFFFu, 0);
      break;
    default:
      return;
  }
  if (kind == kHexK20) {
    controller_firmware_bin_image[at / 2] = static_cast<uint16_t>(crc & 0xFFFFu);
    controller_firmware_bin_image[at / 2 + 1] = static_cast<uint16_t>(crc >> 16);
  } else {
    put_le32(img + at, crc);
  }
  switch (kind) {
    case kHexDisplay:
      std::printf("crcROM2 = %x", crc);
      break;
    case kHexK20:
      std::printf("MC_firmware_crc -> %x \r\n", crc);
      break;
    case kHexPx40:
      std::printf("PX40_firmware_crc -> %x \r\n", crc);
      break;
    default:
      std::printf("mcu_hex_crc = %x \r\n", crc);
      break;
  }
  r->crc = crc;
  r->crc_stored = 1;
  r->complete = 1;
}

// One data record at flash address addr (base + AAAA). False when the loader stops.
bool place(HexImage kind, uint32_t addr, const uint8_t* bytes, const uint16_t* words, int ll,
           HexLoadReport* r) {
  const HexImageParams& s = kImages[kind];
  const uint32_t units = s.words ? static_cast<uint32_t>(ll / 2) : static_cast<uint32_t>(ll);
  const uint64_t last = static_cast<uint64_t>(addr) + units - 1;  // may be addr - 1 for an empty record
  if (addr < s.window_first || last > s.window_last) {
    switch (s.outside) {
      case kOutsideSkip:
        return true;
      case kOutsideStopLoud:
        say(s, r, "Unexpected address range in HEX file");
        return false;
      default:
        std::snprintf(r->reason, sizeof r->reason, "record outside the window");
        return false;
    }
  }
  if (units == 0) return true;
  ++r->in_window;
  const uint32_t off = addr - s.image_base;
  switch (kind) {
    case kHexK20:
      std::memcpy(&controller_firmware_bin_image[off], words, units * sizeof(uint16_t));
      break;
    case kHexPx40:
      // the controller's tool writes whole words: an odd address starts at the word below
      std::memcpy(image_bytes(kind) + (off & ~1u), bytes, units);
      break;
    default:
      std::memcpy(image_bytes(kind) + off, bytes, units);
      break;
  }
  return true;
}

}  // namespace

const HexImageParams& hex_image_params(HexImage kind) {
  return kImages[valid_kind(kind) ? kind : kHexDisplay];
}

const uint8_t* hex_image_data(HexImage kind) { return valid_kind(kind) ? image_bytes(kind) : nullptr; }
uint8_t* hex_image_data_mut(HexImage kind) { return valid_kind(kind) ? image_bytes(kind) : nullptr; }
size_t hex_image_size(HexImage kind) { return valid_kind(kind) ? kImages[kind].image_bytes : 0; }

uint32_t hex_image_crc(HexImage kind) {
  if (!valid_kind(kind)) return 0;
  return get_le32(image_bytes(kind) + kImages[kind].image_bytes - 4);
}

int AsciiHexToNum(const char* text, int digits, uint32_t* value) {
  if (digits < 0 || digits > 8 || value == nullptr) return 0;
  if (digits > 0 && text == nullptr) return 0;
  uint32_t v = 0;
  for (int i = 0; i < digits; ++i) {
    const int d = hex_digit(text[i]);
    if (d < 0) return 0;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *value = v;
  return 1;
}

int hex8bit_parse(const char* line, int line_len, uint8_t* type, uint16_t* address, uint8_t* data,
                  uint16_t* count) {
  if (count == nullptr || data == nullptr) return 0;
  const int cap = *count;
  return parse_record(line, line_len, type, address, count, [&](int i, uint8_t b) {
    if (i >= cap) return false;
    data[i] = b;
    return true;
  });
}

int hex_parse(const char* line, int line_len, uint8_t* type, uint16_t* address, uint16_t* data,
              uint16_t* count) {
  if (count == nullptr || data == nullptr) return 0;
  const int cap = *count;
  return parse_record(line, line_len, type, address, count, [&](int i, uint8_t b) {
    if (i / 2 >= cap) return false;
    if (i % 2 == 0) {
      data[i / 2] = static_cast<uint16_t>(b << 8);  // an odd last byte keeps a low half of 0
    } else {
      data[i / 2] = static_cast<uint16_t>(data[i / 2] | b);
    }
    return true;
  });
}

namespace {

// The load ended (end record, unreadable line, end of file): the image is whole only when it
// ended by its end record and at least one data record landed inside the window. An HTML page,
// a text file or a file cut at a line end would otherwise flash an empty or partial image.
int finish(HexImage kind, HexEnd how, int line, HexLoadReport* r) {
  const HexImageParams& s = kImages[kind];
  r->ended_by = how;
  r->line = line;
  char why[sizeof r->reason] = {};
  if (how == kHexEndUnreadable) {
    std::snprintf(why, sizeof why, "unreadable line %d", line);
  } else if (how == kHexEndOfFile) {
    std::snprintf(why, sizeof why, "end of file without an end record");
  } else if (r->in_window == 0) {
    std::snprintf(why, sizeof why, "no data record inside the window");
  } else {
    store_crc(kind, r);
    return 1;
  }
  say(s, r, why);
  return 0;
}

}  // namespace

int hex_load_buffer(HexImage kind, const uint8_t* file, size_t size, HexLoadReport* report) {
  HexLoadReport local;
  HexLoadReport* r = report != nullptr ? report : &local;
  if (!valid_kind(kind)) return 0;
  const HexImageParams& s = kImages[kind];
  if (file == nullptr) size = 0;
  if (size > s.file_max) size = s.file_max;
  r->complete = 0;
  r->records = 0;
  r->in_window = 0;
  r->ended_by = kHexEndStopped;
  r->line = 0;
  r->crc_stored = 0;
  r->reason[0] = '\0';
  r->crc = 0;
  if (r->file_size < 0) r->file_size = static_cast<int>(size);
  std::memset(image_bytes(kind), 0xFF, s.buffer_bytes);

  // one more character than the longest line: a last line without its line end gets one
  char line[kHexLineMax + 1];
  uint8_t bytes[kHexLineMax];
  uint16_t words[kHexLineMax];
  uint32_t base = 0;
  size_t pos = 0;
  int line_no = 0;
  for (;;) {
    if (pos >= size) {
      if (size > 0 && file[size - 1] == '\r') {
        say(s, r, "input_file_pos >= file_size");
        r->line = line_no;
        return 0;
      }
      return finish(kind, kHexEndOfFile, line_no, r);
    }
    ++line_no;
    r->line = line_no;
    int n = 0;
    bool too_long = false;
    while (pos < size) {
      if (n >= kHexLineMax) {
        too_long = true;
        break;
      }
      const char c = static_cast<char>(file[pos++]);
      line[n++] = c;
      if (c == '\r' || c == '\n') break;
    }
    if (too_long || (line[n - 1] == '\r' && n == kHexLineMax)) {
      say(s, r, "Hex file line exceeds 200 chars");
      return 0;
    }
    if (line[n - 1] == '\r') {
      if (pos >= size) {
        say(s, r, "input_file_pos >= file_size");
        return 0;
      }
      if (file[pos] != '\n') {
        say(s, r, "input_file_data[input_file_pos] != 0x0A");
        return 0;
      }
      line[n++] = static_cast<char>(file[pos++]);
    } else if (line[n - 1] != '\n') {
      // the file's last line without a line end: the record reader wants one more character
      // after the checksum, so a final ":00000001FF" reads as the end record it is
      line[n++] = '\n';
    }
    uint8_t type = kTypeEnd;
    uint16_t addr = 0;
    uint16_t count = kHexLineMax;
    const int ok = s.words ? hex_parse(line, n, &type, &addr, words, &count)
                           : hex8bit_parse(line, n, &type, &addr, bytes, &count);
    if (ok == 0) {
      // shorter than a record header, not a record, or a field that is not hexadecimal before
      // the type: nothing after it can be trusted to belong to the image
      if (type == kTypeEnd) return finish(kind, kHexEndUnreadable, line_no, r);
      say(s, r, "HEX file parsing error");
      return 0;
    }
    ++r->records;
    if (type == kTypeExtLinear || type == kTypeExtSegment) {
      if (count != 2) {
        say(s, r, "Unexpected data for extended address in HEX file");
        return 0;
      }
      // A segment record moves the records after it as much as a linear one does (to
      // segment * 16, below 1 MiB and so outside every window): ignored, their data would land
      // at the linear base of the records before it, inside the image.
      const uint32_t value = s.words ? words[0] : static_cast<uint32_t>(bytes[0]) << 8 | bytes[1];
      base = type == kTypeExtLinear ? value << 16 : value << 4;
    } else if (type == kTypeData) {
      if (!place(kind, base + addr, bytes, words, count, r)) return 0;
    } else if (type == kTypeEnd) {
      return finish(kind, kHexEndRecord, line_no, r);
    }
    // types 3 and 5 (start addresses) mean nothing for a flash image
  }
}

namespace {

int load_file(HexImage kind, const char* machine_path, HexLoadReport* report, bool pause) {
  HexLoadReport local;
  HexLoadReport* r = report != nullptr ? report : &local;
  if (!valid_kind(kind)) return 0;
  const HexImageParams& s = kImages[kind];
  r->complete = 0;
  r->records = 0;
  r->file_size = -1;
  r->crc = 0;
  r->in_window = 0;
  r->ended_by = kHexEndStopped;
  r->line = 0;
  r->crc_stored = 0;
  errno = 0;
  std::FILE* f = machine_path != nullptr ? std::fopen(machine_path, "rb") : nullptr;
  if (f == nullptr) {
    r->open_errno = machine_path != nullptr ? errno : EINVAL;
    std::printf("fp == NULL \r");
    std::snprintf(r->reason, sizeof r->reason, "cannot open the file: %s", std::strerror(r->open_errno));
    return 0;
  }
  r->open_errno = 0;
  std::memset(g_file, 0, s.file_max);
  const size_t size = std::fread(g_file, 1, s.file_max, f);
  std::printf("file_size = %d \r\n", static_cast<int>(size));
  std::fclose(f);
  r->file_size = static_cast<int>(size);
  if (pause && s.pause_after_read) platform::sleep_ms(1000);
  return hex_load_buffer(kind, g_file, size, r);
}

}  // namespace

int hex_load_file(HexImage kind, const char* machine_path, HexLoadReport* report) {
  return load_file(kind, machine_path, report, true);
}

int hex_check_file(HexImage kind, const char* machine_path, HexLoadReport* report) {
  return load_file(kind, machine_path, report, false);
}

size_t hex_file_bound(HexImage kind) {
  if (!valid_kind(kind)) return 0;
  const HexImageParams& s = kImages[kind];
  constexpr size_t kPerRecord = 16;
  constexpr size_t kRecordText = 1 + 2 + 4 + 2 + 2 * kPerRecord + 2 + 2;  // ":" LL AAAA TT data CC CR LF
  constexpr size_t kExtText = 17;                                         // ":02000004UUUUCC" CR LF
  constexpr size_t kEndText = 13;                                         // ":00000001FF" CR LF
  const size_t units = static_cast<size_t>(s.window_last - s.window_first) + 1;
  const size_t bytes = units * (s.words ? 2 : 1);
  const size_t text =
      (bytes + kPerRecord - 1) / kPerRecord * kRecordText + (units / 0x10000 + 2) * kExtText + kEndText;
  return text < s.file_max ? text : s.file_max;
}

int hex_load_image(HexImage kind, HexLoadReport* report) {
  if (!valid_kind(kind)) return 0;
  return hex_load_file(kind, platform::path(kImages[kind].file).c_str(), report);
}

void OnOpenDisplayFirmwareButtonClick() { hex_load_image(kHexDisplay); }
void OnOpenControllerFirmwareButtonClick() { hex_load_image(kHexK20); }
void OnOpenPX40FirmwareButtonClick() { hex_load_image(kHexPx40); }
void OnOpenGd32FirmwareButtonClick() { hex_load_image(kHexGd32); }
