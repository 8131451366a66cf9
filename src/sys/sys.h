// Restart control and the small checksum and byte-order helpers.
#pragma once

#include <cstdint>

// Starts a detached thread that restarts the unit after 5 s. 0 when the thread started.
int reboot_system();
// Restarts the unit at once; returns only when the restart was refused.
int reboot_system_now();
// CRC-16/ARC (poly 0x8005 reflected, init 0, no final XOR). "123456789" gives 0xBB3D.
uint16_t crc16_IBM(const uint8_t* data, int len);
// Exchanges the two bytes of a 16-bit value (the unit is little-endian).
uint16_t m_ntohS(uint16_t v);
// 0: the processor is little-endian.
int checkCPUenDian();
