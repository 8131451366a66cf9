// The service's loggers, console dumps, crash-log appender, DFU logger and modem-layer sink.
//
// Every line is formatted into a fixed buffer on the caller's stack and leaves in one write:
// one write(2) on an O_APPEND descriptor for the hour file (concurrent threads append whole
// lines), one fwrite on stdout for the console (stdio's own lock keeps lines whole and keeps
// them in order with the rest of the service's printf output). Nothing is allocated per line.
#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/os.h"

namespace {

// The settings are written from the SIGUSR2 handler: they must be plain lock-free stores.
static_assert(std::atomic<unsigned>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

std::atomic<unsigned> gIotlevel{0};
std::atomic<int> gIotLogtype{1};
std::atomic<unsigned> gIotLevel{0};
std::atomic<int> gIotLogType{0};
std::atomic<int> m_level{0};

struct KsLibLog {
  std::atomic<unsigned> level{KS_OL_LOG_NONE};
  std::atomic<KS_Liblog_CB> callback{nullptr};
};
KsLibLog st_ks_lib_log;

constexpr const char kLogRoot[] = "/iot/log";
constexpr const char kSegFile[] = "/iot/log/iot_seg.txt";
constexpr int kDestOff = 0;
constexpr int kDestFile = 2;
constexpr size_t kDayDirSize = 64;
constexpr size_t kHourFileSize = 128;
constexpr size_t kMkdirsWork = 512;
constexpr time_t kSecondsPerDay = 86400;
constexpr mode_t kDirMode = 0777;
// As fopen(..., "a") creates it; the umask applies.
constexpr mode_t kFileMode = 0666;

// Hex dump: 16 bytes a row, an extra gap after every 8th.
constexpr int kHexRow = 16;
constexpr int kHexGroup = 8;
constexpr const char kConsoleDash[] = "-----------------------------------";  // 35
constexpr const char kFileDash[] = "-------------------------------";         // 31
static_assert(sizeof kConsoleDash - 1 == 35 && sizeof kFileDash - 1 == 31);
// Longest text one hex row adds: 16 * "xx " + 2 gaps + line end + a second line end.
constexpr size_t kHexRowMax = kHexRow * 3 + 2 * 3 + 2 * 2;

// Which of the two leveled loggers a line belongs to.
struct Logger {
  const char* tag;  // "IOT" or "SDK"
  std::atomic<unsigned>* level;
  std::atomic<int>* dest;
  bool durable;        // the module logger's lines reach storage before the call returns
  bool console_blank;  // the module logger's console hex dump starts with an empty line
};

Logger g_service{"IOT", &gIotlevel, &gIotLogtype, false, false};
Logger g_module{"SDK", &gIotLevel, &gIotLogType, true, true};

const char* level_word(unsigned level) {
  switch (level) {
    case 0:
      return "ERROR-";
    case 1:
      return "DEBUG-";
    case 2:
      return "TRACE-";
    default:
      return "";
  }
}

// Appends to a fixed buffer; the text is cut at the end of the buffer (the terminator stays).
struct Buf {
  char* data;
  size_t cap;  // including the terminator
  size_t len = 0;

  size_t room() const { return cap - 1 - len; }
  void put(const char* s, size_t n) {
    if (n > room()) n = room();
    std::memcpy(data + len, s, n);
    len += n;
    data[len] = '\0';
  }
  void puts(const char* s) { put(s, std::strlen(s)); }
  void vprintf(const char* fmt, va_list ap) IOT_PRINTF(2, 0) {
    int n = std::vsnprintf(data + len, cap - len, fmt, ap);
    if (n < 0) {
      data[len] = '\0';
      return;
    }
    len += static_cast<size_t>(n) < cap - len ? static_cast<size_t>(n) : cap - 1 - len;
  }
  void printf(const char* fmt, ...) IOT_PRINTF(2, 3) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
  }
};

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool console_write(const char* p, size_t n) {
  size_t w = std::fwrite(p, 1, n, stdout);
  std::fflush(stdout);
  return w == n;
}

// "YYYYMMDD" of a local date; the fields are taken into their ranges so the text is always 8
// digits.
constexpr size_t kDateLen = 8;
void date8(char out[kDateLen + 1], const tm& lt) {
  auto put = [](char* p, unsigned v, int digits) {
    for (int i = digits - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
  };
  put(out, static_cast<unsigned>(lt.tm_year + 1900) % 10000U, 4);
  put(out + 4, static_cast<unsigned>(lt.tm_mon + 1) % 100U, 2);
  put(out + 6, static_cast<unsigned>(lt.tm_mday) % 100U, 2);
  out[kDateLen] = '\0';
}

void day_dir_of(char* buf, size_t size, const tm& lt) {
  char d[kDateLen + 1];
  date8(d, lt);
  std::snprintf(buf, size, "%s/%s", kLogRoot, d);
}

void day_dir_of(char* buf, size_t size, time_t t) {
  tm lt{};
  platform::local_time(t, &lt);
  day_dir_of(buf, size, lt);
}

// Opens the hour file of wall-clock second t for appending, creating its day directory when
// missing. -1 when that fails. *fresh tells whether the file was empty before this write.
int open_hour_file(time_t t, bool* fresh) {
  tm lt{};
  platform::local_time(t, &lt);
  char day[kDayDirSize];
  day_dir_of(day, sizeof day, lt);
  char hour[kHourFileSize];
  std::snprintf(hour, sizeof hour, "%s/%02u.log", day, static_cast<unsigned>(lt.tm_hour) % 100U);
  platform::Path file = platform::path(hour);
  if (file.c_str()[0] == '\0') return -1;
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0 && errno == ENOENT) {
    // first line of the day (or the directory was cleaned away): make it and try again
    iot_mkdirs(day);
    fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  }
  if (fd >= 0 && fresh != nullptr) {
    struct stat st {};
    *fresh = ::fstat(fd, &st) == 0 && st.st_size == 0;
  }
  return fd;
}

// A new hour file is only durable once its directory entry is: flush the day directory and the
// log root too (once an hour, so the cost does not matter).
void sync_dirs_of_new_file(time_t t) {
  char day[kDayDirSize];
  day_dir_of(day, sizeof day, t);
  for (const char* d : {static_cast<const char*>(day), kLogRoot}) {
    platform::Path p = platform::path(d);
    int dfd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
}

// Makes a module-logger write durable. The hour file's data is flushed rather than every file
// system: sync(2) also writes back every other file the unit has dirty, which costs far more
// per line (see bench/bench_log.cpp) and is not what makes this line durable.
void make_durable(int fd, bool fresh, time_t t) {
  ::fdatasync(fd);
  if (fresh) sync_dirs_of_new_file(t);
}

// Writes a finished text to the logger's destination. dest is the value read for the filter.
bool emit(const Logger& lg, int dest, time_t t, const char* p, size_t n) {
  if (dest != kDestFile) return console_write(p, n);
  bool fresh = false;
  int fd = open_hour_file(t, &fresh);
  if (fd < 0) return false;
  bool ok = write_all(fd, p, n);
  if (lg.durable) make_durable(fd, fresh, t);
  ::close(fd);
  return ok;
}

int log_line(const Logger& lg, unsigned level, const char* fmt, va_list ap) IOT_PRINTF(3, 0);
int log_line(const Logger& lg, unsigned level, const char* fmt, va_list ap) {
  if (level > lg.level->load(std::memory_order_relaxed)) return 0;
  int dest = lg.dest->load(std::memory_order_relaxed);
  if (dest == kDestOff) return 0;
  time_t now = platform::wall_seconds();
  char line[kLogLineMax];
  Buf b{line, sizeof line};
  b.printf("%s-%s%lld- ", lg.tag, level_word(level), static_cast<long long>(static_cast<int32_t>(now)));
  b.vprintf(fmt, ap);
  return emit(lg, dest, now, b.data, b.len) ? 1 : 0;
}

// Streams a hex dump through a fixed buffer, handing it on in whole rows: one write per buffer
// load to the file, or one fwrite to the console under stdout's lock for the whole dump.
struct HexOut {
  Buf b;
  int fd;  // -1: console
  bool ok = true;

  void flush() {
    if (b.len == 0) return;
    if (fd >= 0) {
      ok = write_all(fd, b.data, b.len) && ok;
    } else {
      ok = std::fwrite(b.data, 1, b.len, stdout) == b.len && ok;
    }
    b.len = 0;
    b.data[0] = '\0';
  }
  void need(size_t n) {
    if (b.room() < n) flush();
  }
};

// Rows of "%02x " with the group gap after every 8th byte and a line end after every 16th and
// after the last (so a multiple of 16 ends with an empty line).
void hex_body(HexOut& o, const uint8_t* data, int len, const char* gap) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < len; ++i) {
    o.need(kHexRowMax);
    char cell[3] = {kDigits[data[i] >> 4], kDigits[data[i] & 0x0f], ' '};
    o.b.put(cell, sizeof cell);
    if (i % kHexGroup == kHexGroup - 1) o.b.puts(gap);
    if (i % kHexRow == kHexRow - 1) o.b.puts("\r\n");
  }
  if (len > 0) o.b.puts("\r\n");
}

int log_hex(const Logger& lg, unsigned level, const void* data, int len) {
  if (level > lg.level->load(std::memory_order_relaxed)) return 0;
  int dest = lg.dest->load(std::memory_order_relaxed);
  if (dest == kDestOff) return 0;
  if (len < 0 || (data == nullptr && len > 0)) len = 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  char buf[kLogLineMax];
  time_t now = platform::wall_seconds();
  if (dest != kDestFile) {
    HexOut o{{buf, sizeof buf}, -1};
    flockfile(stdout);
    if (lg.console_blank) o.b.puts("\r\n");
    o.b.printf("%s\r\n", kConsoleDash);
    hex_body(o, bytes, len, "   ");
    o.need(sizeof kConsoleDash + 2);
    o.b.printf("%s\r\n", kConsoleDash);
    o.flush();
    std::fflush(stdout);
    funlockfile(stdout);
    return o.ok ? 1 : 0;
  }
  bool fresh = false;
  int fd = open_hour_file(now, &fresh);
  if (fd < 0) return 0;
  HexOut o{{buf, sizeof buf}, fd};
  o.b.printf("%s\r\n", kFileDash);
  hex_body(o, bytes, len, "  ");
  o.need(sizeof kFileDash + 2);
  o.b.printf("%s\r\n", kFileDash);
  o.flush();
  if (lg.durable) make_durable(fd, fresh, now);
  ::close(fd);
  return o.ok ? 1 : 0;
}

int console_msg(const char* sep, const char* fmt, va_list ap) IOT_PRINTF(2, 0);
int console_msg(const char* sep, const char* fmt, va_list ap) {
  timespec now = platform::wall_now();
  tm lt{};
  platform::local_time(now.tv_sec, &lt);
  char line[kLogLineMax];
  Buf b{line, sizeof line};
  b.printf("%02d/%02d %02d:%02d:%02d.%ld%s", lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec,
           static_cast<long>(now.tv_nsec / 1000 / 1000), sep);
  b.vprintf(fmt, ap);
  return console_write(b.data, b.len) ? static_cast<int>(b.len) : -1;
}

int console_hex(const char* header, const void* data, int len) {
  if (len < 0 || (data == nullptr && len > 0)) len = 0;
  char buf[kLogLineMax];
  HexOut o{{buf, sizeof buf}, -1};
  flockfile(stdout);
  o.b.puts(header);
  hex_body(o, static_cast<const uint8_t*>(data), len, "   ");
  o.need(sizeof kConsoleDash + 2);
  o.b.printf("%s\r\n", kConsoleDash);
  o.flush();
  std::fflush(stdout);
  funlockfile(stdout);
  // the result of the last print: the trailer
  return o.ok ? static_cast<int>(sizeof kConsoleDash - 1 + 2) : -1;
}

void dfu_info(int detail, const char* fmt, va_list ap) IOT_PRINTF(2, 0);
void dfu_info(int detail, const char* fmt, va_list ap) {
  if (m_level.load(std::memory_order_relaxed) < detail) return;
  char line[kLogLineMax];
  Buf b{line, sizeof line};
  b.vprintf(fmt, ap);
  b.puts("\n");
  console_write(b.data, b.len);
}

}  // namespace

// --- settings ---------------------------------------------------------------------------------

void mLogInit(int level, int type) {
  gIotlevel.store(static_cast<unsigned>(level), std::memory_order_relaxed);
  gIotLogtype.store(type, std::memory_order_relaxed);
}

void iot_log_init(unsigned level, int type) {
  gIotLevel.store(level, std::memory_order_relaxed);
  gIotLogType.store(type, std::memory_order_relaxed);
}

// --- loggers ----------------------------------------------------------------------------------

int mlog(unsigned level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = log_line(g_service, level, fmt, ap);
  va_end(ap);
  return r;
}

int mlogHex(unsigned level, const void* data, int len) { return log_hex(g_service, level, data, len); }

int kesto_log(unsigned level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_line(g_module, level, fmt, ap);
  va_end(ap);
  return 0;
}

int kesto_logHex(unsigned level, const void* data, int len) {
  log_hex(g_module, level, data, len);
  return 0;
}

// --- console helpers --------------------------------------------------------------------------

int dmsg(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = console_msg("- ", fmt, ap);
  va_end(ap);
  return r;
}

int display_msg(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = console_msg(": ", fmt, ap);
  va_end(ap);
  return r;
}

int dhex(const char* title, const void* data, int len) {
  char header[kLogLineMax / 4];
  // "%u" and then the letters "l[": the time is printed unsigned
  std::snprintf(header, sizeof header, "\r\n-[%ul[----------%s------------------------\r\n",
                static_cast<unsigned>(platform::wall_seconds()), title != nullptr ? title : "");
  return console_hex(header, data, len);
}

int display_hex(const char* title, const void* data, int len) {
  char header[kLogLineMax / 4];
  std::snprintf(header, sizeof header, "\r\n-----------%s------------------------\r\n",
                title != nullptr ? title : "");
  return console_hex(header, data, len);
}

// --- crash log --------------------------------------------------------------------------------

int mlog_seg(int header, const char* fmt, ...) {
  platform::Path p = platform::path(kSegFile);
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return 0;
  char text[kLogLineMax];
  Buf b{text, sizeof text};
  if (header > 0) {
    time_t now = platform::wall_seconds();
    char ct[32];  // ctime_r needs 26
    if (ctime_r(&now, ct) == nullptr) ct[0] = '\0';
    b.printf("\n--- %s ---\n%s --- %ld \n", kIotVersion, ct, static_cast<long>(now));
  }
  va_list ap;
  va_start(ap, fmt);
  b.vprintf(fmt, ap);
  va_end(ap);
  write_all(fd, b.data, b.len);
  return ::close(fd);
}

// --- DFU module logger ------------------------------------------------------------------------

void logger_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char line[kLogLineMax];
  Buf b{line, sizeof line};
  b.vprintf(fmt, ap);
  va_end(ap);
  std::fwrite(b.data, 1, b.len, stderr);
  console_write("\n", 1);
}

void logger_info_1(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  dfu_info(1, fmt, ap);
  va_end(ap);
}

void logger_info_2(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  dfu_info(2, fmt, ap);
  va_end(ap);
}

void logger_info_3(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  dfu_info(3, fmt, ap);
  va_end(ap);
}

void logger_set_info_level(int level) { m_level.store(level, std::memory_order_relaxed); }
int logger_get_info_level() { return m_level.load(std::memory_order_relaxed); }

// --- modem services layer sink ----------------------------------------------------------------

void KS_OL_Liblog_Level_Set(unsigned mask, KS_Liblog_CB sink) {
  st_ks_lib_log.level.store(mask, std::memory_order_relaxed);
  st_ks_lib_log.callback.store(sink, std::memory_order_release);
}

void ks_ol_log(unsigned level, const char* file, const char* func, int line, const char* fmt, ...) {
  unsigned mask = st_ks_lib_log.level.load(std::memory_order_relaxed);
  KS_Liblog_CB cb = st_ks_lib_log.callback.load(std::memory_order_acquire);
  if (cb == nullptr || (level & mask) != level) return;
  const char* base = file != nullptr ? file : "";
  for (const char* c = base; *c != '\0'; ++c) {
    if (*c == '/' || *c == '\\') base = c + 1;
  }
  char out[kKsLogLineSize];
  // the text is cut so that the final newline still fits before the terminator
  Buf b{out, sizeof out - 1};
  b.printf("[%s]%s|%03d::", base, func != nullptr ? func : "", line);
  va_list ap;
  va_start(ap, fmt);
  b.vprintf(fmt, ap);
  va_end(ap);
  out[b.len++] = '\n';
  out[b.len] = '\0';
  cb(level & mask, out);
}

// --- shared helpers ---------------------------------------------------------------------------

int iot_mkdirs(const char* unit_path) {
  char work[kMkdirsWork];
  if (!platform::map_path(unit_path, work, sizeof work)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int result = 0;
  for (char* p = work + 1; *p != '\0'; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    if (::access(work, F_OK) != 0) result = ::mkdir(work, kDirMode);
    *p = '/';
  }
  if (::access(work, F_OK) != 0) result = ::mkdir(work, kDirMode);
  return result;
}

int mkdirs(const char* unit_path) { return iot_mkdirs(unit_path); }

char* iot_get_day_dir(char* buf, int days_back) {
  day_dir_of(buf, kDayDirSize, platform::wall_seconds() - static_cast<time_t>(days_back) * kSecondsPerDay);
  return buf;
}

char* get_day_dir(char* buf, int days_back) { return iot_get_day_dir(buf, days_back); }

char* iot_get_day_date(char* buf, int days_back) {
  tm lt{};
  platform::local_time(platform::wall_seconds() - static_cast<time_t>(days_back) * kSecondsPerDay, &lt);
  date8(buf, lt);
  return buf;
}
