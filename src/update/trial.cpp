/*
 * Stores and reloads a two-line text record so that a reader meets either the old record or the
 * new one, not a mixture. The writer formats the record and passes the bytes to the atomic
 * replace; the reader looks for the same two keys and fills the caller's struct only when both
 * hold acceptable values. Nothing is kept in memory between calls.
 */
#include "update/trial.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool trial_write_atomic(const char* path, const char* data, size_t len) {
  char tmp[600];
  // snprintf returns the length it wanted, so a cut name shows here: a path of 595 characters fits
  // with its suffix, 596 is refused.
  if (std::snprintf(tmp, sizeof tmp, "%s.tmp", path) >= static_cast<int>(sizeof tmp)) return false;
  ::unlink(tmp);
  const int fd = ::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < len;) {
    const ssize_t w = ::write(fd, data + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    if (ok) done += static_cast<size_t>(w);
  }
  // Flushed before the rename, so the final name cannot come to point at data still missing from
  // the disk.
  ok = ok && ::fsync(fd) == 0;
  // close stands first in the expression so that the descriptor is released even after a failed
  // write.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp, path) == 0;
  if (!ok) {
    ::unlink(tmp);
    return false;
  }
  // the rename is durable only once its directory is
  char dir[600];
  std::snprintf(dir, sizeof dir, "%s", path);
  char* slash = std::strrchr(dir, '/');
  if (slash != nullptr && slash != dir) {
    *slash = '\0';
    const int dfd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return true;
}

bool lib_trial_read(const char* file, LibTrial* out) {
  if (file == nullptr || out == nullptr) return false;
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[256] = {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  LibTrial t;
  bool have_prev = false, have_starts = false;
  for (char* line = buf; line != nullptr && *line != '\0';) {
    char* next = std::strchr(line, '\n');
    if (next != nullptr) *next++ = '\0';
    if (std::strncmp(line, "previous=", 9) == 0) {
      const size_t len = std::strlen(line + 9);
      // At most 63 characters, leaving room for the terminator that the copy of len + 1 bytes
      // brings along.
      if (len > 0 && len < sizeof t.previous && line[9] == '/') {
        std::memcpy(t.previous, line + 9, len + 1);
        have_prev = true;
      }
    } else if (std::strncmp(line, "starts=", 7) == 0) {
      char* end = nullptr;
      const long v = std::strtol(line + 7, &end, 10);
      // "starts=" and "starts=2x" are both refused: there must be digits, and nothing after them.
      if (end != line + 7 && *end == '\0' && v >= 0 && v < 1000) {
        t.starts = static_cast<int>(v);
        have_starts = true;
      }
    }
    line = next;
  }
  if (!have_prev || !have_starts) return false;
  *out = t;
  return true;
}

bool lib_trial_write(const char* file, const LibTrial& t) {
  char buf[128];
  const int n = std::snprintf(buf, sizeof buf, "previous=%s\nstarts=%d\n", t.previous, t.starts);
  if (n <= 0 || n >= static_cast<int>(sizeof buf) || t.previous[0] != '/') return false;
  return trial_write_atomic(file, buf, static_cast<size_t>(n));
}

bool lib_trial_clear(const char* file) { return ::unlink(file) == 0 || errno == ENOENT; }
