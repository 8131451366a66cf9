/*
 * Byte queue in which push advances head and pop advances tail, both wrapping at capacity; equal
 * indexes mean empty.
 */
#include "base/ring_fifo.h"

int ring_fifo_init(ring_fifo_t* f, uint8_t* data, uint32_t capacity) {
  if (f == nullptr || data == nullptr || capacity == 0) return -1;
  f->data = data;
  f->capacity = capacity;
  f->head = 0;
  f->tail = 0;
  return 0;
}

int ring_fifo_isEmpty(const ring_fifo_t* f) { return f->head == f->tail ? 1 : 0; }

// With capacity 4, head 3 and tail 0 are full after three bytes: (3 + 1) % 4 is 0.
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
  // The second form applies once head has wrapped: capacity 8, head 2 and tail 6 give 4 bytes.
  return f->head >= f->tail ? f->head - f->tail : f->head + f->capacity - f->tail;
}
