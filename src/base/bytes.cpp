/*
 * Swaps the byte order of 16-bit and 32-bit values; the ntoh forms reuse the hton ones because a
 * second swap undoes the first.
 */
#include "base/bytes.h"

#include <cstring>

uint32_t m_htonl(uint32_t v) {
  // 0x11223344 becomes 0x44332211.
  return ((v & 0xFFU) << 24) | ((v & 0xFF00U) << 8) | ((v >> 8) & 0xFF00U) | (v >> 24);
}
uint32_t m_ntohl(uint32_t v) { return m_htonl(v); }
uint16_t m_htons(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }
uint16_t m_ntohs(uint16_t v) { return m_htons(v); }
uint16_t m_ntohS(uint16_t v) { return m_htons(v); }

int checkCPUendian() { return 0; }

int checkCPUenDian() {
  const uint16_t one = 1;
  uint8_t first = 0;
  std::memcpy(&first, &one, 1);
  return first == 1 ? 0 : 1;
}
