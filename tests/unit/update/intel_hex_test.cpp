// HEX records and the four image loaders: record cases, line ends, windows, the CRC stored.
#include "update/intel_hex.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "support/temp_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One Intel HEX record with its checksum, ended by end.
std::string rec(uint8_t type, uint16_t addr, const Bytes& data, const char* end = "\n") {
  char buf[16];
  // Sums whole values and cuts to a byte only at the end. For address 0 with data 1, 2, 3, 4 the
  // sum is 4 + 0 + 0 + 0 + 10 = 0x0E, so the checksum is 0xF2. The length field has two digits, so
  // data may hold at most 255 bytes.
  unsigned sum = static_cast<unsigned>(data.size() + (addr >> 8) + (addr & 0xFF) + type);
  std::snprintf(buf, sizeof buf, ":%02X%04X%02X", static_cast<unsigned>(data.size()), addr, type);
  std::string s = buf;
  for (uint8_t b : data) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    s += buf;
    sum += b;
  }
  // The outer mask matters when the sum's low byte is 0: 0x100 - 0 would otherwise print three
  // digits instead of "00".
  std::snprintf(buf, sizeof buf, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
  return s + buf + end;
}
// Sets the upper 16 bits of the addresses that follow, high byte first: ext(0x0800) followed by a
// record at 0x4000 means 0x08004000. The base belongs to one load, so each text built here starts
// with its own.
std::string ext(uint16_t upper, const char* end = "\n") {
  return rec(4, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)}, end);
}
std::string eof(const char* end = "\n") { return rec(1, 0, {}, end); }
// The record with its checksum's last digit changed.
std::string bad(std::string r) {
  // Steps back over LF or CR LF, so that a checksum digit is changed and the line end stays whole.
  const size_t at = r.find_last_not_of("\r\n");
  // A '0' becomes '1' and any other digit becomes '0', so the result differs from the right
  // checksum whatever that was.
  r[at] = r[at] == '0' ? '1' : '0';
  return r;
}

// Binary mode keeps the bytes as stored, which the size and line-end checks rely on. A file that
// cannot be opened gives an empty string, so the failure shows only in the caller's expectations.
std::string fixture(const char* name) {
  std::ifstream f(std::string(IOT_SOURCE_DIR) + "/tests/unit/update/fixtures/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Expects text with bare LF; a line already ending in CR LF would come out with two CRs.
std::string crlf(const std::string& lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Returns a copy, so a test can hold one load's image and compare it after the loader has run
// again on the same buffer.
Bytes image(HexImage k) {
  const uint8_t* p = hex_image_data(k);
  return Bytes(p, p + hex_image_size(k));
}

// Leaves out the last four bytes because the loader stores the CRC itself there; including them
// would make the result depend on its own value.
uint32_t image_crc_of(HexImage k) {
  const Bytes img = image(k);
  const int n = static_cast<int>(img.size() - 4);
  return CRCCCITT8bit(img.data(), n, 0xFFFFFFFFu, 0);  // all byte images (and the PX40 words) alike
}

class HexLoad : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_clock_scale_for_test(1000); }  // the loaders' 1 s pause
  void TearDown() override { platform::set_clock_scale_for_test(1); }

  // Writes the text to the path the loader itself reads for this image, then loads it. The report
  // is cleared first, so nothing from an earlier row of a table can satisfy a check. Returns 1 for
  // a complete load, 0 otherwise.
  int load(HexImage k, const std::string& text) {
    root_.write(hex_image_params(k).file, text);
    report_ = HexLoadReport{};
    return hex_load_image(k, &report_);
  }
  iottest::TempRoot root_;
  HexLoadReport report_;
};

// --- records ----------------------------------------------------------------------------------

struct RecordCase {
  const char* line;
  int ok;
  int type;  // -1: type output untouched
  // Compared only when ok is 1; the -1 of the refused rows just marks them. A refused record has
  // to leave the caller's count as it was.
  int count;
};

// The type is written as soon as the header has been read, even if the record is then refused,
// while address and count change only on success. A caller must therefore not take a changed type
// as proof of a valid record.
TEST(HexRecord, Cases) {
  const RecordCase cases[] = {
      {":0400000001020304F2\n", 1, 0, 4},
      {":0400000001020304F1\n", 0, 0, -1},   // checksum off by one
      {":00000001FF\n", 1, 1, 0},            // end record
      {":00000001FF", 0, 1, -1},             // no character after the checksum
      {":0400000001020304F2", 0, 0, -1},     // last line of a file without a line end
      {":04000000010203\n", 0, 0, -1},       // data cut short
      {":0400000001020G04F2\n", 0, 0, -1},   // not hexadecimal
      {":0400000\n", 0, -1, -1},             // header cut before the type
      {"0400000001020304F2\n", 0, -1, -1},   // no colon
      {":\n", 0, -1, -1},                    //
      {"\n", 0, -1, -1},                     // blank line
      {":020000040800F2\n", 1, 4, 2},        // extended linear address
      {":0400000501020304ED\r\n", 1, 5, 4},  // start address: valid, meaningless here
      {":0400000001020304f2\n", 1, 0, 4},    // lower-case digits
  };
  for (const auto& c : cases) {
    // The outputs start at values that no row expects, so an untouched output can be told from one
    // that was written.
    uint8_t type = 0xEE;
    uint16_t addr = 0xBEEF;
    uint8_t data[8] = {};
    // Goes in as the room in data and comes back as the number of bytes stored.
    uint16_t count = sizeof data;
    const int n = static_cast<int>(std::strlen(c.line));
    EXPECT_EQ(hex8bit_parse(c.line, n, &type, &addr, data, &count), c.ok) << c.line;
    EXPECT_EQ(type, c.type < 0 ? 0xEE : c.type) << c.line;
    if (c.ok == 1) {
      EXPECT_EQ(count, c.count) << c.line;
      // Each accepted row carries address 0000, so this also shows that 0xBEEF was overwritten.
      EXPECT_EQ(addr, 0) << c.line;
    } else {
      EXPECT_EQ(addr, 0xBEEF) << c.line;
      EXPECT_EQ(count, sizeof data) << c.line;
    }
  }
}

TEST(HexRecord, DataAddressAndCapacity) {
  const std::string line = rec(0, 0x1234, {1, 2, 3, 4, 5});
  uint8_t type = 9;
  uint16_t addr = 0;
  uint8_t data[8] = {};
  // Exactly the five bytes of the record: a full buffer is still accepted.
  uint16_t count = 5;
  ASSERT_EQ(hex8bit_parse(line.c_str(), static_cast<int>(line.size()), &type, &addr, data, &count), 1);
  EXPECT_EQ(addr, 0x1234);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(Bytes(data, data + 5), (Bytes{1, 2, 3, 4, 5}));
  count = 4;  // one byte short of room
  EXPECT_EQ(hex8bit_parse(line.c_str(), static_cast<int>(line.size()), &type, &addr, data, &count), 0);
  // The refusal leaves the capacity in place rather than the five bytes that were needed.
  EXPECT_EQ(count, 4);
}

TEST(HexRecord, WordsPairFirstByteHighAndOddLastByteLow0) {
  const std::string line = rec(0, 0x0010, {0x12, 0x34, 0x56});
  uint8_t type = 9;
  uint16_t addr = 0;
  uint16_t words[4] = {};
  // Goes in as room in words and comes back in bytes: three bytes need two words, and 3 is
  // returned. Because the unit changes, it must be set again before the next call, as below.
  uint16_t count = 2;
  ASSERT_EQ(hex_parse(line.c_str(), static_cast<int>(line.size()), &type, &addr, words, &count), 1);
  EXPECT_EQ(count, 3);  // LL, in bytes
  EXPECT_EQ(words[0], 0x1234);
  EXPECT_EQ(words[1], 0x5600);
  count = 1;  // the third byte would need a second word
  EXPECT_EQ(hex_parse(line.c_str(), static_cast<int>(line.size()), &type, &addr, words, &count), 0);
}

TEST(HexRecord, AsciiHexToNum) {
  struct {
    const char* text;
    int digits;
    int ok;
    uint32_t value;
  } const cases[] = {
      {"", 0, 1, 0},          {"FF", 2, 1, 0xFF}, {"aB09", 4, 1, 0xAB09}, {"FFFFFFFF", 8, 1, ~0u},
      {"123456789", 9, 0, 7}, {"1g", 2, 0, 7},    {"-1", 2, 0, 7},        {"12 ", 3, 0, 7},
  };
  for (const auto& c : cases) {
    // A start value that no accepted row yields; the refused rows expect it back, so a failure
    // must not leave a partial number. Zero digits count as success with value 0, and nine are
    // refused since 32 bits hold only eight.
    uint32_t v = 7;
    EXPECT_EQ(AsciiHexToNum(c.text, c.digits, &v), c.ok) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

// --- loaders ----------------------------------------------------------------------------------

TEST_F(HexLoad, SrecordFilesLandAtTheirAddressesWithTheirCrc) {
  struct {
    HexImage kind;
    const char* hex;
    const char* bin;
    // Where the .bin file's first byte belongs in the image. For GD32 that is 0x0800FE00 less the
    // window's start 0x08004000, which is 0xBE00.
    size_t offset;
    int records;
  } const cases[] = {
      {kHexDisplay, "display.hex", "display.bin", 0, 130},
      {kHexPx40, "px40.hex", "px40.bin", 0, 130},
      {kHexGd32, "gd32.hex", "gd32.bin", 0x0800FE00 - 0x08004000, 35},
  };
  for (const auto& c : cases) {
    // Both line ends must give the same image and record count; only the file size differs, by one
    // CR for each line.
    for (const bool cr : {false, true}) {
      const std::string text = cr ? crlf(fixture(c.hex)) : fixture(c.hex);
      ASSERT_EQ(load(c.kind, text), 1) << c.hex << " " << report_.reason;
      EXPECT_EQ(report_.records, c.records);
      EXPECT_EQ(report_.file_size, static_cast<int>(text.size()));
      const std::string bin = fixture(c.bin);
      // Bytes that no record covers must read 0xFF, so the expected image starts filled with it
      // and the fixture is laid over.
      Bytes want(hex_image_size(c.kind), 0xFF);
      std::memcpy(want.data() + c.offset, bin.data(), bin.size());
      const uint32_t crc = image_crc_of(c.kind);
      // The CRC is stored low byte first: 0x11223344 would lie as 44 33 22 11. Taking it from the
      // loaded image is no circular check, since the comparison below holds all the bytes it
      // covers against the fixture.
      for (int i = 0; i < 4; ++i) want[want.size() - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
      EXPECT_EQ(image(c.kind), want) << c.hex << (cr ? " CR LF" : " LF");
      EXPECT_EQ(hex_image_crc(c.kind), crc);
      EXPECT_EQ(report_.crc, crc);
    }
  }
}

TEST_F(HexLoad, DisplayRecordOutsideItsWindowIsSkippedAndLoadingGoesOn) {
  // The first record lies at 0x08000000, below the window, and is dropped without ending the load.
  // The second, at 0x08004001, lands at offset 1.
  ASSERT_EQ(load(kHexDisplay, ext(0x0800) + rec(0, 0x0000, {1, 2, 3, 4}) + rec(0, 0x4001, {9}) + eof()), 1);
  Bytes want(hex_image_size(kHexDisplay), 0xFF);
  want[1] = 9;
  // Computed from the expected bytes, not from the loaded image, so a wrongly placed byte cannot
  // carry its own CRC along.
  const uint32_t crc = CRCCCITT8bit(want.data(), static_cast<int>(want.size() - 4), 0xFFFFFFFFu, 0);
  for (int i = 0; i < 4; ++i) want[want.size() - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
  EXPECT_EQ(image(kHexDisplay), want);
  EXPECT_EQ(report_.in_window, 1);
}

// The window of each image at its edges: the first and last units accepted, one outside each.
TEST_F(HexLoad, WindowRulesPerImage) {
  struct {
    HexImage kind;
    // The address tested is upper * 0x10000 + addr. It counts bytes except for K20, where it
    // counts words: 0x3F5FFE less the start 0x3E8000 is 57342, the first word kept for the CRC.
    uint16_t upper;
    uint16_t addr;
    int len;
    // An outside record ends the load for K20, PX40 and GD32. The display loader skips it and
    // reaches the end record, but the load is still incomplete because nothing landed in the
    // window.
    int complete;
    const char* reason;
  } const cases[] = {
      {kHexDisplay, 0x0800, 0x4000, 4, 1, ""},
      {kHexDisplay, 0x0803, 0xFFFC, 4, 1, ""},
      // straddles the start, beyond the end: skipped, and nothing is left inside the window
      {kHexDisplay, 0x0800, 0x3FFC, 8, 0, "no data record inside the window"},
      {kHexDisplay, 0x0803, 0xFFFE, 4, 0, "no data record inside the window"},
      {kHexK20, 0x003E, 0x8000, 4, 1, ""},
      {kHexK20, 0x003F, 0x5FFC, 4, 1, ""},  // words 0x3F5FFC, 0x3F5FFD
      {kHexK20, 0x003E, 0x7FF0, 4, 0, "Unexpected address range in HEX file"},
      {kHexK20, 0x003F, 0x5FFE, 2, 0, "Unexpected address range in HEX file"},  // the CRC's words
      {kHexPx40, 0x0800, 0x5000, 4, 1, ""},
      {kHexPx40, 0x0803, 0xBFFC, 4, 1, ""},
      {kHexPx40, 0x0800, 0x4FF0, 4, 0, "record outside the window"},
      {kHexPx40, 0x0803, 0xC000, 1, 0, "record outside the window"},
      {kHexGd32, 0x0800, 0x4000, 4, 1, ""},
      {kHexGd32, 0x0801, 0xFFFC, 4, 1, ""},
      {kHexGd32, 0x0800, 0x3FFF, 1, 0, "record outside the window"},
      {kHexGd32, 0x0802, 0x0000, 4, 0, "record outside the window"},
  };
  for (const auto& c : cases) {
    const Bytes data(static_cast<size_t>(c.len), 0x5A);
    EXPECT_EQ(load(c.kind, ext(c.upper) + rec(0, c.addr, data) + eof()), c.complete)
        << hex_image_params(c.kind).name << " " << std::hex << c.upper << c.addr;
    EXPECT_STREQ(report_.reason, c.reason);
  }
}

TEST_F(HexLoad, K20WordsLandInHostOrderWithCrcHalvesInTheLastTwoWords) {
  ASSERT_EQ(load(kHexK20, ext(0x003E) + rec(0, 0x8002, {0x12, 0x34, 0xAB, 0xCD, 0x77}) + eof("\r\n")), 1);
  EXPECT_EQ(controller_firmware_bin_image[0], 0xFFFF);
  EXPECT_EQ(controller_firmware_bin_image[2], 0x1234);
  EXPECT_EQ(controller_firmware_bin_image[3], 0xABCD);
  EXPECT_EQ(controller_firmware_bin_image[4], 0xFFFF);  // the odd fifth byte makes no word
  // Covers the 57342 words before the CRC. The low half then goes in the first of the two
  // remaining words and the high half in the second.
  const uint32_t crc = CRCCCITT(controller_firmware_bin_image, 57342, 0xFFFFFFFFu, 0);
  EXPECT_EQ(controller_firmware_bin_image[57342], crc & 0xFFFF);
  EXPECT_EQ(controller_firmware_bin_image[57343], crc >> 16);
  EXPECT_EQ(hex_image_crc(kHexK20), crc);
  EXPECT_EQ(controller_firmware_bin_image[57344], 0xFFFF);  // beyond the image: filled, never written
}

TEST_F(HexLoad, Px40OddAddressStartsAtTheWordBelow) {
  // Address 0x5003 is byte offset 3 of the window, but the data starts at offset 2. Both bytes
  // shift down by one, and offset 4 stays filled.
  ASSERT_EQ(load(kHexPx40, ext(0x0800) + rec(0, 0x5003, {0xA1, 0xB2}) + eof()), 1);
  const uint8_t* p = hex_image_data(kHexPx40);
  EXPECT_EQ(p[2], 0xA1);
  EXPECT_EQ(p[3], 0xB2);
  EXPECT_EQ(p[4], 0xFF);
}

TEST_F(HexLoad, RecordSpanningA64KBoundaryUnderOneExtendedAddress) {
  Bytes data(16);
  // Sixteen different values, so a shifted, swapped or lost byte shows in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xC0 + i);
  // Eight bytes lie below 0x08010000 and eight from there on. The address has to carry into the
  // upper half; wrapping at 16 bits would send the second eight to 0x08000000, outside the window.
  ASSERT_EQ(load(kHexGd32, ext(0x0800) + rec(0, 0xFFF8, data) + eof()), 1);
  const uint8_t* p = hex_image_data(kHexGd32) + (0x0800FFF8 - 0x08004000);
  EXPECT_EQ(Bytes(p, p + 16), data);
}

struct StopCase {
  const char* what;
  HexImage kind;
  std::string text;
  int complete;
  const char* reason;
  // Includes extended address and end records. A line with a bad checksum is not counted, but one
  // that parses and is then refused for its content is, as the four-byte extended address shows.
  int records;
  // Not enough to judge a load by: a file with only an end record ends by kHexEndRecord and is
  // still incomplete.
  HexEnd ended_by;
  int line;  // the line the load ended or stopped on
};

// What ends a load, and what the update may take: only a load that ended by its end record with
// at least one data record inside the window (anything else is not a whole image).
TEST_F(HexLoad, LineEndsAndEndsOfFile) {
  const std::string d1 = rec(0, 0x4000, {1, 2, 3, 4});
  const std::string d2 = rec(0, 0x4004, {5, 6, 7, 8});
  std::string html = "<!DOCTYPE HTML>\n<html>\n<head><title>Directory listing for /</title></head>\n";
  while (html.size() < 10240) html += "<li><a href=\"fw.hex\">fw.hex</a></li>\n";
  std::string lf_cut = fixture("display.hex");  // cut at a line end: the first 60 lines
  size_t at = 0;
  // Each pass moves to the start of the next line, so after 60 the position is just past the 60th
  // LF, and the cut text ends with a whole line.
  for (int i = 0; i < 60; ++i) at = lf_cut.find('\n', at) + 1;
  lf_cut.resize(at);
  std::string length_digit = fixture("display.hex");  // ":20..." becomes ":2G..." on line 3
  length_digit[length_digit.find("\n:20", length_digit.find('\n') + 1) + 3] = 'G';
  // In the rows around the 200 limit the line end counts too: 199 + LF and 198 + CR LF are 200 and
  // get as far as parsing, while 200 + LF and 199 + CR LF are 201 and stop the load.
  const StopCase cases[] = {
      {"LF, end record", kHexDisplay, ext(0x0800) + d1 + eof(), 1, "", 3, kHexEndRecord, 3},
      {"end record without a line end", kHexDisplay, ext(0x0800) + d1 + ":00000001FF", 1, "", 3,
       kHexEndRecord, 3},
      {"no end record, last line LF", kHexDisplay, ext(0x0800) + d1, 0, "end of file without an end record",
       2, kHexEndOfFile, 2},
      {"cut at a line end", kHexDisplay, lf_cut, 0, "end of file without an end record", 60, kHexEndOfFile,
       60},
      {"last data record without a line end", kHexDisplay, ext(0x0800) + d1 + d2.substr(0, d2.size() - 1), 0,
       "end of file without an end record", 3, kHexEndOfFile, 3},
      {"last byte CR", kHexDisplay, ext(0x0800) + d1 + ":00000001FF\r", 0, "input_file_pos >= file_size", 2,
       kHexEndStopped, 3},
      {"CR then another character", kHexDisplay, ext(0x0800) + rec(0, 0x4000, {1, 2, 3, 4}, "\rX"), 0,
       "input_file_data[input_file_pos] != 0x0A", 1, kHexEndStopped, 2},
      {"blank line", kHexDisplay, ext(0x0800) + d1 + "\n" + d2 + eof(), 0, "unreadable line 3", 2,
       kHexEndUnreadable, 3},
      {"blank CR LF line", kHexDisplay, ext(0x0800, "\r\n") + d1 + "\r\n" + d2, 0, "unreadable line 3", 2,
       kHexEndUnreadable, 3},
      {"corrupt length digit", kHexDisplay, length_digit, 0, "unreadable line 3", 2, kHexEndUnreadable, 3},
      {"an HTML page", kHexDisplay, html, 0, "unreadable line 1", 0, kHexEndUnreadable, 1},
      {"a password file", kHexGd32, "root:x:0:0:root:/root:/bin/bash\n", 0, "unreadable line 1", 0,
       kHexEndUnreadable, 1},
      {"empty file", kHexGd32, "", 0, "end of file without an end record", 0, kHexEndOfFile, 0},
      {"only an end record", kHexGd32, eof(), 0, "no data record inside the window", 1, kHexEndRecord, 1},
      {"bad checksum", kHexDisplay, ext(0x0800) + bad(d1) + eof(), 0, "HEX file parsing error", 1,
       kHexEndStopped, 2},
      {"extended address of 4 bytes", kHexK20, rec(4, 0, {0, 0x3E, 0, 0}) + eof(), 0,
       "Unexpected data for extended address in HEX file", 1, kHexEndStopped, 1},
      {"199 characters before LF", kHexDisplay, std::string(199, 'x') + "\n", 0, "unreadable line 1", 0,
       kHexEndUnreadable, 1},
      {"200 characters before LF", kHexDisplay, std::string(200, 'x') + "\n", 0,
       "Hex file line exceeds 200 chars", 0, kHexEndStopped, 1},
      {"198 characters before CR LF", kHexDisplay, std::string(198, 'x') + "\r\n", 0, "unreadable line 1", 0,
       kHexEndUnreadable, 1},
      {"199 characters before CR LF", kHexDisplay, std::string(199, 'x') + "\r\n", 0,
       "Hex file line exceeds 200 chars", 0, kHexEndStopped, 1},
      {"GD32 stops silently", kHexGd32, ext(0x0800) + bad(d1), 0, "HEX file parsing error", 1, kHexEndStopped,
       2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(load(c.kind, c.text), c.complete) << c.what;
    EXPECT_EQ(report_.complete, c.complete) << c.what;
    EXPECT_STREQ(report_.reason, c.reason) << c.what;
    EXPECT_EQ(report_.records, c.records) << c.what;
    EXPECT_EQ(report_.ended_by, c.ended_by) << c.what;
    EXPECT_EQ(report_.line, c.line) << c.what;
    // A CRC is stored only for a complete load, so a partly filled image cannot pass for a valid
    // one.
    EXPECT_EQ(report_.crc_stored, c.complete) << c.what;
    if (c.complete == 1) {
      EXPECT_EQ(hex_image_crc(c.kind), report_.crc) << c.what;
    } else {
      EXPECT_EQ(hex_image_crc(c.kind), 0xFFFFFFFFu) << c.what;  // refused: no CRC
    }
  }
  // records after the end record are never read
  ASSERT_EQ(load(kHexDisplay, ext(0x0800) + d1 + eof() + d2), 1);
  // The second data record would have put 5 here; the fill value shows that reading stopped at the
  // end record.
  EXPECT_EQ(hex_image_data(kHexDisplay)[4], 0xFF);
  EXPECT_EQ(hex_image_data(kHexDisplay)[3], 4);
}

TEST_F(HexLoad, Gd32StopsWithoutAWordWhereOthersSayWhy) {
  const std::string outside = rec(0, 0x0000, {1});  // below both windows under base 0x0800
  testing::internal::CaptureStdout();
  EXPECT_EQ(load(kHexGd32, ext(0x0800) + bad(outside)), 0);
  EXPECT_EQ(load(kHexPx40, ext(0x0800) + outside), 0);
  std::string out = testing::internal::GetCapturedStdout();
  // "HEX file" is common to both messages checked further down, so its absence covers either one.
  EXPECT_EQ(out.find("HEX file"), std::string::npos) << out;
  // Shows that the capture did collect output, so the missing message above is not just an empty
  // string.
  EXPECT_NE(out.find("file_size = "), std::string::npos) << out;
  // GoogleTest allows one stdout capture at a time, so the first has to be fetched before this one
  // starts.
  testing::internal::CaptureStdout();
  EXPECT_EQ(load(kHexK20, ext(0x003E) + outside), 0);
  // The display loader skips a record that is merely outside, so a bad checksum is needed to make
  // it stop and print.
  EXPECT_EQ(load(kHexDisplay, ext(0x0800) + bad(outside)), 0);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Unexpected address range in HEX file \r"), std::string::npos) << out;
  EXPECT_NE(out.find("HEX file parsing error \r"), std::string::npos) << out;
}

TEST_F(HexLoad, MissingFileKeepsThePreviousImage) {
  ASSERT_EQ(load(kHexGd32, ext(0x0800) + rec(0, 0x4000, {9}) + eof()), 1);
  const Bytes before = image(kHexGd32);
  // Makes sure a file exists at this path, so that the remove below has to succeed and the load
  // then finds none.
  root_.write("/iot/conf/GD32.hex", "");
  ASSERT_EQ(std::remove(root_.path("/iot/conf/GD32.hex").c_str()), 0);
  HexLoadReport r;
  // Called directly because load() would write the file again.
  EXPECT_EQ(hex_load_image(kHexGd32, &r), 0);
  EXPECT_STREQ(r.reason, "cannot open the file: No such file or directory");
  EXPECT_EQ(r.open_errno, ENOENT);
  EXPECT_EQ(r.file_size, -1);
  // Failing to open leaves the old image whole, CRC included, unlike a file that opens and is then
  // refused, after which the CRC reads 0xFFFFFFFF.
  EXPECT_EQ(image(kHexGd32), before);
}

TEST_F(HexLoad, FileLongerThanItsBufferIsCut) {
  // GD32 reads at most 300000 bytes: an end record beyond that is never seen, the cut line is the
  // last (no line end after its checksum, so it fails to parse and stops the load).
  std::string text = ext(0x0800);
  while (text.size() < 300000 - 100) text += rec(0, 0x4000, {1});
  // The loop ends at 16 + 21421 * 14 = 299910 characters, so 90 of this line are kept: the 9 of
  // the header and 81 data digits. At 192 characters it is under the line limit, so the load stops
  // on parsing and not on length.
  text += rec(0, 0x4000, Bytes(90, 0x33)) + eof();  // 192 characters, cut inside its data
  EXPECT_EQ(load(kHexGd32, text), 0);
  // The number of bytes read, not the 300114 that were written.
  EXPECT_EQ(report_.file_size, 300000);
  EXPECT_EQ(report_.ended_by, kHexEndStopped);
  EXPECT_STREQ(report_.reason, "HEX file parsing error");
}

}  // namespace
