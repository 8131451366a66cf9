// Hex text of cloud frames: two characters per byte, high nibble first.
#pragma once

#include <cstdint>

// Encodes count bytes as upper-case hex into out (no terminator). When cap < 2 * count only
// cap / 2 bytes are converted. Returns the characters written.
int at_hex_to_chars(const uint8_t* src, int count, char* out, int cap);

// Decodes len characters of hex text (either case) into out. Returns the bytes produced: 0
// when len is odd or a character is not a hex digit, -1 when the text does not fit cap bytes
// (nothing is written past out + cap).
int at_chars_to_hex(const char* text, int len, uint8_t* out, int cap);

// Reverses len bytes in place (the last byte becomes the first).
void ReverseTab(uint8_t* buf, int len);
