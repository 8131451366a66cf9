// Little-endian bytes of a value, as the tests spell out the records they expect: written here
// on its own, not with the service's base/le.h, so a fault there cannot hide in the expectation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace iottest {

// The low `width` bytes of v (1..4), least significant first.
inline std::vector<uint8_t> le_bytes(uint32_t v, size_t width) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < width && i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

}  // namespace iottest
