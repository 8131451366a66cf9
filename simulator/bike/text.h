// Bounded text replies of the models' control commands.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace simbike {

struct Text {
  char* buf;
  size_t cap;
  size_t len;
};

// Appends printf-style text, cut at the capacity; 0.
__attribute__((format(printf, 2, 3))) inline int text_add(Text* t, const char* fmt, ...) {
  if (t->len >= t->cap) return 0;
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(t->buf + t->len, t->cap - t->len, fmt, ap);
  va_end(ap);
  if (n > 0)
    t->len += static_cast<size_t>(n) < t->cap - t->len ? static_cast<size_t>(n) : t->cap - t->len - 1;
  return 0;
}

// The same for an error reply; -1.
inline int text_err(Text* t, const char* msg) {
  text_add(t, "%s", msg);
  return -1;
}

}  // namespace simbike
