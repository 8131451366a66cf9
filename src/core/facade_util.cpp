// Byte order, CRC-16/ARC and the byte ring FIFO of the device facade.
#include <array>

#include "core/facade.h"

namespace {
// Runs at compile time. Entry i is the CRC of the single byte i: for i = 128, seven shifts bring
// the bit down to 1 and the eighth step yields 0xA001.
constexpr std::array<uint16_t, 256> make_arc_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = i;
    for (int b = 0; b < 8; ++b) r = (r & 1U) != 0 ? (r >> 1) ^ 0xA001U : r >> 1;  // 0x8005 reflected
    t[i] = static_cast<uint16_t>(r);
  }
  return t;
}
constexpr std::array<uint16_t, 256> kArcTable = make_arc_table();
}  // namespace

uint32_t m_htonl(uint32_t v) {
  // Swaps unconditionally, which suits a little-endian CPU: 0x11223344 becomes 0x44332211. The
  // swap is its own inverse, so m_ntohl reuses it.
  return ((v & 0xFFU) << 24) | ((v & 0xFF00U) << 8) | ((v >> 8) & 0xFF00U) | (v >> 24);
}
uint32_t m_ntohl(uint32_t v) { return m_htonl(v); }
uint16_t m_htons(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }
uint16_t m_ntohs(uint16_t v) { return m_htons(v); }
int checkCPUendian() { return 0; }

// Starts from 0, so null data and a length of 0 or less both give 0. The text "123456789" gives
// 0xBB3D.
uint16_t crc16_ibm(const uint8_t* data, int len) {
  uint16_t crc = 0;
  if (data == nullptr) return crc;
  for (int i = 0; i < len; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ kArcTable[(crc ^ data[i]) & 0xFFU]);
  return crc;
}

// The FIFO works in the caller's buffer, which must outlive it.
int ring_fifo_init(ring_fifo_t* f, uint8_t* data, uint32_t capacity) {
  if (f == nullptr || data == nullptr || capacity == 0) return -1;
  f->data = data;
  f->capacity = capacity;
  f->head = 0;
  f->tail = 0;
  return 0;
}

int ring_fifo_isEmpty(const ring_fifo_t* f) { return f->head == f->tail ? 1 : 0; }

// One slot stays free, since head == tail already means empty: a capacity of 8 holds 7 bytes.
int ring_fifo_isFull(const ring_fifo_t* f) { return (f->head + 1) % f->capacity == f->tail ? 1 : 0; }

int ring_fifo_push(ring_fifo_t* f, uint8_t byte) {
  if (f == nullptr) return -1;
  if (ring_fifo_isFull(f) != 0) return -2;
  f->data[f->head] = byte;
  f->head = (f->head + 1) % f->capacity;
  return 0;
}

int ring_fifo_pop(ring_fifo_t* f, uint8_t* out) {
  if (f == nullptr || out == nullptr || ring_fifo_isEmpty(f) != 0) return -1;
  *out = f->data[f->tail];
  f->tail = (f->tail + 1) % f->capacity;
  return 0;
}

uint32_t get_ring_fifo_size(const ring_fifo_t* f) {
  // When head has wrapped, the capacity is added back: head 1, tail 6, capacity 8 gives 3.
  return f->head >= f->tail ? f->head - f->tail : f->head + f->capacity - f->tail;
}
