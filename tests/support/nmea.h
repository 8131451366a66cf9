// NMEA sentences as a receiver sends them, for the tests that feed the fix model.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace iottest {

// "$" + body + "*" + checksum (the XOR of the body's bytes) + CR LF.
inline std::string nmea(const std::string& body) {
  unsigned sum = 0;
  for (char c : body) sum ^= static_cast<uint8_t>(c);
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
  return "$" + body + tail;
}

}  // namespace iottest
