// Intel HEX text for test and benchmark images: data records of up to 32 bytes from a flash
// address (for word-addressed images two file bytes per address step), an extended linear
// address record wherever the upper half of the address changes, and an end record; LF ends.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace iottest {

inline std::string intel_hex(uint32_t address, const std::vector<uint8_t>& data, bool words = false) {
  constexpr size_t kRecord = 32;
  std::string out;
  char field[16];
  uint32_t upper = 0xFFFFFFFF;
  const uint32_t per_step = words ? 2 : 1;
  auto put = [&](unsigned v) {
    std::snprintf(field, sizeof field, "%02X", v & 0xFF);
    out += field;
  };
  for (size_t off = 0; off < data.size(); off += kRecord) {
    uint32_t a = address + static_cast<uint32_t>(off) / per_step;
    if ((a >> 16) != upper) {
      upper = a >> 16;
      out += ":02000004";
      put(upper >> 8);
      put(upper);
      put(0x100 - ((2 + 4 + (upper >> 8) + (upper & 0xFF)) & 0xFF));
      out += '\n';
    }
    size_t n = data.size() - off < kRecord ? data.size() - off : kRecord;
    unsigned sum = static_cast<unsigned>(n) + ((a >> 8) & 0xFF) + (a & 0xFF);
    out += ':';
    put(static_cast<unsigned>(n));
    put(a >> 8);
    put(a);
    put(0);
    for (size_t i = 0; i < n; ++i) {
      put(data[off + i]);
      sum += data[off + i];
    }
    put(0x100 - (sum & 0xFF));
    out += '\n';
  }
  return out + ":00000001FF\n";
}

// Bytes of a recognisable, never all-0xFF pattern.
inline std::vector<uint8_t> hex_pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 7 + seed) & 0x7F);
  return b;
}

}  // namespace iottest
