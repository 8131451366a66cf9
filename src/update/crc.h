// The 32-bit CRCs of the update code.
//
// Three routines share one table of the most-significant-bit-first polynomial 0x04C11DB7 and
// differ only in how they are fed: bytes (CRCCCITT8bit), 16-bit words high byte first (CRCCCITT),
// 16-bit words low byte first, that is in memory order on this little-endian unit (CRCCCITT2).
// With initial value 0xFFFFFFFF and final XOR 0 they are CRC-32/MPEG-2, the check the device
// bootloaders run over their flash and the checksum of a pushed library.
//
// crc32_compute is the reflected CRC-32 (polynomial 0xEDB88320, as zlib and the BLE chip's DFU
// use) and can be continued over successive pieces.
#pragma once

#include <array>
#include <cstdint>

namespace crc_detail {
inline constexpr uint32_t kPolyMsb = 0x04C11DB7u;
constexpr std::array<uint32_t, 256> make_msb_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) != 0 ? (c << 1) ^ kPolyMsb : c << 1;
    t[i] = c;
  }
  return t;
}
}  // namespace crc_detail

// Entry i is i << 24 shifted through eight steps of the polynomial 0x04C11DB7 (built at compile
// time).
inline constexpr std::array<uint32_t, 256> crc32_table = crc_detail::make_msb_table();

// For each byte b: crc = table[(crc >> 24) ^ b] ^ (crc << 8); the result XOR final_xor.
// A length of 0 or less returns init ^ final_xor.
uint32_t CRCCCITT8bit(const uint8_t* data, int len, uint32_t init, uint32_t final_xor);
// The same over count 16-bit words, each fed high byte first, then low byte.
uint32_t CRCCCITT(const uint16_t* words, int count, uint32_t init, uint32_t final_xor);
// The same over count 16-bit words, each fed low byte first, then high byte.
uint32_t CRCCCITT2(const uint16_t* words, int count, uint32_t init, uint32_t final_xor);

// Reflected CRC-32 of size bytes (initial 0xFFFFFFFF, final XOR 0xFFFFFFFF). With prev non-null
// the computation continues from the CRC *prev of the bytes before.
uint32_t crc32_compute(const uint8_t* data, uint32_t size, const uint32_t* prev);
