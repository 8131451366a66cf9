/*
 * Turns the text of a control request into words, bytes, numbers and checked paths. The functions
 * share no state and report bad input through their return value; ctl_split() writes into the
 * caller's line, and its words point into that buffer.
 */
#include "simulator/ctl_parse.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sim {
namespace {
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
}  // namespace

int ctl_split(char* line, char** argv, int max) {
  int n = 0;
  char* c = line;
  while (*c != '\0' && n < max) {
    while (blank(*c)) ++c;
    if (*c == '\0') break;
    argv[n++] = c;
    while (*c != '\0' && !blank(*c)) ++c;
    if (*c != '\0') *c++ = '\0';
  }
  // Written even when n equals max, so argv needs room for max + 1 pointers.
  argv[n] = nullptr;
  return n;
}

long ctl_from_hex(const char* hex, uint8_t* out, size_t cap) {
  size_t len = std::strlen(hex);
  if (len % 2 != 0 || len / 2 > cap) return -1;
  for (size_t i = 0; i < len / 2; ++i) {
    int hi = nibble(hex[2 * i]);
    int lo = nibble(hex[2 * i + 1]);
    // Pairs before the bad one are already in out, so its content means nothing after -1.
    if (hi < 0 || lo < 0) return -1;
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return static_cast<long>(len / 2);
}

bool ctl_parse_u64(const char* s, uint64_t* v) {
  // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge value;
  // demanding a digit first rules both out.
  if (s == nullptr || *s < '0' || *s > '9') return false;
  char* end = nullptr;
  // Overflow shows only in errno, which strtoull does not clear on success.
  errno = 0;
  unsigned long long x = std::strtoull(s, &end, 0);
  if (errno != 0 || *end != '\0') return false;
  *v = x;
  return true;
}

bool ctl_unit_path_ok(const char* p) {
  if (p == nullptr || p[0] != '/' || std::strlen(p) > kCtlMaxUnitPath) return false;
  if (p[1] == '\0') return true;
  // every component between slashes: not empty, not ".", not ".."
  const char* comp = p + 1;
  for (;;) {
    const char* slash = std::strchr(comp, '/');
    size_t n = slash != nullptr ? static_cast<size_t>(slash - comp) : std::strlen(comp);
    // An empty last component passes, so "/run/" is accepted while "/run//x" is not.
    if (n == 0 && slash != nullptr) return false;
    if (n == 1 && comp[0] == '.') return false;
    if (n == 2 && comp[0] == '.' && comp[1] == '.') return false;
    if (slash == nullptr) return true;
    comp = slash + 1;
  }
}

}  // namespace sim
