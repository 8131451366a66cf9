// Byte ring FIFO over a caller's area: holds at most capacity - 1 bytes (one cell tells full
// from empty). One writer and one reader under the owner's lock.
#pragma once

#include <cstdint>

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
