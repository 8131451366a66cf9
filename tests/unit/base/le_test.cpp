// The little-endian reader and writer: a field is taken only when all its bytes remain, a failed
// take leaves the cursor where it was and marks it failed, and values with the top bit set come
// out the same on a 32-bit ARM and a 64-bit PC.
#include "base/le.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(LeFields, LowByteFirstWithTheTopBitsSet) {
  const uint8_t b[] = {0xFE, 0xFF, 0x80, 0x81};
  EXPECT_EQ(get_le16(b), 0xFFFEu);
  EXPECT_EQ(get_le32(b), 0x8180FFFEu);  // no sign extension of the bytes or of the top one
  uint8_t out[4] = {};
  put_le32(out, 0x8180FFFEu);
  EXPECT_EQ(Bytes(out, out + 4), Bytes(b, b + 4));
  put_le16(out, 0xA55Au);
  EXPECT_EQ(out[0], 0x5A);
  EXPECT_EQ(out[1], 0xA5);
  uint8_t wide[8] = {};
  put_le64(wide, 0x8877665544332211ull);  // the location engine's event mask
  EXPECT_EQ(Bytes(wide, wide + 8), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
}

TEST(LeReader, ReadsAnInputOfExactlyItsFieldsAndNothingMore) {
  const Bytes in = {0x01, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, 0xAA, 0xBB};
  LeReader r(in.data(), in.size());
  uint8_t a = 0;
  uint16_t b = 0;
  uint32_t c = 0;
  int32_t d = 0;
  uint8_t tail[2] = {};
  ASSERT_TRUE(r.u8(&a));
  ASSERT_TRUE(r.u16(&b));
  ASSERT_TRUE(r.u32(&c));
  ASSERT_TRUE(r.i32(&d));
  ASSERT_TRUE(r.bytes(tail, 2));
  EXPECT_EQ(a, 0x01);
  EXPECT_EQ(b, 0x1234);
  EXPECT_EQ(c, 0x12345678u);
  EXPECT_EQ(d, -2);
  EXPECT_EQ(tail[0], 0xAA);
  EXPECT_EQ(tail[1], 0xBB);
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(r.u8(&a));  // at the end: nothing more, and the reader says so
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(a, 0x01);
}

TEST(LeReader, AShortFieldIsRefusedUntouchedAndTheReaderStaysFailed) {
  // one byte short of each width, read after a leading byte
  struct Case {
    const char* what;
    size_t len;
    bool (*take)(LeReader*);
  } cases[] = {
      {"u16 of 1", 2,
       [](LeReader* r) {
         uint16_t v = 0x5555;
         return r->u16(&v) || v != 0x5555;
       }},
      {"u32 of 3", 4,
       [](LeReader* r) {
         uint32_t v = 0x55555555;
         return r->u32(&v) || v != 0x55555555;
       }},
      {"i16 of 1", 2,
       [](LeReader* r) {
         int16_t v = 7;
         return r->i16(&v) || v != 7;
       }},
      {"bytes 4 of 3", 4,
       [](LeReader* r) {
         uint8_t v[4] = {9, 9, 9, 9};
         return r->bytes(v, 4) || v[0] != 9 || v[3] != 9;
       }},
      {"skip 4 of 3", 4, [](LeReader* r) { return r->skip(4); }},
  };
  const Bytes in = {0x10, 0x20, 0x30, 0x40};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LeReader r(in.data(), c.len);
    uint8_t first = 0;
    ASSERT_TRUE(r.u8(&first));
    EXPECT_FALSE(c.take(&r));  // refused, and the output was left alone
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.offset(), 1u);
    EXPECT_EQ(r.remaining(), c.len - 1);
    // once failed, even a field that would fit is refused: a chain of reads is checked once
    EXPECT_FALSE(r.u8(&first));
    EXPECT_EQ(first, 0x10);
  }
}

TEST(LeReader, LengthsNearTheTopOfSizeTNeverWrapTheBoundsCheck) {
  // offset + n would wrap past zero on 32 and 64 bits alike: the check must not add
  const Bytes in = {1, 2, 3};
  LeReader r(in.data(), in.size());
  ASSERT_TRUE(r.skip(1));
  EXPECT_FALSE(r.skip(std::numeric_limits<size_t>::max()));
  EXPECT_EQ(r.offset(), 1u);
  LeReader none(nullptr, 100);  // no buffer reads as empty
  uint8_t v = 0;
  EXPECT_EQ(none.remaining(), 0u);
  EXPECT_FALSE(none.u8(&v));
}

TEST(LeWriter, WritesUpToItsCapacityAndRefusesWhatDoesNotFit) {
  uint8_t buf[8];
  for (uint8_t& b : buf) b = 0xEE;
  LeWriter w(buf, 7);
  ASSERT_TRUE(w.u8(0x01));
  ASSERT_TRUE(w.i16(-2));
  ASSERT_TRUE(w.u32(0x81828384u));
  EXPECT_EQ(w.size(), 7u);
  EXPECT_EQ(w.remaining(), 0u);
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(Bytes(buf, buf + 7), (Bytes{0x01, 0xFE, 0xFF, 0x84, 0x83, 0x82, 0x81}));
  EXPECT_FALSE(w.u8(0x55));  // the eighth byte is past the capacity
  EXPECT_EQ(buf[7], 0xEE);
  EXPECT_FALSE(w.ok());

  uint8_t small[3] = {0xEE, 0xEE, 0xEE};
  LeWriter s(small, sizeof small);
  ASSERT_TRUE(s.u8(0x01));
  EXPECT_FALSE(s.u32(0x11223344u));  // three bytes short: nothing of it is written
  EXPECT_EQ(small[1], 0xEE);
  EXPECT_EQ(small[2], 0xEE);
  EXPECT_EQ(s.size(), 1u);
  const uint8_t two[2] = {7, 8};
  EXPECT_FALSE(s.bytes(two, 2));  // would fit, but the writer failed already
  EXPECT_EQ(s.size(), 1u);
  LeWriter huge(small, 3);
  EXPECT_FALSE(huge.bytes(two, std::numeric_limits<size_t>::max()));
}

}  // namespace
