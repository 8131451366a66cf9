// SLIP decoding of what the BLE chip's bootloader sends: any bytes, decoded into the 128-byte
// response buffer; whatever decodes must encode back to the same packet, and nothing is written
// past the buffer (ASan's redzone right after it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dfu/dfu_serial.h"
#include "dfu/slip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4 * kDfuSlipBufSize) return 0;
  std::vector<uint8_t> out(kDfuResponseMax);  // heap: any write past it is caught
  uint32_t n = 0;
  int r = decode_slip(out.data(), &n, kDfuResponseMax, data, static_cast<uint32_t>(size));
  if (r != kSlipComplete) return 0;
  if (n > kDfuResponseMax) std::abort();
  std::vector<uint8_t> wire(slip_encoded_max(n));
  uint32_t w = 0;
  encode_slip(wire.data(), &w, out.data(), n);
  std::vector<uint8_t> back(kDfuResponseMax);
  uint32_t m = 0;
  if (decode_slip(back.data(), &m, kDfuResponseMax, wire.data(), w) != kSlipComplete) std::abort();
  if (m != n || std::memcmp(back.data(), out.data(), n) != 0) std::abort();
  return 0;
}
