// The factory port's dispatcher and every handler of its table, with frames as the tool could
// send them. Input: msg_id (2 bytes, little-endian), source address, then the payload (up to what
// a 2100-byte slot holds). The frame is built around it with a valid CRC in a buffer of exactly
// its size (ASan sees any read past it); the raw input is dispatched as well.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "link/factory.h"
#include "link/frame.h"
#include "link/mcu.h"
#include "platform/clock.h"
#include "platform/os.h"

namespace {

char g_dir[256];

// The LED nodes' directory does not exist under it: their writes fail, nothing is left behind.
void remove_root() { ::rmdir(g_dir); }

// An empty scratch root (the LED tests' writes go nowhere); the LED test's pause at a thousand
// times real speed; start-up counted as finished, so the factory-mode switch runs too.
bool setup() {
  const char* base = std::getenv("TMPDIR");
  std::snprintf(g_dir, sizeof g_dir, "%s/fuzz-factory.XXXXXX",
                base != nullptr && base[0] != '\0' ? base : "/tmp");
  if (::mkdtemp(g_dir) == nullptr) return false;
  platform::set_root(g_dir);
  std::atexit(remove_root);
  platform::set_clock_scale_for_test(1000);
  app_init_success();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  (void)ready;
  if (size > 0) factory_dispatch(data, static_cast<int>(size));
  if (size < 3) return 0;
  size_t n = size - 3;
  if (n > static_cast<size_t>(kFactorySlotBytes - kFrameOverhead)) n = kFactorySlotBytes - kFrameOverhead;
  size_t len = n + kFrameOverhead;
  std::unique_ptr<uint8_t[]> f(new uint8_t[len]);
  f[0] = kFrameStart;
  f[kOffTarget] = ADDR_UNIT;
  f[kOffSource] = data[2];
  f[kOffMsgId] = data[0];
  f[kOffMsgId + 1] = data[1];
  f[kOffPayloadLen] = static_cast<uint8_t>(n & 0xFF);
  f[kOffPayloadLen + 1] = static_cast<uint8_t>(n >> 8);
  if (n > 0) std::memcpy(f.get() + kOffPayload, data + 3, n);
  f[len - 1] = kFrameEnd;
  frame_reseal(f.get(), static_cast<int>(len));
  factory_dispatch(f.get(), static_cast<int>(len));
  return 0;
}
