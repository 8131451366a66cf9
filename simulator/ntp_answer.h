// The time responder's packet: the answer of an NTP server (mode 4) to a client's request
// (mode 3), as the demo's and the tests' time peer on loopback. Pure bytes in, bytes out, so the
// unit tests check the layout without a socket.
//
// Layout (48 bytes, big-endian): 0 leap(2) version(3) mode(3); 1 stratum; 2 poll; 3 precision;
// 4 root delay; 8 root dispersion; 12 reference id; 16 reference, 24 origin, 32 receive and
// 40 transmit timestamps, each seconds since 1900 (32 bits) and a binary fraction (32 bits).
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

namespace sim {

inline constexpr size_t kNtpPacketSize = 48;
inline constexpr uint8_t kNtpModeClient = 3;
inline constexpr uint8_t kNtpModeServer = 4;
inline constexpr uint8_t kNtpStratum = 10;              // a local clock, as chrony's "local stratum 10"
inline constexpr int8_t kNtpPrecision = -20;            // about a microsecond
inline constexpr uint32_t kNtpRefId = 0x7F7F0101;       // 127.127.1.1: the local clock
inline constexpr uint32_t kNtpUnixEpoch = 2208988800u;  // 1900 to 1970 in seconds
inline constexpr size_t kNtpOffOrigin = 24;
inline constexpr size_t kNtpOffReceive = 32;
inline constexpr size_t kNtpOffTransmit = 40;

struct NtpStamp {
  uint32_t seconds;   // since 1900, modulo 2^32
  uint32_t fraction;  // 1/2^32 s
};

// A Unix time (any second, also before 1970 or after 2036: the era wraps) as an NTP stamp.
NtpStamp ntp_stamp(const timespec& unix_time);

// The answer to one datagram: kNtpPacketSize bytes written to out, or 0 when the datagram is not
// a client request we answer (not exactly 48 bytes: extension fields and message authentication
// codes are not ours to check, as common servers drop such requests; not mode 3; version 0 or
// above 4). The answer carries the request's version and poll, its transmit stamp as the origin,
// received as the receive and reference stamps and transmit as the transmit stamp.
size_t ntp_answer(const uint8_t* request, size_t len, NtpStamp received, NtpStamp transmit,
                  uint8_t out[kNtpPacketSize]);

}  // namespace sim
