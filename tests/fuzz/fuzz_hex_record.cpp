// HEX text as a downloaded image file holds it (any bytes): one record through both record
// readers with small capacities, then the rest of the input as a file through one image's line loop.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "update/intel_hex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* line = reinterpret_cast<const char*>(data);
  const int n = size > 600 ? 600 : static_cast<int>(size);
  for (uint16_t cap : {uint16_t{0}, uint16_t{3}, uint16_t{16}}) {
    uint8_t type = 0;
    uint16_t addr = 0;
    uint8_t bytes[16];
    uint16_t count = cap;
    if (hex8bit_parse(line, n, &type, &addr, bytes, &count) == 1 && count > cap) std::abort();
    uint16_t words[16];
    count = cap;
    if (hex_parse(line, n, &type, &addr, words, &count) == 1 && (count + 1) / 2 > cap) std::abort();
  }
  // one image per input (the first byte chooses it): a whole load refills and checks an image
  if (size > 0) {
    const HexImage k = static_cast<HexImage>(data[0] % kHexImageCount);
    HexLoadReport r;
    const int done = hex_load_buffer(k, data + 1, size - 1, &r);
    if (done == 1 && hex_image_crc(k) != r.crc) std::abort();
    // a whole image is one that ended by its end record with data inside its window
    if (done == 1 && (r.ended_by != kHexEndRecord || r.in_window < 1 || r.crc_stored != 1)) std::abort();
    if (done == 0 && r.crc_stored != 0) std::abort();
    if (r.line < 0 || r.records > r.line) std::abort();
  }
  return 0;
}
