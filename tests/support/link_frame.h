// A link frame built by the unit's own builder, as the tests send it to the unit or expect it.
#pragma once

#include <cstdint>
#include <vector>

#include "link/frame.h"

namespace iottest {

inline std::vector<uint8_t> frame(uint8_t target, uint8_t source, uint16_t id,
                                  const std::vector<uint8_t>& payload = {}) {
  std::vector<uint8_t> out(payload.size() + kFrameOverhead);
  int n = frame_build(out.data(), static_cast<int>(out.size()), target, source, id, payload.data(),
                      static_cast<int>(payload.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace iottest
