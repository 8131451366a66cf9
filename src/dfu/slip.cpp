/*
 * Turns packets into escaped, end-marked bytes and back. The decoder keeps nothing between calls,
 * so after an incomplete result it must be given the packet again from its first byte, with the
 * later bytes appended.
 */
#include "dfu/slip.h"

void encode_slip(uint8_t* out, uint32_t* out_len, const uint8_t* in, uint32_t in_len) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < in_len; ++i) {
    if (in[i] == kSlipEnd) {
      out[n++] = kSlipEsc;
      out[n++] = kSlipEscEnd;
    } else if (in[i] == kSlipEsc) {
      out[n++] = kSlipEsc;
      out[n++] = kSlipEscEsc;
    } else {
      out[n++] = in[i];
    }
  }
  out[n++] = kSlipEnd;
  *out_len = n;
}

int decode_slip(uint8_t* out, uint32_t* out_len, uint32_t out_cap, const uint8_t* in, uint32_t in_len) {
  uint32_t n = 0;
  bool escaped = false;
  *out_len = 0;
  for (uint32_t i = 0; i < in_len; ++i) {
    uint8_t b = in[i];
    if (b == kSlipEnd) {
      if (escaped) return kSlipInvalid;
      *out_len = n;
      return kSlipComplete;
    }
    uint8_t v = b;
    if (escaped) {
      if (b == kSlipEscEnd) {
        v = kSlipEnd;
      } else if (b == kSlipEscEsc) {
        v = kSlipEsc;
      } else if (b == kSlipEsc) {
        return kSlipInvalid;
      }
      // any other byte after DB is taken as it is
      escaped = false;
    } else if (b == kSlipEsc) {
      escaped = true;
      continue;
    }
    // Tested only when a byte is about to be stored, so a packet of exactly out_cap bytes still
    // completes at its end byte.
    if (n >= out_cap) return kSlipTooLong;
    out[n++] = v;
  }
  return kSlipIncomplete;
}
