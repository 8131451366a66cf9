/*
 * Replaces small files in one step, keeps the trial record as two text lines, and judges whether a
 * shared library is complete. A record goes from lib_trial_write through trial_write_atomic, which
 * fills a temporary file, to replace_file_atomic, which flushes and renames it. Reading parses
 * into a local record and hands it over only when both fields were found. The library check maps
 * the file and passes its bytes to lib_image_whole, which compares offsets and sizes with the
 * length.
 */
#include "update/trial.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void sync_dir_of(const char* path) {
  char dir[600];
  // A path cut by the buffer would name another directory, so nothing is flushed for it.
  if (std::snprintf(dir, sizeof dir, "%s", path) >= static_cast<int>(sizeof dir)) return;
  char* slash = std::strrchr(dir, '/');
  if (slash == nullptr) return;
  if (slash == dir) ++slash;  // a file in "/"
  *slash = '\0';
  const int dfd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

bool replace_file_atomic(const char* tmp, const char* path) {
  if (tmp == nullptr || path == nullptr) return false;
  const int fd = ::open(tmp, O_RDONLY | O_CLOEXEC);
  // The data is flushed before the rename; otherwise a power cut could leave the final name on
  // contents that never reached the disk.
  bool ok = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  ok = ok && ::rename(tmp, path) == 0;
  if (!ok) {
    ::unlink(tmp);
    return false;
  }
  // the rename is durable only once its directory is
  sync_dir_of(path);
  return true;
}

bool trial_write_atomic(const char* path, const char* data, size_t len) {
  char tmp[600];
  if (std::snprintf(tmp, sizeof tmp, "%s.tmp", path) >= static_cast<int>(sizeof tmp)) return false;
  ::unlink(tmp);
  // O_EXCL insists on a new file, which is why a leftover of an interrupted write is unlinked
  // first.
  const int fd = ::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  // A write may take only part of the data: with len 40 and 25 bytes taken, the next round writes
  // 15 from offset 25. A result of 0 counts as failure, so the loop cannot spin.
  for (size_t done = 0; ok && done < len;) {
    const ssize_t w = ::write(fd, data + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    if (ok) done += static_cast<size_t>(w);
  }
  // close stands first in the expression so that the descriptor is released even after a failed
  // write.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(tmp);
    return false;
  }
  return replace_file_atomic(tmp, path);
}

int lib_image_whole(const uint8_t* img, size_t len, const char** why) {
  const char* unused = nullptr;
  if (why == nullptr) why = &unused;
  using Ehdr = ElfW(Ehdr);
  using Phdr = ElfW(Phdr);
  using Shdr = ElfW(Shdr);
  // [off, off + n) inside the image, without overflow
  auto inside = [len](uint64_t off, uint64_t n) { return off <= len && n <= len - off; };
  Ehdr eh;
  if (img == nullptr || !inside(0, sizeof eh)) {
    *why = "shorter than an ELF header";
    return 0;
  }
  std::memcpy(&eh, img, sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) {
    *why = "not an ELF file";
    return 0;
  }
  if (eh.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_type != ET_DYN) {
    *why = "not a shared object of this machine";
    return 0;
  }
  if (eh.e_phentsize != sizeof(Phdr) || eh.e_phnum == 0 ||
      !inside(eh.e_phoff, uint64_t{eh.e_phnum} * sizeof(Phdr))) {
    *why = "program headers beyond the end";
    return 0;
  }
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Phdr ph;
    std::memcpy(&ph, img + eh.e_phoff + uint64_t{i} * sizeof ph, sizeof ph);
    // Only p_filesz counts: p_memsz may be larger, for zeroed memory that takes no room in the
    // file.
    if ((ph.p_type == PT_LOAD || ph.p_type == PT_DYNAMIC) && !inside(ph.p_offset, ph.p_filesz)) {
      *why = "a segment beyond the end";
      return 0;
    }
  }
  // Ten 64-byte headers at offset 5000 end at 5640, so an image of 5600 bytes is refused. An image
  // without section headers passes.
  if (eh.e_shnum != 0 &&
      (eh.e_shentsize != sizeof(Shdr) || !inside(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Shdr)))) {
    *why = "section headers beyond the end";
    return 0;
  }
  return 1;
}

int lib_file_whole(const char* file, const char** why) {
  const char* unused = nullptr;
  if (why == nullptr) why = &unused;
  const int fd = file != nullptr ? ::open(file, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    *why = "missing";
    return 0;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    *why = "not a file with content";
    return 0;
  }
  const size_t len = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) {
    *why = "unreadable";
    return 0;
  }
  const int ok = lib_image_whole(static_cast<const uint8_t*>(map), len, why);
  ::munmap(map, len);
  return ok;
}

bool lib_trial_read(const char* file, LibTrial* out) {
  if (file == nullptr || out == nullptr) return false;
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Zeroed and read one byte short, so the text is terminated whatever the file holds.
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
      // At most 63 characters fit, since the terminator is copied too.
      if (len > 0 && len < sizeof t.previous && line[9] == '/') {
        std::memcpy(t.previous, line + 9, len + 1);
        have_prev = true;
      }
    } else if (std::strncmp(line, "starts=", 7) == 0) {
      char* end = nullptr;
      const long v = std::strtol(line + 7, &end, 10);
      // Values such as "2x", "1000" or nothing at all are skipped as if the line were absent.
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
  // A cut text or a relative path is refused here because lib_trial_read would not take it back.
  if (n <= 0 || n >= static_cast<int>(sizeof buf) || t.previous[0] != '/') return false;
  return trial_write_atomic(file, buf, static_cast<size_t>(n));
}

// A file already absent counts as cleared, so clearing twice succeeds.
bool lib_trial_clear(const char* file) { return ::unlink(file) == 0 || errno == ENOENT; }
