/*
 * Turns a 48-byte NTP client request into the server's answer in a buffer the caller supplies. The
 * request is checked before out is written, so a refused one returns 0 and leaves the buffer
 * untouched.
 */
#include "simulator/ntp_answer.h"

#include <cstring>

namespace sim {
namespace {

constexpr uint8_t kVersionMax = 4;

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void put_stamp(uint8_t* p, NtpStamp s) {
  put32(p, s.seconds);
  put32(p + 4, s.fraction);
}

}  // namespace

NtpStamp ntp_stamp(const timespec& unix_time) {
  NtpStamp s;
  // Unsigned sums wrap, so tv_sec -1 gives 2208988799.
  s.seconds =
      static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(unix_time.tv_sec)) + kNtpUnixEpoch);
  // Below 10^9, ns shifted by 32 bits stays under 2^62; 500000000 ns gives 2147483648, half of
  // 2^32.
  uint64_t ns = unix_time.tv_nsec < 0 ? 0 : static_cast<uint64_t>(unix_time.tv_nsec) % 1000000000u;
  s.fraction = static_cast<uint32_t>((ns << 32) / 1000000000u);
  return s;
}

size_t ntp_answer(const uint8_t* request, size_t len, NtpStamp received, NtpStamp transmit,
                  uint8_t out[kNtpPacketSize]) {
  if (request == nullptr || len != kNtpPacketSize) return 0;
  const uint8_t mode = request[0] & 0x07;
  const uint8_t version = (request[0] >> 3) & 0x07;
  if (mode != kNtpModeClient || version == 0 || version > kVersionMax) return 0;
  std::memset(out, 0, kNtpPacketSize);
  out[0] = static_cast<uint8_t>((version << 3) | kNtpModeServer);  // leap 0: in sync
  out[1] = kNtpStratum;
  out[2] = request[2];
  out[3] = static_cast<uint8_t>(kNtpPrecision);
  put32(out + 12, kNtpRefId);
  put_stamp(out + 16, received);
  // Clients match an answer to their request by this echo, so the bytes are copied unchanged.
  std::memcpy(out + kNtpOffOrigin, request + kNtpOffTransmit, 8);
  put_stamp(out + kNtpOffReceive, received);
  put_stamp(out + kNtpOffTransmit, transmit);
  return kNtpPacketSize;
}

}  // namespace sim
