// The CRC family: check values of the standard strings and how each routine is fed.
#include "update/crc.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Only a view of the literal, with no copy. The terminating zero is left out because callers pass
// the length separately.
const uint8_t* bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// A bit-by-bit CRC-32/MPEG-2 to hold the table-driven routines against.
uint32_t mpeg2_bitwise(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    // The byte enters at the top because this CRC shifts its bits out at the most significant end.
    crc ^= static_cast<uint32_t>(p[i]) << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// Entry 1 is the polynomial itself: seven shifts bring the single bit to the top, and the eighth
// drops it and applies the XOR.
TEST(Crc, TableIsTheMsbFirstPolynomial) {
  EXPECT_EQ(crc32_table[0], 0u);
  EXPECT_EQ(crc32_table[1], 0x04C11DB7u);
  EXPECT_EQ(crc32_table[0x80], 0x690CE0EEu);
  EXPECT_EQ(crc32_table[255], 0xB1F740B4u);
}

struct ByteCase {
  const char* text;
  uint32_t init;
  uint32_t final_xor;
  uint32_t want;
};

TEST(Crc, CRCCCITT8bitCheckValues) {
  const ByteCase cases[] = {
      {"123456789", 0xFFFFFFFFu, 0, 0x0376E6E7u},            // CRC-32/MPEG-2
      {"12345678", 0xFFFFFFFFu, 0, 0x49E3C2FBu},             //
      {"123456789", 0, 0, 0x89A1897Fu},                      // CRC-32/MPEG-2 without the preset
      {"123456789", 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFC891918u},  // CRC-32/BZIP2
      {"", 0x12345678u, 0xFFFFFFFFu, 0xEDCBA987u},           // empty: init ^ final
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CRCCCITT8bit(bytes(c.text), static_cast<int>(std::strlen(c.text)), c.init, c.final_xor), c.want)
        << c.text;
  }
  // A negative length is treated like an empty input, leaving init ^ final_xor: 0xA5A5A5A5 ^
  // 0x0000FFFF = 0xA5A55A5A.
  EXPECT_EQ(CRCCCITT8bit(bytes("x"), -3, 0xA5A5A5A5u, 0x0000FFFFu), 0xA5A55A5Au);
}

TEST(Crc, TableRoutineEqualsBitwiseOverAllByteValues) {
  uint8_t all[512];
  // Since 7 is odd, the sequence passes through all 256 byte values before repeating, so each
  // occurs twice in the 512 bytes.
  for (int i = 0; i < 512; ++i) all[i] = static_cast<uint8_t>(i * 7 + 3);
  EXPECT_EQ(CRCCCITT8bit(all, 512, 0xFFFFFFFFu, 0), mpeg2_bitwise(all, 512));
}

TEST(Crc, WordRoutinesDifferInByteOrderOnly) {
  // "12345678" as four little-endian words: '2''1' -> 0x3231, ...
  const uint16_t words[] = {0x3231, 0x3433, 0x3635, 0x3837};
  EXPECT_EQ(CRCCCITT2(words, 4, 0xFFFFFFFFu, 0), 0x49E3C2FBu);  // memory order: the bytes' CRC
  EXPECT_EQ(CRCCCITT(words, 4, 0xFFFFFFFFu, 0), 0x2915D198u);   // high byte first
  EXPECT_EQ(CRCCCITT(words, 0, 0xFFFFFFFFu, 0x1u), 0xFFFFFFFEu);
  // A count of zero or below reads no word and returns init ^ final, here 0 ^ 5.
  EXPECT_EQ(CRCCCITT2(words, -1, 0x0u, 0x5u), 0x5u);
}

TEST(Crc, Crc32ComputeIsReflectedAndContinues) {
  EXPECT_EQ(crc32_compute(bytes("123456789"), 9, nullptr), 0xCBF43926u);
  const uint32_t first = crc32_compute(bytes("1234"), 4, nullptr);
  // The seed is the finished result of the part before, passed by pointer; null starts a new CRC.
  // Split after "1234", the text gives the same value as in one piece.
  EXPECT_EQ(crc32_compute(bytes("56789"), 5, &first), 0xCBF43926u);
  EXPECT_EQ(crc32_compute(bytes(""), 0, nullptr), 0u);
}

}  // namespace
