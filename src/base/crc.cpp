#include "base/crc.h"

#include <array>

namespace {

// Reflected form of polynomial 0x8005: shifting right with 0xA001 is the same CRC as reflecting
// every byte in, shifting left with 0x8005 and reflecting the result out.
constexpr std::array<uint16_t, 256> make_arc_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = i;
    for (int b = 0; b < 8; ++b) r = (r & 1U) != 0 ? (r >> 1) ^ 0xA001U : r >> 1;
    t[i] = static_cast<uint16_t>(r);
  }
  return t;
}
constexpr std::array<uint16_t, 256> kArcTable = make_arc_table();
static_assert(kArcTable[1] == 0xC0C1 && kArcTable[255] == 0x4040);

}  // namespace

uint16_t crc16_ibm(const uint8_t* data, int len) {
  uint16_t crc = 0;
  if (data == nullptr) return crc;
  for (int i = 0; i < len; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ kArcTable[(crc ^ data[i]) & 0xFFU]);
  return crc;
}

uint16_t crc16_IBM(const uint8_t* data, int len) { return crc16_ibm(data, len); }
