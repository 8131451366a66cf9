// SLIP framing (RFC 1055) of the BLE chip's serial bootloader: every request and response on the
// line is one SLIP packet. The packet ends with 0xC0 (nothing in front of it); 0xC0 inside is
// sent as DB DC and 0xDB as DB DD.
//
//   encode C0 DB 01  ->  DB DC DB DD 01 C0
#pragma once

#include <cstdint>

inline constexpr uint8_t kSlipEnd = 0xC0;
inline constexpr uint8_t kSlipEsc = 0xDB;
inline constexpr uint8_t kSlipEscEnd = 0xDC;
inline constexpr uint8_t kSlipEscEsc = 0xDD;

// Worst case of an encoded packet of n bytes: every byte escaped, plus the end byte.
constexpr uint32_t slip_encoded_max(uint32_t n) { return 2 * n + 1; }

// Encodes in[0..in_len) into out, which holds slip_encoded_max(in_len) bytes; *out_len is set.
void encode_slip(uint8_t* out, uint32_t* out_len, const uint8_t* in, uint32_t in_len);

// Results of decode_slip.
enum SlipResult : int {
  kSlipComplete = 0,    // a whole packet is in out[0..*out_len)
  kSlipIncomplete = 1,  // no end byte yet: read more
  kSlipInvalid = 2,     // DB DB, or an escape pending at the end byte
  kSlipTooLong = 3,     // the packet decodes to more than out_cap bytes (nothing written past it)
};

// Decodes the packet at the start of in[0..in_len) into out (room for out_cap bytes). An input
// that begins with 0xC0 is an empty packet. DC and DD without a DB in front are taken as they
// are. Bytes after the end byte are not looked at.
int decode_slip(uint8_t* out, uint32_t* out_len, uint32_t out_cap, const uint8_t* in, uint32_t in_len);
