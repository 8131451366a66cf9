// The device facade: device bring-up (init_iot), version texts, the cached IMEI, the two host
// callbacks, power-on/off reasons, the delayed reboot, and the small helpers shared with the
// serial links (byte order, the byte ring FIFO, CRC-16/ARC).
//
// Operations the host calls are declared with C linkage in iotsvr.h; the rest is internal.
#pragma once

#include <cstdint>

#include "iotsvr.h"

// --- device bring-up (start-up step 3) ---------------------------------------------------------
// GPIOs, motion sensor, MCU port (a failure ends the bring-up: 0), bike-bus port, GPS. 1 when the
// bring-up steps after the MCU port report success, else 0.
int init_iotsdk();
int init_lte_gpio();
int init_lna_gpio();
int init_can_gpio();
int fw_lna_enable();
int fw_lna_disable();
int init_qx410();

// --- cached IMEI --------------------------------------------------------------------------
// Parses decimal text into the cached IMEI (null is ignored); 0 until the first call.
void set_imei(const char* text);
int64_t getimei();

// --- host callbacks (registered with init_cb, iotsvr.h) -----------------------------------------
// Passed on to the host when data (and a registered callback) is present.
void cb_bt_msg(const uint8_t* data, int len);
void cb_event_msg(const char* name, const char* value);

// --- byte order: always swap (the unit is little-endian, the MCU-port frames big-endian) --------
uint32_t m_htonl(uint32_t v);
uint32_t m_ntohl(uint32_t v);
uint16_t m_htons(uint16_t v);
uint16_t m_ntohs(uint16_t v);
// 0: little-endian.
int checkCPUendian();

// --- CRC-16/ARC (poly 0x8005 reflected, init 0, no final XOR; "123456789" -> 0xBB3D) ------------
uint16_t crc16_ibm(const uint8_t* data, int len);

// --- byte ring FIFO: holds at most capacity - 1 bytes (one cell tells full from empty) ---------
struct ring_fifo_t {
  uint8_t* data;
  uint32_t capacity;
  uint32_t head;  // next cell written
  uint32_t tail;  // next cell read
};
// -1 when a pointer is missing or capacity is 0, else 0 with both indexes 0.
int ring_fifo_init(ring_fifo_t* f, uint8_t* data, uint32_t capacity);
int ring_fifo_isEmpty(const ring_fifo_t* f);
int ring_fifo_isFull(const ring_fifo_t* f);
// -1 without a record, -2 when full, else 0.
int ring_fifo_push(ring_fifo_t* f, uint8_t byte);
// -1 without a record or output, or when empty; else 0.
int ring_fifo_pop(ring_fifo_t* f, uint8_t* out);
uint32_t get_ring_fifo_size(const ring_fifo_t* f);
