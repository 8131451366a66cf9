// Power management of the unit's world: the wake events of the platform's power-management daemon
// written into the unit's pipe, the power and USB gadget nodes with every write the unit makes
// recorded, and the host's backup-battery report the launcher passes on (launcher/power_host.h).
//
// The nodes are the sandbox's plain files (/sys/power/{wake_lock,wake_unlock,autosleep} and the
// android_usb dusb/enable pair). Each time the unit closes one after writing, the content (up to
// its first NUL) is appended to /run/power.log as "<UTC time with ms> <unit path> <text>".
//
//   iot-sim ctl model power wake ID           the daemon's event: ID (0-9999) as decimal text
//   iot-sim ctl model power battery backup [MV] | main
//   iot-sim ctl model power status            current node texts, writes recorded, battery
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "simulator/dir_watch.h"
#include "simulator/loop.h"
#include "simulator/model.h"

namespace {

constexpr const char kWakeFifo[] = "/tmp/wakemsgid_fifo";
constexpr const char kLog[] = "/run/power.log";
constexpr const char kBatteryReport[] = "/run/backup_battery";
constexpr int kDefaultBackupMv = 3700;

struct Dir {
  const char* unit_dir;
  const char* names[3];
};
constexpr Dir kDirs[] = {
    {"/sys/power", {"wake_lock", "wake_unlock", "autosleep"}},
    {"/sys/devices/virtual/android_usb/android0", {"dusb", "enable", nullptr}},
};

unsigned long g_writes = 0;
unsigned long g_events = 0;

bool watched_name(const Dir& d, const char* name) {
  for (const char* n : d.names) {
    if (n != nullptr && std::strcmp(n, name) == 0) return true;
  }
  return false;
}

// The node's text up to its first NUL, control bytes shown as '.'.
size_t read_text(const char* unit_path, char* out, size_t cap) {
  out[0] = '\0';
  const int fd = ::open(sim::world_path(unit_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = ::read(fd, out, cap - 1);
  ::close(fd);
  size_t len = n > 0 ? static_cast<size_t>(n) : 0;
  out[len] = '\0';
  len = std::strlen(out);
  while (len > 0 && (out[len - 1] == '\n' || out[len - 1] == '\r')) out[--len] = '\0';
  for (size_t i = 0; i < len; ++i) {
    if (static_cast<unsigned char>(out[i]) < 0x20) out[i] = '.';
  }
  return len;
}

void record(const char* unit_path) {
  char text[64];
  read_text(unit_path, text, sizeof text);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm t{};
  gmtime_r(&now.tv_sec, &t);
  char line[256];
  const int n = std::snprintf(line, sizeof line, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ %s %s\n",
                              t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                              now.tv_nsec / 1000000, unit_path, text);
  const int fd = ::open(sim::world_path(kLog).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (n > 0 && ::write(fd, line, static_cast<size_t>(n)) == n) ++g_writes;
  ::close(fd);
}

// A write the unit finished (a close after writing) in one of the watched directories.
void on_write(const char* name, uint32_t, void* ctx) {
  const Dir& d = *static_cast<const Dir*>(ctx);
  ++g_events;
  if (name[0] == '\0' || !watched_name(d, name)) return;
  char unit_path[160];
  std::snprintf(unit_path, sizeof unit_path, "%s/%s", d.unit_dir, name);
  record(unit_path);
}

bool start(const sim::World&) {
  for (const Dir& d : kDirs) {
    if (sim::dir_watch_add(sim::world_path(d.unit_dir).c_str(), IN_CLOSE_WRITE, on_write,
                           const_cast<Dir*>(&d)) != 0) {
      std::fprintf(stderr, "iot-sim: power: cannot watch %s: %s\n", d.unit_dir, sim::dir_watch_error());
      return false;
    }
  }
  return true;
}

// A whole number in [lo, hi], nothing else.
bool number(const char* s, long lo, long hi, long* out) {
  if (s == nullptr || *s == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

int wake(long id, char* out, size_t cap, size_t* len) {
  // Non-blocking: without a reader (the unit's monitor runs only after init_lpm) nothing waits.
  const int fd = ::open(sim::world_path(kWakeFifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return sim::model_reply(
        out, cap, len, -1, "%s\n",
        errno == ENXIO ? "no reader (the unit's wake monitor is not running)" : std::strerror(errno));
  }
  char text[8];
  const int n = std::snprintf(text, sizeof text, "%ld", id);
  const ssize_t w = ::write(fd, text, static_cast<size_t>(n));
  ::close(fd);
  if (w != n) return sim::model_reply(out, cap, len, -1, "write: %s\n", std::strerror(errno));
  return sim::model_reply(out, cap, len, 0, "wake %s\n", text);
}

int battery(int mv, int state, char* out, size_t cap, size_t* len) {
  const sim::WorldPath p = sim::world_path(kBatteryReport);
  char tmp[620];
  std::snprintf(tmp, sizeof tmp, "%s.new", p.c_str());
  const int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return sim::model_reply(out, cap, len, -1, "%s\n", std::strerror(errno));
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%d %d\n", mv, state);
  const bool ok = ::write(fd, text, static_cast<size_t>(n)) == n;
  ::close(fd);
  if (!ok || ::rename(tmp, p.c_str()) != 0)
    return sim::model_reply(out, cap, len, -1, "%s\n", std::strerror(errno));
  return sim::model_reply(out, cap, len, 0, "battery %s %d mV\n", state == 1 ? "backup" : "main", mv);
}

int status(char* out, size_t cap, size_t* len) {
  size_t at = 0;
  auto add = [&](const char* key, const char* value) {
    if (at < cap) {
      const int n = std::snprintf(out + at, cap - at, "%s=%s\n", key, value);
      if (n > 0) at += static_cast<size_t>(n) < cap - at ? static_cast<size_t>(n) : cap - at - 1;
    }
  };
  char text[64];
  for (const Dir& d : kDirs) {
    for (const char* n : d.names) {
      if (n == nullptr) continue;
      char unit_path[160];
      std::snprintf(unit_path, sizeof unit_path, "%s/%s", d.unit_dir, n);
      read_text(unit_path, text, sizeof text);
      add(n, text);
    }
  }
  char num[32];
  std::snprintf(num, sizeof num, "%lu", g_writes);
  add("writes", num);
  read_text(kBatteryReport, text, sizeof text);
  add("backup_battery", text[0] != '\0' ? text : "0 0");
  *len = at;
  return 0;
}

int control(int argc, char** argv, char* out, size_t cap, size_t* len) {
  long v = 0;
  if (argc == 2 && std::strcmp(argv[0], "wake") == 0) {
    if (!number(argv[1], 0, 9999, &v))
      return sim::model_reply(out, cap, len, -1, "wake takes an id 0-9999\n");
    return wake(v, out, cap, len);
  }
  if ((argc == 2 || argc == 3) && std::strcmp(argv[0], "battery") == 0) {
    if (std::strcmp(argv[1], "main") == 0 && argc == 2) return battery(0, 0, out, cap, len);
    if (std::strcmp(argv[1], "backup") == 0) {
      v = kDefaultBackupMv;
      if (argc == 3 && !number(argv[2], 1, 65535, &v))
        return sim::model_reply(out, cap, len, -1, "millivolts 1-65535\n");
      return battery(static_cast<int>(v), 1, out, cap, len);
    }
  }
  if (argc == 1 && std::strcmp(argv[0], "status") == 0) return status(out, cap, len);
  return sim::model_reply(out, cap, len, -1,
                          "usage: model power wake ID | battery backup [MV] | battery main | status\n");
}

const sim::Model kModel{"power", start, nullptr, nullptr, control, nullptr, nullptr};

}  // namespace

SIM_MODEL(kModel)
