// The offline message file's record reader over arbitrary file contents.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cloud/offline.h"

namespace {
struct Source {
  const uint8_t* data;
  size_t size, pos;
};
// Hands out at most n bytes and moves pos on, so near the end the count comes back short and after
// it 0, much as reading a file does.
size_t read_mem(void* ctx, uint8_t* dst, size_t n) {
  auto* s = static_cast<Source*>(ctx);
  size_t k = s->size - s->pos < n ? s->size - s->pos : n;
  std::memcpy(dst, s->data + s->pos, k);
  s->pos += k;
  return k;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint8_t record[kOfflineMaxRecord];
  Source s{data, size, 0};
  // Only a return of 0 ends the loop.
  while (offline_read_record(read_mem, &s, record) != 0) {
  }
  return 0;
}
