/*
 * Checks the conversion between bytes and hex text in both directions, and the in-place reversal
 * of a byte run. The buffers are filled with known marker bytes where a write beyond the permitted
 * length has to show up.
 */
#include "cloud/hex_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(Hex, EncodesUpperCaseHighNibbleFirstWithinCapacity) {
  const uint8_t src[] = {0x01, 0xAB, 0xFF, 0x00, 0x7E};
  // Only whole pairs are written: a capacity of 9 holds four bytes as 8 characters, and a capacity
  // of 1 holds none.
  struct Case {
    int cap;
    const char* want;
  } cases[] = {{10, "01ABFF007E"}, {64, "01ABFF007E"}, {9, "01ABFF00"}, {1, ""}, {0, ""}};
  for (const Case& c : cases) {
    char out[64];
    std::memset(out, '#', sizeof out);
    int n = at_hex_to_chars(src, 5, out, c.cap);
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.want) << "cap " << c.cap;
    EXPECT_EQ(out[n], '#') << "no terminator, nothing past the characters";
  }
}

TEST(Hex, DecodesEitherCaseAndRejectsOddOrForeignText) {
  struct Case {
    const char* text;
    int want;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"0102", 2, {0x01, 0x02}},
      {"abCDeF", 3, {0xAB, 0xCD, 0xEF}},
      {"010", 0, {}},
      {"01G2", 0, {}},
      {"01 2", 0, {}},
      {"", 0, {}},
  };
  for (const Case& c : cases) {
    uint8_t out[8] = {};
    // One bad character or an odd length rejects the whole text with 0, the same result as for
    // empty text.
    int n = at_chars_to_hex(c.text, static_cast<int>(std::strlen(c.text)), out, sizeof out);
    EXPECT_EQ(n, c.want) << c.text;
    if (n > 0) {
      EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.text;
    }
  }
}

TEST(Hex, DecodeNeverWritesPastTheCapacity) {
  uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // Six characters need three bytes, so a capacity of two gives -1, distinct from the 0 for
  // malformed text.
  EXPECT_EQ(at_chars_to_hex("010203", 6, out, 2), -1);
  EXPECT_EQ(out[2], 0xEE);
  EXPECT_EQ(at_chars_to_hex("0102", 4, out, 2), 2);
}

TEST(Hex, ReverseTabTurnsTheRunEndForEnd) {
  struct Case {
    std::string in, want;
  } cases[] = {{"abc:1883", "3881:cba"}, {"ab", "ba"}, {"a", "a"}, {"", ""}};
  for (const Case& c : cases) {
    std::vector<uint8_t> b(c.in.begin(), c.in.end());
    ReverseTab(b.data(), static_cast<int>(b.size()));
    EXPECT_EQ(std::string(b.begin(), b.end()), c.want);
  }
}

}  // namespace
