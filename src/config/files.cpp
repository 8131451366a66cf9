// The small single-purpose files beside the configuration file, the general file helpers and the
// atomic file writer under all of the service's state files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "config/config.h"
#include "log/log.h"
#include "platform/os.h"

namespace {

// The selector holds one library path: at most this much is read, and less than kSelectorMin
// bytes cannot name a library.
constexpr int kSelectorMax = 64;
constexpr int kSelectorMin = 6;
// Numeric flag files: only their first bytes count.
constexpr int kFtmModeBytes = 16;
constexpr int kTagBytes = 8;
constexpr unsigned kStateFileMode = 0644;
constexpr const char kTmpSuffix[] = ".tmp";

// One temporary name per file: a write interrupted by a power cut leaves at most one leftover,
// which the next write of that file replaces. Writers of the same file must not share it at once.
std::mutex g_atomic_lock;

// Up to len bytes from the start of a unit file; 0 when it cannot be opened.
int read_prefix(const char* unit_path, void* buf, int len) {
  if (unit_path == nullptr || buf == nullptr || len <= 0) return 0;
  platform::Path p = platform::path(unit_path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  int got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, static_cast<char*>(buf) + got, static_cast<size_t>(len - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<int>(n);
  }
  ::close(fd);
  return got;
}

// The first bytes of a unit file as a decimal number; 0 when missing or empty.
int read_number_file(const char* unit_path, int bytes) {
  char buf[kFtmModeBytes + 1];
  if (bytes > kFtmModeBytes) bytes = kFtmModeBytes;
  int n = read_prefix(unit_path, buf, bytes);
  buf[n] = '\0';
  return static_cast<int>(std::strtol(buf, nullptr, 10));
}

int write_state_file(const char* unit_path, const void* data, size_t len) {
  platform::Path p = platform::path(unit_path);
  if (p.c_str()[0] == '\0') return 0;
  return atomic_write_file(p.c_str(), data, len, kStateFileMode);
}

int write_all(int fd, const void* data, size_t len) {
  const char* d = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, d, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    d += n;
    len -= static_cast<size_t>(n);
  }
  return 1;
}

int read_selector(char* out, int size) {
  if (out == nullptr || size <= 0) return 0;
  char buf[kSelectorMax];
  int n = read_prefix(kLibSelectorPath, buf, kSelectorMax);
  if (n < kSelectorMin) return 0;
  int len = 0;
  while (len < n && buf[len] != '\r' && buf[len] != '\n' && buf[len] != '\0') ++len;
  if (len == 0) return 0;
  if (len > size - 1) len = size - 1;
  std::memcpy(out, buf, static_cast<size_t>(len));
  out[len] = '\0';
  return len;
}

int set_tag(const char* unit_path, int on) { return write_state_file(unit_path, on != 0 ? "1" : "0", 1); }

}  // namespace

int atomic_write_file(const char* machine_path, const void* data, size_t len, unsigned mode) {
  if (machine_path == nullptr || machine_path[0] == '\0' || (data == nullptr && len > 0)) return 0;
  char tmp[platform::kMaxPath];
  char dir[platform::kMaxPath];
  int n = std::snprintf(tmp, sizeof tmp, "%s%s", machine_path, kTmpSuffix);
  if (n < 0 || static_cast<size_t>(n) >= sizeof tmp) return 0;
  std::snprintf(dir, sizeof dir, "%s", machine_path);
  char* slash = std::strrchr(dir, '/');
  if (slash == nullptr) {
    std::snprintf(dir, sizeof dir, ".");
  } else if (slash == dir) {
    dir[1] = '\0';
  } else {
    *slash = '\0';
  }

  std::lock_guard<std::mutex> g(g_atomic_lock);
  ::unlink(tmp);  // a leftover of an interrupted write, or anything else in the way
  int fd = ::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    mlog(0, "%d/%s create %s failed, errno %d\n", __LINE__, __func__, tmp, errno);
    return 0;
  }
  bool ok = write_all(fd, data, len) == 1 && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp, machine_path) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp);
    mlog(0, "%d/%s write %s failed, errno %d\n", __LINE__, __func__, machine_path, err);
    return 0;
  }
  // The rename itself is durable only once the directory is.
  int dfd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 1;
}

// --- library selector -------------------------------------------------------------------------

int set_so_libiot(const char* path) {
  if (path == nullptr) return 0;
  if (write_state_file(kLibSelectorPath, path, std::strlen(path)) != 1) {
    std::printf(" fp == NULL \r");
    return 0;
  }
  return 1;
}

int get_so_libiot(char* out, int size) { return read_selector(out, size); }
int get_so_filename(char* out, int size) { return read_selector(out, size); }

// --- other small files ------------------------------------------------------------------------

int save_auth_data(const void* data, int len) {
  if (data == nullptr || len < 0) return 0;
  return write_state_file(kAuthPath, data, static_cast<size_t>(len));
}

int load_auth_data(void* out, int len) { return read_prefix(kAuthPath, out, len); }

int get_lte_ftm_mode() { return read_number_file(kFtmModePath, kFtmModeBytes); }
int get_modem_ftm_mode() { return read_number_file(kFtmModePath, kFtmModeBytes); }

int set_usb_debugauth(int on) {
  const char* mode = on == 1 ? "9" : "12";
  return write_state_file(kUsbModePath, mode, std::strlen(mode));
}

int set_foc_status(int on) { return set_tag(kFocTagPath, on); }
int get_foc_status() { return read_number_file(kFocTagPath, kTagBytes); }
int set_led_status(int on) { return set_tag(kLedTagPath, on); }
int get_led_status() { return read_number_file(kLedTagPath, kTagBytes); }
int set_bottom_led_status(int on) { return set_tag(kBtnLedTagPath, on); }
int get_bottom_led_status() { return read_number_file(kBtnLedTagPath, kTagBytes); }

// --- file helpers -----------------------------------------------------------------------------
// These write in place: callers also use them for device nodes, which cannot be renamed over.

int rewrite_buf2file(const char* path, const char* text) {
  if (text == nullptr) return 0;
  return write_buf2file(path, text, static_cast<int>(std::strlen(text)));
}

int write_buf2file(const char* path, const void* data, int len) {
  if (path == nullptr || len < 0 || (data == nullptr && len > 0)) return 0;
  platform::Path p = platform::path(path);
  FILE* f = std::fopen(p.c_str(), "wb");
  if (f == nullptr) return 0;
  size_t w = len > 0 ? std::fwrite(data, 1, static_cast<size_t>(len), f) : 0;
  bool ok = std::fclose(f) == 0 && w == static_cast<size_t>(len);
  platform::sync_all();
  return ok ? 1 : 0;
}

int read_file2buf(const char* path, void* buf, int len) {
  if (path == nullptr || buf == nullptr || len <= 0) return 0;
  platform::Path p = platform::path(path);
  FILE* f = std::fopen(p.c_str(), "r+b");
  if (f == nullptr) return 0;
  size_t n = std::fread(buf, 1, static_cast<size_t>(len), f);
  std::fclose(f);
  return static_cast<int>(n);
}

int get_file_buf(const char* path, void* buf, int len) {
  if (path == nullptr || buf == nullptr || len <= 0) return 0;
  platform::Path p = platform::path(path);
  FILE* f = std::fopen(p.c_str(), "rb");
  if (f == nullptr) return 0;
  size_t n = std::fread(buf, 1, static_cast<size_t>(len), f);
  std::fclose(f);
  return static_cast<int>(n);
}

int set_file_buf(const char* path, const char* fmt, ...) {
  if (path == nullptr || fmt == nullptr) return 0;
  platform::Path p = platform::path(path);
  FILE* f = std::fopen(p.c_str(), "wb");
  if (f == nullptr) return 0;
  va_list ap;
  va_start(ap, fmt);
  int w = std::vfprintf(f, fmt, ap);
  va_end(ap);
  bool ok = std::fclose(f) == 0 && w >= 0;
  return ok ? 1 : 0;
}

int get_filesize(const char* path) {
  if (path == nullptr) return 0;
  platform::Path p = platform::path(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  int r = ::fstat(fd, &st);
  ::close(fd);
  if (r != 0) return 0;
  int size = st.st_size > INT_MAX ? INT_MAX : static_cast<int>(st.st_size);
  std::printf(" fs_size=%d\r\n", size);
  return size;
}
