// HEX images made to put data where the file does not mean it: address records of the other
// kind (extended segment addresses) between the linear ones a device image uses.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "update/intel_hex.h"

namespace {

// One record ":LL AAAA TT DD.. CC" with its checksum, LF-ended.
std::string record(uint16_t address, uint8_t type, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> b = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8),
                            static_cast<uint8_t>(address), type};
  b.insert(b.end(), data.begin(), data.end());
  unsigned sum = 0;
  std::string out = ":";
  char field[4];
  for (const uint8_t v : b) {
    sum += v;
    std::snprintf(field, sizeof field, "%02X", v);
    out += field;
  }
  std::snprintf(field, sizeof field, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
  return out + field + "\n";
}

std::string linear(uint16_t upper) {
  return record(0, 4, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)});
}
std::string segment(uint16_t seg) {
  return record(0, 2, {static_cast<uint8_t>(seg >> 8), static_cast<uint8_t>(seg)});
}
std::string data16(uint16_t address, uint8_t v) { return record(address, 0, std::vector<uint8_t>(16, v)); }
const std::string kEnd = ":00000001FF\n";

int load(HexImage kind, const std::string& text, HexLoadReport* r) {
  return hex_load_buffer(kind, reinterpret_cast<const uint8_t*>(text.data()), text.size(), r);
}

// An extended segment address record moves the records after it to segment * 16 + address, below
// 1 MiB, where no device window lies: their data must not land at the linear base of the records
// before it (over the image's first bytes, which the display would then be flashed with).
TEST(HostileHex, SegmentAddressRecordMovesTheDataAfterIt) {
  const std::string text =
      linear(0x0800) + data16(0x4000, 0x11) + segment(0x1000) + data16(0x4000, 0x22) + kEnd;
  HexLoadReport r;
  // the display skips a record outside its window and goes on
  ASSERT_EQ(load(kHexDisplay, text, &r), 1) << r.reason;
  const uint8_t* img = hex_image_data(kHexDisplay);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(img[i], 0x11) << "byte " << i;
  EXPECT_EQ(r.in_window, 1);
  // the GD32 board's loader stops at a record outside its window: no image
  EXPECT_EQ(load(kHexGd32, text, &r), 0);
  // a linear record after it sets the base again
  const std::string back = linear(0x0800) + segment(0x1000) + linear(0x0800) + data16(0x4010, 0x33) + kEnd;
  ASSERT_EQ(load(kHexGd32, back, &r), 1) << r.reason;
  EXPECT_EQ(hex_image_data(kHexGd32)[0x10], 0x33);
  // a segment record with other than two data bytes is no address
  EXPECT_EQ(load(kHexDisplay, linear(0x0800) + record(0, 2, {0x10}) + data16(0x4000, 1) + kEnd, &r), 0);
}

}  // namespace
