#include "cloud/hex_text.h"

namespace {
constexpr char kDigits[] = "0123456789ABCDEF";

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

int at_hex_to_chars(const uint8_t* src, int count, char* out, int cap) {
  if (src == nullptr || out == nullptr || count <= 0 || cap <= 0) return 0;
  int n = count;
  if (cap / 2 < n) n = cap / 2;
  for (int i = 0; i < n; ++i) {
    out[2 * i] = kDigits[src[i] >> 4];
    out[2 * i + 1] = kDigits[src[i] & 0x0F];
  }
  return 2 * n;
}

int at_chars_to_hex(const char* text, int len, uint8_t* out, int cap) {
  if (text == nullptr || out == nullptr || len <= 0 || (len & 1) != 0) return 0;
  if (len / 2 > cap) return -1;
  for (int i = 0; i < len; i += 2) {
    int hi = nibble(text[i]);
    int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return 0;
    out[i / 2] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return len / 2;
}

void ReverseTab(uint8_t* buf, int len) {
  if (buf == nullptr) return;
  for (int i = 0, j = len - 1; i < j; ++i, --j) {
    uint8_t t = buf[i];
    buf[i] = buf[j];
    buf[j] = t;
  }
}
