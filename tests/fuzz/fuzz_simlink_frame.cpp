// Platform socket frames as the simulator and the library receive them: any bytes, in chunks
// whose sizes the input itself chooses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/simlink.h"

namespace {
simlink::Assembler g_asm;
size_t g_frames = 0;

void on_frame(const simlink::Header& h, const uint8_t* payload, void*) {
  if (h.length > simlink::kMaxPayload) std::abort();
  // touch every payload byte: a frame must lie inside the assembler's buffer
  uint8_t sum = 0;
  for (size_t i = 0; i < h.length; ++i) sum = static_cast<uint8_t>(sum + payload[i]);
  g_frames += sum == 0 ? 1 : 2;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  simlink::assembler_reset(&g_asm);
  // first byte: chunk size (1..256)
  size_t chunk = size > 0 ? static_cast<size_t>(data[0]) + 1 : 1;
  for (size_t off = 1; off < size; off += chunk) {
    size_t n = size - off < chunk ? size - off : chunk;
    if (!simlink::assembler_feed(&g_asm, data + off, n, on_frame, nullptr)) break;
  }
  return 0;
}
