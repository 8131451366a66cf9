// The BLE chip's serial bootloader protocol (Secure DFU over a UART): requests and responses as
// SLIP packets, objects created, streamed in write requests and confirmed by CRC-32, executed.
//
//   request   opcode, values...           response   60, opcode, result (01 ok), values...
//   09 id     ping                                   60 09 01 id
//   02 00 00  packet receipt notification 0          60 02 01
//   07        get MTU                                60 07 01 MTU16
//   06 type   select object (1 command, 2 data)      60 06 01 MAX32 OFFSET32 CRC32
//   01 type SIZE32  create object                    60 01 01
//   08 data   write (no response: notifications off)
//   03        calculate CRC                          60 03 01 OFFSET32 CRC32
//   04        execute object                         60 04 01
//
// Values little-endian. A failed response of 4 or more bytes carries an extended error: the code
// reported is result * 256 + the next byte (60 01 0B 05 -> 0xB05).
//
// Results: 0 success, 1 failure, 2 the device reports another offset or CRC than was sent.
// One procedure at a time (process-wide buffers and state, no lock).
#pragma once

#include <cstdint>

// Request buffer: an opcode and up to 127 data bytes; responses decode into 128 bytes; the SLIP
// buffer holds one encoded request (every byte escaped, plus the end byte).
inline constexpr uint32_t kDfuRequestMax = 128;
inline constexpr uint32_t kDfuResponseMax = 128;
inline constexpr uint32_t kDfuSlipBufSize = 2 * kDfuRequestMax + 1;  // 257
// Largest MTU used: a chunk of (MTU - 1) / 2 - 1 bytes with its opcode fills the request buffer.
// A device reporting more is held to this (the buffers would be overrun otherwise).
inline constexpr uint16_t kDfuMtuMax = 257;
inline constexpr uint16_t kDfuMtuMin = 5;
// Longest port name ("ttyHSL2"), relative to /dev/.
inline constexpr int kDfuPortNameMax = 14;
// A read of the line returns after at most this long without a byte.
inline constexpr int kDfuReadTimeoutMs = 5000;

enum DfuOpcode : uint8_t {
  kDfuOpCreate = 0x01,
  kDfuOpReceiptNotif = 0x02,
  kDfuOpCalcCrc = 0x03,
  kDfuOpExecute = 0x04,
  kDfuOpSelect = 0x06,
  kDfuOpGetMtu = 0x07,
  kDfuOpWrite = 0x08,
  kDfuOpPing = 0x09,
  kDfuOpAbort = 0x0C,
  kDfuOpResponse = 0x60,
};
inline constexpr uint8_t kDfuResultSuccess = 0x01;
inline constexpr uint8_t kDfuObjCommand = 1;
inline constexpr uint8_t kDfuObjData = 2;

struct Port;

// The serial port record: the device name relative to "/dev/" (not copied: it must outlive the
// record's use), the open descriptor (-1 when closed) and the DFU line's engine port it is open
// on (dfu_line.h; null while closed).
struct uart_drv_t {
  const char* portName;
  int tty_fd;
  Port* line = nullptr;
};

struct dfu_obj_info_t {
  uint32_t offset;
  uint32_t crc;
  uint32_t max_size;
};

// --- line ----------------------------------------------------------------------------------
// Opens /dev/<portName> (through the unit's root) on the DFU line's engine port, raw 8N1 at the
// MCU port's speed, pending input flushed. 0, or 1 ("Invalid TTY port!" for a name longer than
// kDfuPortNameMax). The line is read by the caller's thread (no reader runs meanwhile).
int uart_drv_open(uart_drv_t* p);
int uart_drv_close(uart_drv_t* p);
// Writes every byte and waits until they are sent: 0 / 1.
int uart_drv_send(uart_drv_t* p, const uint8_t* data, uint32_t len);
// One read of at most cap bytes, waiting up to kDfuReadTimeoutMs for the first: 0 with *len set
// (at least 1), else 1.
int uart_drv_receive(uart_drv_t* p, uint8_t* out, uint32_t cap, uint32_t* len);

// --- SLIP packets --------------------------------------------------------------------------
int uart_slip_open(uart_drv_t* p);
int uart_slip_close(uart_drv_t* p);
// More than kDfuRequestMax bytes: "Cannot encode SLIP!", 1.
int uart_slip_send(uart_drv_t* p, const uint8_t* data, uint32_t len);
// Reads until one whole packet has arrived and decodes it into out (kDfuResponseMax bytes).
int uart_slip_receive(uart_drv_t* p, uint8_t* out, uint32_t* len);

// --- protocol ------------------------------------------------------------------------------
int dfu_serial_send(uart_drv_t* p, const uint8_t* req, uint32_t len);
// Receives one response into the response buffer; it must echo opcode and report success.
// *len is its length. 0 / 1.
int dfu_serial_get_rsp(uart_drv_t* p, uint8_t opcode, uint32_t* len);
// The last response received (kDfuResponseMax bytes).
const uint8_t* dfu_serial_response();

int dfu_serial_open(uart_drv_t* p);  // ping, notifications off, MTU
int dfu_serial_close(uart_drv_t* p);
int dfu_serial_ping(uart_drv_t* p, uint8_t id);
int dfu_serial_select_obj(uart_drv_t* p, uint8_t type, dfu_obj_info_t* info);
int dfu_serial_create_obj(uart_drv_t* p, uint8_t type, uint32_t size);
int dfu_serial_execute_obj(uart_drv_t* p);
int dfu_serial_stream_data_crc(uart_drv_t* p, const uint8_t* data, uint32_t len, uint32_t offset,
                               uint32_t* crc);
int dfu_serial_send_init_packet(uart_drv_t* p, const uint8_t* data, uint32_t len);
int dfu_serial_send_firmware(uart_drv_t* p, const uint8_t* data, uint32_t len);

// The MTU of the last get-MTU response, as the device reported it (0 before the first).
uint16_t dfu_serial_mtu();
// Write-request chunk for an MTU: (MTU - 1) / 2 - 1, the MTU held to kDfuMtuMax; 0 below
// kDfuMtuMin.
uint32_t dfu_chunk_size(uint16_t mtu);
