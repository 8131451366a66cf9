// The simulator's bike models take whatever the unit writes: link frames, MCU command frames and
// pass-through packets, in odd-sized chunks with pauses beyond the byte time-out between some.
// Whatever the GD32 model sends back must be whole, valid frames.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "link/frame.h"
#include "simulator/bike/gd32_model.h"
#include "simulator/bike/mcu_model.h"

namespace {

struct Check {
  uint8_t buf[kMaxBuiltFrame];
  FrameAssembler a;
};

void check_bus_output(const uint8_t* d, size_t n, void* ctx) {
  auto* c = static_cast<Check*>(ctx);
  for (size_t i = 0; i < n; ++i) {
    FeedResult r = assembler_feed(&c->a, d[i]);
    if (r == FeedResult::kInvalid || r == FeedResult::kOversize) std::abort();
  }
}

void ignore(const uint8_t*, size_t, void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // first byte: chunk size (1..16) and whether chunks are spaced beyond the byte time-out
  size_t chunk = (data[0] & 0x0F) + 1U;
  bool stalls = (data[0] & 0x10) != 0;
  ++data;
  --size;
  auto now = simbike::Clock::time_point{} + std::chrono::seconds(100);
  static Check check;
  assembler_init(&check.a, check.buf, sizeof check.buf, LengthRule::kWord);
  simbike::gd32_reset(now);
  simbike::gd32_set_output(check_bus_output, &check);
  simbike::mcu_reset(now);
  simbike::mcu_set_output(ignore, nullptr);
  simbike::mcu_set_key_line_sink(
      [](bool held, simbike::Clock::time_point t, void*) { simbike::gd32_key_line(held, t); }, nullptr);
  for (size_t off = 0; off < size; off += chunk) {
    size_t n = size - off < chunk ? size - off : chunk;
    simbike::gd32_input(data + off, n, now);
    simbike::mcu_input(data + off, n, now);
    now += stalls ? simbike::kInputByteTimeout + std::chrono::milliseconds(1) : std::chrono::milliseconds(3);
    simbike::gd32_tick(now);
    simbike::mcu_tick(now);
  }
  return 0;
}
