// The ini store: one held copy of the configuration file, its line reader and its writer.
//
// The copy is one heap buffer allocated when the file is loaded (gBuffer, gBuflen), never
// terminated; every scan is bounded by gBuflen. Getters copy out of it under g_copy_lock and
// allocate nothing. Writers (loads and setters) are serialised by g_write_lock; they build the
// new content, write it atomically and swap the copy under g_copy_lock, so a getter never reads a
// copy that is being replaced.
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "config/config.h"
#include "log/log.h"
#include "platform/os.h"

namespace {

// Largest configuration file the store holds; the real file is a few hundred bytes. A larger
// file is held up to this size and left as it is.
constexpr long kIniMaxFileSize = 1L << 20;
// The configuration holds the broker password.
constexpr unsigned kIniFileMode = 0600;

std::mutex g_write_lock;  // serialises loads, frees and writes
std::mutex g_copy_lock;   // guards the copy pointer, length and held flag
char* gBuffer = nullptr;
int gBuflen = 0;
bool g_held = false;
// The held copy is the head of a file too large to hold: never written back (its tail would be
// lost). Only touched under g_write_lock.
bool g_head_only = false;
// Machine path of the loaded file; only touched under g_write_lock.
char g_path[platform::kMaxPath];

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_nocase(const char* a, int alen, const char* b) {
  int i = 0;
  for (; i < alen; ++i) {
    if (b[i] == '\0' || lower(a[i]) != lower(b[i])) return false;
  }
  return b[i] == '\0';
}

enum class Kind { kNone, kHeader, kEntry };

// One line of the copy. Offsets are into the buffer; [begin, end) ranges.
struct Line {
  int start = 0;  // first byte of the line
  int next = 0;   // first byte after the line ending (or the buffer's end)
  Kind kind = Kind::kNone;
  int name_begin = 0, name_end = 0;    // header name or entry key, trimmed
  int value_begin = 0, value_end = 0;  // entry value, trimmed; value_end is the content's end
};

// Reads the line at pos: "key = value ; comment" or "[ name ] # comment".
Line read_line(const char* buf, int len, int pos) {
  Line l;
  l.start = pos;
  int eol = pos;
  while (eol < len && buf[eol] != '\n' && buf[eol] != '\r') ++eol;
  l.next = eol < len ? eol + 1 : len;

  // A comment mark counts only outside quoted stretches.
  int cut = eol;
  bool dq = false, sq = false;
  for (int i = pos; i < eol; ++i) {
    char c = buf[i];
    if (c == '"' && !sq) {
      dq = !dq;
    } else if (c == '\'' && !dq) {
      sq = !sq;
    } else if ((c == '#' || c == ';') && !dq && !sq) {
      cut = i;
      break;
    }
  }
  int b = pos, e = cut;
  while (b < e && is_blank(buf[b])) ++b;
  while (e > b && is_blank(buf[e - 1])) --e;
  if (e == b || e - b > kIniMaxLine) return l;

  if (buf[b] == '[' && buf[e - 1] == ']' && e - b >= 2) {
    int nb = b + 1, ne = e - 1;
    while (nb < ne && is_blank(buf[nb])) ++nb;
    while (ne > nb && is_blank(buf[ne - 1])) --ne;
    l.kind = Kind::kHeader;
    l.name_begin = nb;
    l.name_end = ne;
    return l;
  }
  const void* eq_ptr = std::memchr(buf + b, '=', static_cast<size_t>(e - b));
  if (eq_ptr == nullptr) return l;
  int eq = static_cast<int>(static_cast<const char*>(eq_ptr) - buf);
  int kb = b, ke = eq;
  while (ke > kb && is_blank(buf[ke - 1])) --ke;
  int vb = eq + 1;
  while (vb < e && is_blank(buf[vb])) ++vb;
  l.kind = Kind::kEntry;
  l.name_begin = kb;
  l.name_end = ke;
  l.value_begin = vb;
  l.value_end = e;
  return l;
}

// Where section/key stand in the copy.
struct Found {
  bool section = false;
  int after_header = 0;       // first byte of the line after the section's header
  int after_last_entry = -1;  // first byte after the section's last entry line, -1 without entries
  bool entry = false;
  Line line;  // the first entry with the key
};

Found find(const char* buf, int len, const char* section, const char* key) {
  Found f;
  bool in = false;
  for (int pos = 0; pos < len;) {
    Line l = read_line(buf, len, pos);
    pos = l.next;
    if (l.kind == Kind::kHeader) {
      if (in) break;
      in = equal_nocase(buf + l.name_begin, l.name_end - l.name_begin, section);
      if (in) {
        f.section = true;
        f.after_header = l.next;
      }
    } else if (l.kind == Kind::kEntry && in) {
      f.after_last_entry = l.next;
      if (!f.entry && equal_nocase(buf + l.name_begin, l.name_end - l.name_begin, key)) {
        f.entry = true;
        f.line = l;
      }
    }
  }
  return f;
}

void swap_copy(char* buf, int len, bool held) {
  char* old = nullptr;
  {
    std::lock_guard<std::mutex> g(g_copy_lock);
    old = gBuffer;
    gBuffer = buf;
    gBuflen = len;
    g_held = held;
  }
  std::free(old);
}

// Reads the whole file into a new copy. Caller holds g_write_lock.
int load_locked(const char* machine_path) {
  swap_copy(nullptr, 0, false);
  FILE* f = std::fopen(machine_path, "rb");
  if (f == nullptr) {
    std::printf(" no_ini_file ");
    return 0;
  }
  g_head_only = false;
  struct stat st {};
  if (::fstat(fileno(f), &st) != 0 || st.st_size < 0) {
    std::fclose(f);
    std::printf(" no_ini_file ");
    return 0;
  }
  // A file beyond the limit (something appended garbage) still gives the settings of its head,
  // so the unit keeps its broker; its last line within the limit may be cut, so it is dropped.
  const bool too_large = st.st_size > kIniMaxFileSize;
  int size = static_cast<int>(too_large ? kIniMaxFileSize : st.st_size);
  if (too_large) {
    std::printf(" ini_file_too_large: %lld, first %d bytes read\n", static_cast<long long>(st.st_size), size);
    mlog(0, "%d/%s %lld bytes, more than %d: read as far as that, not rewritten\n", __LINE__, __func__,
         static_cast<long long>(st.st_size), size);
  } else {
    std::printf(" ini_file_len: %d\n", size);
  }
  char* buf = static_cast<char*>(std::malloc(size > 0 ? static_cast<size_t>(size) : 1));
  if (buf == nullptr) {
    std::fclose(f);
    return 0;
  }
  size_t got = size > 0 ? std::fread(buf, 1, static_cast<size_t>(size), f) : 0;
  std::fclose(f);
  if (too_large) {
    while (got > 0 && buf[got - 1] != '\n' && buf[got - 1] != '\r') --got;
    g_head_only = true;
  }
  swap_copy(buf, static_cast<int>(got), true);
  return 1;
}

bool has_line_end(const char* s) {
  return std::strchr(s, '\n') != nullptr || std::strchr(s, '\r') != nullptr;
}

size_t put(char* out, size_t at, const char* src, size_t n) {
  std::memcpy(out + at, src, n);
  return at + n;
}

}  // namespace

int iniFileLoad(const char* path) {
  if (path == nullptr) return 0;
  std::lock_guard<std::mutex> g(g_write_lock);
  if (!platform::map_path(path, g_path, sizeof g_path)) {
    swap_copy(nullptr, 0, false);
    std::printf(" no_ini_file ");
    return 0;
  }
  return load_locked(g_path);
}

void iniFileFree() {
  std::lock_guard<std::mutex> g(g_write_lock);
  swap_copy(nullptr, 0, false);
}

int iniGetString(const char* section, const char* key, char* out, int size, const char* def) {
  if (out == nullptr || size <= 0) return 0;
  if (section != nullptr && key != nullptr) {
    std::lock_guard<std::mutex> g(g_copy_lock);
    if (g_held) {
      Found f = find(gBuffer, gBuflen, section, key);
      if (f.entry && f.line.value_end > f.line.value_begin) {
        int vb = f.line.value_begin, ve = f.line.value_end;
        char q = gBuffer[vb];
        if (ve - vb >= 2 && (q == '"' || q == '\'') && gBuffer[ve - 1] == q) {
          ++vb;
          --ve;
        }
        int n = ve - vb < size - 1 ? ve - vb : size - 1;
        std::memcpy(out, gBuffer + vb, static_cast<size_t>(n));
        out[n] = '\0';
        return 1;
      }
    }
  }
  if (def == nullptr) def = "";
  std::snprintf(out, static_cast<size_t>(size), "%s", def);
  return 0;
}

long iniGetInt(const char* section, const char* key, long def) {
  char v[kIniMaxLine + 1];
  if (iniGetString(section, key, v, static_cast<int>(sizeof v), "") == 0) return def;
  return std::strtol(v, nullptr, 0);
}

double iniGetDouble(const char* section, const char* key, double def) {
  char v[kIniMaxLine + 1];
  if (iniGetString(section, key, v, static_cast<int>(sizeof v), "") == 0) return def;
  return std::strtod(v, nullptr);
}

int ini_value_storable(const char* section, const char* key, const char* value, int size) {
  if (section == nullptr || key == nullptr || value == nullptr || size <= 0) return 0;
  if (has_line_end(section) || has_line_end(key) || has_line_end(value)) return 0;
  const size_t kl = std::strlen(key), vl = std::strlen(value);
  if (vl == 0 || vl >= static_cast<size_t>(size)) return 0;  // empty reads as absent
  if (kl > static_cast<size_t>(kIniMaxLine) || vl > static_cast<size_t>(kIniMaxLine)) return 0;
  // The line the writer would leave, followed by what it keeps of the old one (a comment), read
  // back by the reader itself: only an entry with the same key and the very same value counts.
  char line[3 * (kIniMaxLine + 1)];
  size_t n = 0;
  {
    std::lock_guard<std::mutex> g(g_copy_lock);
    Found f = g_held ? find(gBuffer, gBuflen, section, key) : Found{};
    const char* eq = f.section ? "=" : " = ";
    n = put(line, n, key, kl);
    n = put(line, n, eq, std::strlen(eq));
    n = put(line, n, value, vl);
    if (f.entry) {
      int rest = f.line.value_end;
      while (rest < gBuflen && gBuffer[rest] != '\n' && gBuffer[rest] != '\r' && n < sizeof line)
        line[n++] = gBuffer[rest++];
    }
  }
  Line l = read_line(line, static_cast<int>(n), 0);
  if (l.kind != Kind::kEntry || !equal_nocase(line + l.name_begin, l.name_end - l.name_begin, key)) return 0;
  int vb = l.value_begin, ve = l.value_end;
  char q = line[vb];
  if (ve - vb >= 2 && (q == '"' || q == '\'') && line[ve - 1] == q) return 0;  // the reader strips them
  return static_cast<size_t>(ve - vb) == vl && std::memcmp(line + vb, value, vl) == 0 ? 1 : 0;
}

int iniSetString(const char* section, const char* key, const char* value) {
  if (section == nullptr || key == nullptr || value == nullptr) return 0;
  // The format has no way to carry a line end inside a value: it would become lines of its own.
  if (has_line_end(section) || has_line_end(key) || has_line_end(value)) {
    mlog(0, "%d/%s line end in %s refused\n", __LINE__, __func__, key);
    return 0;
  }
  std::lock_guard<std::mutex> g(g_write_lock);
  // Only writers change the copy, so it is stable while g_write_lock is held.
  if (!g_held) return 0;
  if (g_head_only) {
    mlog(0, "%d/%s %s not stored: the file is too large to rewrite\n", __LINE__, __func__, key);
    return 0;
  }
  const char* buf = gBuffer;
  const size_t len = static_cast<size_t>(gBuflen);
  const size_t sl = std::strlen(section), kl = std::strlen(key), vl = std::strlen(value);
  const size_t extra = sl + kl + vl + 16;
  if (sl > INT_MAX / 4 || kl > INT_MAX / 4 || vl > INT_MAX / 4 || len > INT_MAX - extra) return 0;
  char* out = static_cast<char*>(std::malloc(len + extra));
  if (out == nullptr) return 0;

  Found f = find(buf, gBuflen, section, key);
  size_t n = 0;
  if (f.section && f.entry) {
    // "key = old ; comment" -> "key=new ; comment": the comment and line end stay.
    n = put(out, n, buf, static_cast<size_t>(f.line.start));
    n = put(out, n, key, kl);
    n = put(out, n, "=", 1);
    n = put(out, n, value, vl);
    n = put(out, n, buf + f.line.value_end, len - static_cast<size_t>(f.line.value_end));
  } else if (f.section) {
    size_t at = static_cast<size_t>(f.after_last_entry >= 0 ? f.after_last_entry : f.after_header);
    n = put(out, n, buf, at);
    // The last line of a file may lack its line end; the new entry must not join it.
    if (at > 0 && buf[at - 1] != '\n' && buf[at - 1] != '\r') n = put(out, n, "\n", 1);
    n = put(out, n, key, kl);
    n = put(out, n, "=", 1);
    n = put(out, n, value, vl);
    n = put(out, n, "\n", 1);
    n = put(out, n, buf + at, len - at);
  } else {
    n = put(out, n, buf, len);
    n = put(out, n, "\n[", 2);
    n = put(out, n, section, sl);
    n = put(out, n, "]\n", 2);
    n = put(out, n, key, kl);
    n = put(out, n, " = ", 3);
    n = put(out, n, value, vl);
    n = put(out, n, "\n", 1);
  }

  if (atomic_write_file(g_path, out, n, kIniFileMode) != 1) {
    std::free(out);
    return 0;
  }
  // The copy follows the file; should the re-read fail, what was just written is the file.
  if (load_locked(g_path) != 1) {
    swap_copy(out, static_cast<int>(n), true);
  } else {
    std::free(out);
  }
  return 1;
}

int iniSetInt(const char* section, const char* key, int value, int base) {
  char v[24];
  if (base == 16) {
    std::snprintf(v, sizeof v, "0x%x", static_cast<unsigned>(value));
  } else if (base == 8) {
    std::snprintf(v, sizeof v, "0%o", static_cast<unsigned>(value));
  } else {
    std::snprintf(v, sizeof v, "%d", value);
  }
  return iniSetString(section, key, v);
}
