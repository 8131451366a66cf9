// The 32-bit CRCs of the update code.
#include "update/crc.h"

#include <array>

namespace {

// Computes 32-bit CRCs in two bit orders, keeping no state between calls. The three table routines
// push single bytes through step, which works at the top end of the register. crc32_compute works
// at the low end, bit by bit and without the table, and can resume from an earlier result.
constexpr uint32_t kPolyReflected = 0xEDB88320u;
static_assert(crc32_table[1] == crc_detail::kPolyMsb && crc32_table[255] == 0xB1F740B4u);

inline uint32_t step(uint32_t crc, uint8_t b) { return crc32_table[((crc >> 24) ^ b) & 0xFFu] ^ (crc << 8); }

}  // namespace
uint32_t CRCCCITT8bit(const uint8_t* data, int len, uint32_t init, uint32_t final_xor) {
  if (data == nullptr || len <= 0) return init ^ final_xor;
  uint32_t crc = init;
  for (int i = 0; i < len; ++i) crc = step(crc, data[i]);
  return crc ^ final_xor;
}

uint32_t CRCCCITT(const uint16_t* words, int count, uint32_t init, uint32_t final_xor) {
  if (words == nullptr || count <= 0) return init ^ final_xor;
  uint32_t crc = init;
  for (int i = 0; i < count; ++i) {
    crc = step(crc, static_cast<uint8_t>(words[i] >> 8));
    crc = step(crc, static_cast<uint8_t>(words[i] & 0xFFu));
  }
  return crc ^ final_xor;
}

uint32_t CRCCCITT2(const uint16_t* words, int count, uint32_t init, uint32_t final_xor) {
  if (words == nullptr || count <= 0) return init ^ final_xor;
  uint32_t crc = init;
  for (int i = 0; i < count; ++i) {
    // The word 0x1234 is fed as 0x34, then 0x12.
    crc = step(crc, static_cast<uint8_t>(words[i] & 0xFFu));
    crc = step(crc, static_cast<uint8_t>(words[i] >> 8));
  }
  return crc ^ final_xor;
}

uint32_t crc32_compute(const uint8_t* data, uint32_t size, const uint32_t* prev) {
  // The returned CRC is inverted, so inverting *prev restores the register as the previous piece
  // left it. With null data the loop does not run and *prev comes back unchanged.
  uint32_t crc = prev == nullptr ? 0xFFFFFFFFu : ~*prev;
  for (uint32_t i = 0; data != nullptr && i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1u) != 0 ? (crc >> 1) ^ kPolyReflected : crc >> 1;
  }
  return ~crc;
}
