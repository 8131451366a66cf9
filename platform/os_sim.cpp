// Backend for a PC under the simulator: nothing here touches the machine's clock, reboots it or
// runs a command on it.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/os.h"

namespace platform {
namespace {

// Nanoseconds added to the machine's clock to give the unit's clock.
std::atomic<int64_t> g_offset_ns{0};

constexpr int64_t kNsPerSec = 1000000000;

void append_line(const char* unit_path, const char* line, size_t len) {
  Path p = path(unit_path);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line: concurrent recorders never interleave within a line.
  ssize_t w = ::write(fd, line, len);
  (void)w;
  ::close(fd);
}

}  // namespace

timespec wall_now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  int64_t ns =
      static_cast<int64_t>(t.tv_sec) * kNsPerSec + t.tv_nsec + g_offset_ns.load(std::memory_order_relaxed);
  t.tv_sec = static_cast<time_t>(ns / kNsPerSec);
  t.tv_nsec = static_cast<long>(ns % kNsPerSec);
  if (t.tv_nsec < 0) {
    t.tv_nsec += kNsPerSec;
    t.tv_sec -= 1;
  }
  return t;
}

time_t wall_seconds() { return wall_now().tv_sec; }

int set_wall(const timespec& t) {
  if (t.tv_nsec < 0 || t.tv_nsec >= kNsPerSec) {
    errno = EINVAL;
    return -1;
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t want = static_cast<int64_t>(t.tv_sec) * kNsPerSec + t.tv_nsec;
  int64_t have = static_cast<int64_t>(now.tv_sec) * kNsPerSec + now.tv_nsec;
  g_offset_ns.store(want - have, std::memory_order_relaxed);
  return 0;
}

int reboot_now() {
  ::sync();
  std::fflush(nullptr);
  // The simulator restarts the launcher when it ends with this status: a unit reboot.
  ::_exit(kRebootExitCode);
}

int run_command(const char* const argv[]) {
  if (argv == nullptr || argv[0] == nullptr) return -1;
  char line[1024];
  size_t n = 0;
  for (int i = 0; argv[i] != nullptr; ++i) {
    if (i > 0 && n + 1 < sizeof line) line[n++] = ' ';
    for (const char* c = argv[i]; *c != '\0' && n + 1 < sizeof line; ++c) {
      // one command per line: control characters in an argument cannot start a new one
      line[n++] = (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) ? '?' : *c;
    }
  }
  line[n++] = '\n';
  append_line("/run/commands.log", line, n);
  return 0;
}

int oom_exempt() {
  char pid[24];
  std::snprintf(pid, sizeof pid, "%d", static_cast<int>(::getpid()));
  char file[64];
  std::snprintf(file, sizeof file, "/proc/%s/oom_adj", pid);
  // Recorded, not done: the machine's own process table is not the unit's.
  const char* argv[] = {"oom_adj", file, "-17", nullptr};
  return run_command(argv);
}

void sync_all() { ::sync(); }

uint64_t free_space() {
  // read with open/read into a stack buffer: the guard asks once a minute, fopen would allocate
  Path override_file = path("/run/free_space");
  int fd = ::open(override_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[32];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n > 0) {
      buf[n] = '\0';
      char* end = nullptr;
      unsigned long long v = std::strtoull(buf, &end, 10);
      if (end != buf) return v;
    }
  }
  const char* r = root();
  struct statvfs s {};
  if (::statvfs(r[0] != '\0' ? r : "/", &s) != 0) return 0;
  return static_cast<uint64_t>(s.f_bsize) * s.f_bfree;
}

}  // namespace platform
