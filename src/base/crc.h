// CRC-16/ARC (polynomial 0x8005 reflected, initial value 0, no final XOR; "123456789" gives
// 0xBB3D, no bytes give 0). Two names for one table: the MCU-port command frames call it
// crc16_ibm, the offline store crc16_IBM.
#pragma once

#include <cstdint>

uint16_t crc16_ibm(const uint8_t* data, int len);
uint16_t crc16_IBM(const uint8_t* data, int len);
