#include "dfu/dfu_serial.h"

#include <cstdio>
#include <cstring>

#include "base/le.h"
#include "dfu/dfu_line.h"
#include "dfu/slip.h"
#include "link/mcu.h"
#include "link/port.h"
#include "log/log.h"
#include "platform/clock.h"
#include "update/crc.h"

namespace {

constexpr uint32_t kLogTextSize = 1024;
// Exact lengths, each the 3-byte header plus its payload: one id byte, two MTU bytes, three 32-bit
// values for select, two for the CRC.
constexpr uint32_t kPingRspLen = 4;
constexpr uint32_t kMtuRspLen = 5;
constexpr uint32_t kSelectRspLen = 15;
constexpr uint32_t kCrcRspLen = 11;
constexpr uint32_t kRspHeader = 3;  // 60, opcode, result

// Process-wide buffers of the one procedure that may run.
uint8_t dfu_request[kDfuRequestMax];
uint8_t dfu_response[kDfuResponseMax];
// Shared by both directions: receiving overwrites the frame that was sent, which works because a
// request is fully written before its answer is read.
uint8_t dfu_slip_buf[kDfuSlipBufSize];
char dfu_log_text[kLogTextSize];

// Set by dfu_serial_open. While it is 0, dfu_serial_stream_data_crc refuses to send.
uint16_t mtu = 0;

// The fields after the header of a response that dfu_serial_get_rsp took (n >= kRspHeader).
LeReader response_fields(uint32_t n) { return LeReader(dfu_response + kRspHeader, n - kRspHeader); }

// "SLIP: --> [9, 1]" at log level 3: the bytes in decimal, cut at the text buffer's end.
void log_bytes(const char* dir, const uint8_t* data, uint32_t len) {
  if (logger_get_info_level() < 3) return;
  size_t n = 0;
  dfu_log_text[0] = '\0';
  // One more entry takes at most 5 characters (", 255") and a terminator, hence the margin of 6.
  for (uint32_t i = 0; i < len && n + 6 < kLogTextSize; ++i) {
    int w = std::snprintf(dfu_log_text + n, kLogTextSize - n, i == 0 ? "%u" : ", %u", data[i]);
    if (w < 0) break;
    n += static_cast<size_t>(w);
  }
  logger_info_3("SLIP: %s [%s]", dir, dfu_log_text);
}

// The device the transfer's line is open on: the host names it, the engine keeps the pointer
// while the port is open (one procedure at a time).
char g_unit_path[6 + kDfuPortNameMax + 1];

}  // namespace

// --- line ----------------------------------------------------------------------------------

int uart_drv_open(uart_drv_t* p) {
  if (p == nullptr || p->portName == nullptr || std::strlen(p->portName) > kDfuPortNameMax) {
    logger_error("Invalid TTY port!");
    return 1;
  }
  std::snprintf(g_unit_path, sizeof g_unit_path, "/dev/%s", p->portName);
  // raw 8N1, VTIME 5 s / VMIN 0, input flushed: the set-up every port of the MCU line uses
  Port* line = dfu_line(get_mcu_baud());
  if (port_open_device(line, g_unit_path) != 1) {
    p->tty_fd = -1;
    p->line = nullptr;
    logger_error("Cannot open TTY port!");
    return 1;
  }
  p->line = line;
  p->tty_fd = port_handle(line);
  return 0;
}

int uart_drv_close(uart_drv_t* p) {
  if (p == nullptr || p->tty_fd < 0) return 0;
  if (p->line != nullptr) port_close(p->line);
  p->tty_fd = -1;
  p->line = nullptr;
  return 0;
}

int uart_drv_send(uart_drv_t* p, const uint8_t* data, uint32_t len) {
  if (p->line == nullptr || port_write(p->line, data, static_cast<int>(len)) != static_cast<int>(len)) {
    logger_error("Cannot write TTY port!");
    return 1;
  }
  if (port_drain(p->line) != 1) {
    logger_error("Cannot drain TTY TX buffer!");
    return 1;
  }
  return 0;
}

int uart_drv_receive(uart_drv_t* p, uint8_t* out, uint32_t cap, uint32_t* len) {
  *len = 0;
  // the engine's wait is measured on the service clock (a test may run it faster)
  int n = p->line != nullptr ? port_read(p->line, out, static_cast<int>(cap), kDfuReadTimeoutMs) : -1;
  if (n < 0) {
    logger_error("Cannot read TTY port!");
    return 1;
  }
  if (n == 0) {
    logger_error("Read no data from UART!");
    return 1;
  }
  *len = static_cast<uint32_t>(n);
  return 0;
}

// --- SLIP packets --------------------------------------------------------------------------

int uart_slip_open(uart_drv_t* p) { return uart_drv_open(p); }
int uart_slip_close(uart_drv_t* p) { return uart_drv_close(p); }

// SLIP escaping can turn one byte into two and adds an end marker, so the limit on len is what
// bounds the encoded frame.
int uart_slip_send(uart_drv_t* p, const uint8_t* data, uint32_t len) {
  if (len > kDfuRequestMax) {
    logger_error("Cannot encode SLIP!");
    return 1;
  }
  uint32_t n = 0;
  encode_slip(dfu_slip_buf, &n, data, len);
  return uart_drv_send(p, dfu_slip_buf, n);
}

// Reads until a whole frame has arrived. Each read has its own timeout, so a slow answer may take
// longer than one timeout in total, and the loop ends at the latest when the buffer is full.
int uart_slip_receive(uart_drv_t* p, uint8_t* out, uint32_t* len) {
  uint32_t have = 0;
  *len = 0;
  while (have < kDfuSlipBufSize) {
    uint32_t got = 0;
    if (uart_drv_receive(p, dfu_slip_buf + have, kDfuSlipBufSize - have, &got) != 0) return 1;
    have += got;
    // Decodes from the start of the buffer each time: if a 7-byte frame arrives as 4 and 3 bytes,
    // the first try is incomplete and the second sees all 7.
    int r = decode_slip(out, len, kDfuResponseMax, dfu_slip_buf, have);
    if (r == kSlipComplete) return 0;
    if (r == kSlipInvalid) {
      logger_error("Invalid SLIP packet!");
      return 1;
    }
    if (r == kSlipTooLong) {
      // a response longer than the response buffer is refused, never stored past its end
      logger_error("Response longer than %u bytes!", kDfuResponseMax);
      return 1;
    }
  }
  logger_error("UART buffer overflow!");
  return 1;
}

// --- protocol ------------------------------------------------------------------------------

const uint8_t* dfu_serial_response() { return dfu_response; }
uint16_t dfu_serial_mtu() { return mtu; }

// The largest data piece whose write request still fits the MTU when every byte is escaped. For an
// MTU of 131 within the limits it is 130 / 2 - 1 = 64: opcode and data are 65 bytes, at worst 130
// encoded, plus the end marker 131. An MTU below the minimum gives 0.
uint32_t dfu_chunk_size(uint16_t m) {
  if (m < kDfuMtuMin) return 0;
  if (m > kDfuMtuMax) m = kDfuMtuMax;
  return (static_cast<uint32_t>(m) - 1) / 2 - 1;
}

int dfu_serial_send(uart_drv_t* p, const uint8_t* req, uint32_t len) {
  log_bytes("-->", req, len);
  return uart_slip_send(p, req, len);
}

// Checks the header common to all answers, so callers test only the exact length and their own
// fields. The payload starts at dfu_response[3] and is valid until the next receive.
int dfu_serial_get_rsp(uart_drv_t* p, uint8_t opcode, uint32_t* len) {
  *len = 0;
  if (uart_slip_receive(p, dfu_response, len) != 0) return 1;
  log_bytes("<--", dfu_response, *len);
  if (*len < kRspHeader || dfu_response[0] != kDfuOpResponse || dfu_response[1] != opcode) {
    logger_error("Invalid response!");
    return 1;
  }
  if (dfu_response[2] != kDfuResultSuccess) {
    // Joins the result with the byte after it, if there is one: 0x0B and 0x07 are logged as 0xB07.
    unsigned code = *len >= 4 ? dfu_response[2] * 256u + dfu_response[3] : dfu_response[2];
    logger_error("Bad result code (0x%X)!", code);
    return 1;
  }
  return 0;
}

int dfu_serial_ping(uart_drv_t* p, uint8_t id) {
  dfu_request[0] = kDfuOpPing;
  dfu_request[1] = id;
  uint32_t n = 0;
  if (dfu_serial_send(p, dfu_request, 2) != 0 || dfu_serial_get_rsp(p, kDfuOpPing, &n) != 0) return 1;
  LeReader r = response_fields(n);
  uint8_t echoed = 0;
  if (n != kPingRspLen || !r.u8(&echoed) || echoed != id) {
    logger_error("Bad ping id!");
    return 1;
  }
  return 0;
}

int dfu_serial_open(uart_drv_t* p) {
  static uint8_t ping_id = 0;
  ++ping_id;
  if (dfu_serial_ping(p, ping_id) != 0) return 1;
  logger_info_2("Set Packet Receipt Notification %u", 0u);
  dfu_request[0] = kDfuOpReceiptNotif;
  dfu_request[1] = 0;
  dfu_request[2] = 0;
  uint32_t n = 0;
  if (dfu_serial_send(p, dfu_request, 3) != 0 || dfu_serial_get_rsp(p, kDfuOpReceiptNotif, &n) != 0) return 1;
  dfu_request[0] = kDfuOpGetMtu;
  if (dfu_serial_send(p, dfu_request, 1) != 0 || dfu_serial_get_rsp(p, kDfuOpGetMtu, &n) != 0) return 1;
  LeReader r = response_fields(n);
  uint16_t m = 0;
  if (n != kMtuRspLen || !r.u16(&m)) {
    logger_error("Invalid MTU!");
    return 1;
  }
  mtu = m;
  return 0;
}

// Sends nothing and leaves the port open, so the next object can use it; closing it is up to
// whoever opened it.
int dfu_serial_close(uart_drv_t*) { return 0; }

int dfu_serial_select_obj(uart_drv_t* p, uint8_t type, dfu_obj_info_t* info) {
  logger_info_2("Selecting Object: type:%u", type);
  dfu_request[0] = kDfuOpSelect;
  dfu_request[1] = type;
  uint32_t n = 0;
  if (dfu_serial_send(p, dfu_request, 2) != 0 || dfu_serial_get_rsp(p, kDfuOpSelect, &n) != 0) return 1;
  // "max size, offset, CRC": every object is sent from its start, the device's offset and CRC
  // are not used
  LeReader r = response_fields(n);
  uint32_t max_size = 0;
  if (n != kSelectRspLen || !r.u32(&max_size)) {
    logger_error("Invalid object response!");
    return 1;
  }
  info->max_size = max_size;
  info->offset = 0;
  info->crc = 0;
  logger_info_2("Object selected:  max_size:%u offset:%u crc:0x%08X", info->max_size, info->offset,
                info->crc);
  return 0;
}

int dfu_serial_create_obj(uart_drv_t* p, uint8_t type, uint32_t size) {
  dfu_request[0] = kDfuOpCreate;
  dfu_request[1] = type;
  put_le32(dfu_request + 2, size);
  uint32_t n = 0;
  if (dfu_serial_send(p, dfu_request, 6) != 0) return 1;
  return dfu_serial_get_rsp(p, kDfuOpCreate, &n);
}

int dfu_serial_execute_obj(uart_drv_t* p) {
  dfu_request[0] = kDfuOpExecute;
  uint32_t n = 0;
  if (dfu_serial_send(p, dfu_request, 1) != 0) return 1;
  return dfu_serial_get_rsp(p, kDfuOpExecute, &n);
}

int dfu_serial_stream_data_crc(uart_drv_t* p, const uint8_t* data, uint32_t len, uint32_t offset,
                               uint32_t* crc) {
  logger_info_2("Streaming Data: len:%u offset:%u crc:0x%08X", len, offset, *crc);
  if (data == nullptr || len == 0) return 1;
  if (mtu < kDfuMtuMin) {
    logger_error("MTU is too small to send data!");
    return 1;
  }
  uint32_t chunk = dfu_chunk_size(mtu);
  for (uint32_t sent = 0; sent < len;) {
    uint32_t n = len - sent < chunk ? len - sent : chunk;
    dfu_request[0] = kDfuOpWrite;
    std::memcpy(dfu_request + 1, data + sent, n);
    if (dfu_serial_send(p, dfu_request, n + 1) != 0) return 1;
    sent += n;
  }
  *crc = crc32_compute(data, len, crc);  // continued over the whole object stream
  dfu_request[0] = kDfuOpCalcCrc;
  uint32_t n = 0;
  if (dfu_serial_send(p, dfu_request, 1) != 0 || dfu_serial_get_rsp(p, kDfuOpCalcCrc, &n) != 0) return 1;
  LeReader r = response_fields(n);
  uint32_t got_offset = 0;
  uint32_t got_crc = 0;
  if (n != kCrcRspLen || !r.u32(&got_offset) || !r.u32(&got_crc)) {
    logger_error("Invalid CRC response!");
    return 1;
  }
  int result = 0;
  if (got_offset != offset + len) {
    logger_error("Invalid offset (%u -> %u)!", offset + len, got_offset);
    result = 2;
  }
  if (got_crc != *crc) {
    logger_error("Invalid CRC (0x%08X -> 0x%08X)!", *crc, got_crc);
    return 2;
  }
  return result;
}

int dfu_serial_send_init_packet(uart_drv_t* p, const uint8_t* data, uint32_t len) {
  logger_info_1("Sending init packet...");
  if (data == nullptr || len == 0) {
    logger_error("Invalid init packet!");
    return 1;
  }
  dfu_obj_info_t info{};
  if (dfu_serial_select_obj(p, kDfuObjCommand, &info) != 0) return 1;
  // The init packet is sent as a single object and is not split, so it must fit the device's
  // limit.
  if (info.max_size < len) {
    logger_error("Init packet too big!");
    return 1;
  }
  if (dfu_serial_create_obj(p, kDfuObjCommand, len) != 0) return 1;
  uint32_t crc = 0;
  int r = dfu_serial_stream_data_crc(p, data, len, 0, &crc);
  if (r != 0) return r;
  // Executed only after offset and CRC have matched.
  return dfu_serial_execute_obj(p);
}

int dfu_serial_send_firmware(uart_drv_t* p, const uint8_t* data, uint32_t len) {
  logger_info_1("Sending firmware file...");
  if (data == nullptr || len == 0) {
    logger_error("Invalid firmware data!");
    return 1;
  }
  dfu_obj_info_t info{};
  if (dfu_serial_select_obj(p, kDfuObjData, &info) != 0) return 1;
  // With a limit of 0 each piece would be empty and the image could not advance.
  if (info.max_size == 0) {
    logger_error("Invalid object response!");
    return 1;
  }
  uint32_t crc = 0;
  uint32_t offset = 0;
  int r = 0;
  // Cuts the image into objects of at most max_size: 10000 bytes with a limit of 4096 go as 4096,
  // 4096 and 1808. Offset and CRC run on across them.
  while (offset < len) {
    uint32_t n = len - offset < info.max_size ? len - offset : info.max_size;
    if (dfu_serial_create_obj(p, kDfuObjData, n) != 0) return 1;
    r = dfu_serial_stream_data_crc(p, data + offset, n, offset, &crc);
    if (r != 0) return r;
    offset += n;
    // An object must be executed before the next is created; the last one is left to the call
    // after the loop.
    if (offset < len && dfu_serial_execute_obj(p) != 0) return 1;
  }
  // The last object: the device checks and activates the image and may restart at once, so the
  // answer is taken off the line but not judged.
  (void)dfu_serial_execute_obj(p);
  return r;
}
