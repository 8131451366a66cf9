// Little-endian fields of the unit's records (cloud frames, update blocks and images, DFU
// requests, bike-state payloads): the one reader and writer of them. Each reads or writes
// exactly its width at p; the caller has checked that the record holds the field (a frame's
// payload_len, a response's length), as every parser of outside bytes does before it reads.
#pragma once

#include <cstddef>
#include <cstdint>

inline void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
// Unsigned value of 1 to 4 bytes (a wider width reads 4).
inline uint32_t get_le(const uint8_t* p, size_t width) {
  uint32_t v = 0;
  for (size_t i = 0; i < width && i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}
