// Byte order of the serial frames and the cloud records. The unit is little-endian and the
// frames big-endian, so every conversion swaps; no probing at run time.
#pragma once

#include <cstdint>

uint32_t m_htonl(uint32_t v);
uint32_t m_ntohl(uint32_t v);
uint16_t m_htons(uint16_t v);
uint16_t m_ntohs(uint16_t v);
// The same swap under the name the offline store and the restart control use.
uint16_t m_ntohS(uint16_t v);
// 0: little-endian. checkCPUendian answers from the build, checkCPUenDian from memory.
int checkCPUendian();
int checkCPUenDian();
