// What a model sent, cut into link frames the way the unit's bike-bus reader would.
#pragma once

#include <cstdint>
#include <vector>

#include "link/frame.h"
#include "support/le_bytes.h"
#include "support/link_frame.h"

namespace simbike_test {

using Bytes = std::vector<uint8_t>;

// Collects a model's output. sink() is the callback to register, with the Capture itself as ctx;
// it appends raw bytes, however the model splits its writes. frames() parses them from the
// beginning on each call and removes nothing, so clear() decides what the next look covers.
struct Capture {
  Bytes bytes;
  static void sink(const uint8_t* d, size_t n, void* ctx) {
    auto* c = static_cast<Capture*>(ctx);
    c->bytes.insert(c->bytes.end(), d, d + n);
  }
  // Valid frames in the bytes (the unit's reader: skips anything before a start byte).
  std::vector<Bytes> frames(int* invalid = nullptr) const {
    std::vector<Bytes> out;
    uint8_t buf[2100];
    FrameAssembler a;
    assembler_init(&a, buf, sizeof buf, LengthRule::kWord);
    int bad = 0;
    for (uint8_t b : bytes) {
      FeedResult r = assembler_feed(&a, b);
      if (r == FeedResult::kFrame) out.emplace_back(buf, buf + assembler_length(&a));
      if (r == FeedResult::kInvalid || r == FeedResult::kOversize) ++bad;
    }
    // Counts broken and oversize frames. One cut off at the end of the bytes is neither returned
    // nor counted.
    if (invalid != nullptr) *invalid = bad;
    return out;
  }
  void clear() { bytes.clear(); }
};

using iottest::frame;

inline Bytes from_template(const RequestTemplate& t, const Bytes& payload = {}) {
  Bytes out(payload.size() + kFrameOverhead);
  int n = frame_from_template(t, payload.data(), static_cast<int>(payload.size()), out.data(),
                              static_cast<int>(out.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Expects a whole frame, as frames() returns it: the range follows the frame's own length field,
// without a check against its size.
inline Bytes payload_of(const Bytes& f) {
  return Bytes(f.begin() + kOffPayload, f.begin() + kOffPayload + frame_payload_len(f.data()));
}

inline Bytes le16(unsigned v) { return iottest::le_bytes(v, 2); }
inline Bytes le32(unsigned v) { return iottest::le_bytes(v, 4); }

}  // namespace simbike_test
