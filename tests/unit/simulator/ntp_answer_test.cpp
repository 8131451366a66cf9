// The time responder's answers: which requests are answered, and the answer's bytes.
#include "simulator/ntp_answer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Reads a 32-bit number in network order. The bytes are widened to unsigned before the shift, so a
// high first byte does not run into the sign bit of an int.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Builds a request whose transmit stamp, bytes 40 to 47, is A0 to A7, so its copy in the answer
// can be recognised. The bound on 40 + i keeps the 47-byte request inside its buffer; len must be
// at least 3.
std::vector<uint8_t> request(uint8_t first, size_t len = 48) {
  std::vector<uint8_t> r(len, 0);
  r[0] = first;
  r[2] = 6;  // poll 2^6 s
  for (size_t i = 0; i < 8 && 40 + i < len; ++i) r[40 + i] = static_cast<uint8_t>(0xA0 + i);
  return r;
}

// The first byte holds two leap bits, three version bits and three mode bits: 0x0B is version 1,
// mode 3.
TEST(NtpAnswer, ClientRequestsAnsweredOthersNot) {
  struct Case {
    const char* what;
    std::vector<uint8_t> req;
    int version;  // of the answer; 0: no answer
  } cases[] = {
      {"the unit's request: version 1, mode 3", request(0x0B), 1},
      {"version 4 with leap bits set", request(0xE3), 4},
      {"version 3", request(0x1B), 3},
      {"mode 4 (a server's answer)", request(0x24), 0},
      {"mode 5 (broadcast)", request(0x25), 0},
      {"version 0", request(0x03), 0},
      {"version 5", request(0x2B), 0},
      {"47 bytes", request(0x0B, 47), 0},
      {"68 bytes (a MAC after the header)", request(0x0B, 68), 0},
      {"empty", {}, 0},
  };
  // The bytes all differ, so swapped stamps or halves show up.
  const sim::NtpStamp rx{0x11223344u, 0x55667788u}, tx{0x99AABBCCu, 0xDDEEFF00u};
  for (const Case& c : cases) {
    uint8_t out[sim::kNtpPacketSize];
    const size_t n = sim::ntp_answer(c.req.data(), c.req.size(), rx, tx, out);
    if (c.version == 0) {
      EXPECT_EQ(n, 0u) << c.what;
      continue;
    }
    ASSERT_EQ(n, 48u) << c.what;
    // For version 4 this is 0x24; the leap bits set in 0xE3 must not come back.
    EXPECT_EQ(out[0], (c.version << 3) | 4) << c.what << ": leap 0, the request's version, mode 4";
    EXPECT_EQ(out[1], 10) << c.what;
    EXPECT_EQ(out[2], 6) << c.what << ": the request's poll";
    EXPECT_EQ(static_cast<int8_t>(out[3]), -20) << c.what;
    EXPECT_EQ(be32(out + 4), 0u) << c.what << ": root delay";
    EXPECT_EQ(be32(out + 12), 0x7F7F0101u) << c.what;
    EXPECT_EQ(be32(out + 16), rx.seconds) << c.what << ": reference";
    EXPECT_EQ(std::vector<uint8_t>(out + 24, out + 32), std::vector<uint8_t>(c.req.begin() + 40, c.req.end()))
        << c.what << ": origin = the request's transmit stamp";
    EXPECT_EQ(be32(out + 32), rx.seconds) << c.what;
    EXPECT_EQ(be32(out + 36), rx.fraction) << c.what;
    EXPECT_EQ(be32(out + 40), tx.seconds) << c.what;
    EXPECT_EQ(be32(out + 44), tx.fraction) << c.what;
  }
}

// NTP counts from 1900, 2208988800 seconds before the Unix epoch, and keeps the low 32 bits. Thus
// 2085978496 gives exactly 2^32 and wraps to 0. The fraction is in units of 2^-32 s, so half a
// second is 0x80000000.
TEST(NtpAnswer, UnixTimeAsStamp) {
  struct Case {
    long long sec;
    long nsec;
    uint32_t seconds, fraction;
  } cases[] = {
      {0, 0, 2208988800u, 0},
      {1704067200, 0, 3913056000u, 0},  // 2024-01-01 00:00:00 UTC
      {1704067200, 500000000, 3913056000u, 0x80000000u},
      {1704067200, 250000000, 3913056000u, 0x40000000u},
      {2085978496, 0, 0, 0},     // 2036-02-07 06:28:16: the era wraps
      {-2208988800LL, 0, 0, 0},  // 1900
  };
  for (const Case& c : cases) {
    // a 32-bit time_t (ARMv7) cannot hold 1900
    if (static_cast<long long>(static_cast<time_t>(c.sec)) != c.sec) continue;
    const timespec t{static_cast<time_t>(c.sec), c.nsec};
    const sim::NtpStamp s = sim::ntp_stamp(t);
    EXPECT_EQ(s.seconds, c.seconds) << c.sec;
    EXPECT_EQ(s.fraction, c.fraction) << c.sec << "." << c.nsec;
  }
}

}  // namespace
