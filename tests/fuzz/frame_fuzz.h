// Shared body of the frame-assembly fuzz targets: the input is fed to one assembler variant in
// odd-sized chunks, with a byte time-out (partial frame dropped) between some chunks. The
// buffer is exactly the variant's size on the heap, so ASan catches any write past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "link/frame.h"

inline int fuzz_frame_assembly(const AssemblyVariant& v, const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // first byte: chunk size (1..16, odd sizes included) and whether chunks end in a time-out
  size_t chunk = (data[0] & 0x0F) + 1U;
  bool stalls = (data[0] & 0x10) != 0;
  ++data;
  --size;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[static_cast<size_t>(v.buffer)]);
  FrameAssembler a;
  assembler_init(&a, buf.get(), v.buffer, v.rule);
  for (size_t off = 0; off < size; off += chunk) {
    for (size_t i = off; i < size && i < off + chunk; ++i) {
      FeedResult r = assembler_feed(&a, data[i]);
      if (r == FeedResult::kFrame) {
        int n = assembler_length(&a);
        if (n < kMinFrame || n > v.buffer || check_ardel_msg_valid(buf.get(), n) != 1) std::abort();
        int want = v.rule == LengthRule::kLowByte ? buf[kOffPayloadLen] : frame_payload_len(buf.get());
        if (n != want + kFrameOverhead) std::abort();
      }
    }
    if (stalls) assembler_reset(&a);
  }
  return 0;
}
