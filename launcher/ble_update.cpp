#include "ble_update.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/thread.h"

namespace {

constexpr const char kRequest[] = "ble_update";
constexpr const char kResult[] = "ble_update.result";
constexpr const char kWake[] = "ble_update.wake";
constexpr size_t kPortMax = 14;      // the update refuses longer port names itself
constexpr size_t kPackageMax = 256;  // a unit path

using UpdateFn = int (*)(const char*, const char*);

char g_dir[600];
UpdateFn g_update = nullptr;
const int* g_init_success = nullptr;  // the library's start-up flag, when it exports one

// A request already waiting when the unit starts (a host asking again after a power cut) waits
// until the library's start-up has passed its last step: before that, the update would take the
// MCU line while the start-up takes it back from the cut update and opens the MCU link on it.
// Only the start-up's few seconds are waited out this way.
void wait_for_start_up() {
  if (g_init_success == nullptr) return;
  const timespec pause{0, 100 * 1000 * 1000};
  while (__atomic_load_n(g_init_success, __ATOMIC_ACQUIRE) != 1) nanosleep(&pause, nullptr);
}

void write_result(const char* text) {
  char path[700];
  char tmp[720];
  std::snprintf(path, sizeof path, "%s/%s", g_dir, kResult);
  std::snprintf(tmp, sizeof tmp, "%s.tmp", path);
  // whatever is in the way (a link above all) is replaced, never written through
  ::unlink(tmp);
  int fd = ::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool ok = ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp, path) != 0) ::unlink(tmp);
}

// Reads and removes the request; true with both words when it is well formed.
bool take_request(char* port, char* package) {
  char path[700];
  std::snprintf(path, sizeof path, "%s/%s", g_dir, kRequest);
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  char line[kPortMax + kPackageMax + 8] = {};
  size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  ::unlink(path);
  line[n] = '\0';
  line[std::strcspn(line, "\r\n")] = '\0';
  char* sp = std::strchr(line, ' ');
  if (sp == nullptr) return false;
  *sp = '\0';
  const char* pkg = sp + 1;
  if (std::strlen(line) == 0 || std::strlen(line) > kPortMax || std::strchr(line, '/') != nullptr ||
      std::strlen(pkg) == 0 || std::strlen(pkg) >= kPackageMax || std::strchr(pkg, ' ') != nullptr)
    return false;
  std::memcpy(port, line, std::strlen(line) + 1);  // lengths checked above
  std::memcpy(package, pkg, std::strlen(pkg) + 1);
  return true;
}

void run_requests() {
  char port[kPortMax + 1];
  char package[kPackageMax];
  char text[kPortMax + kPackageMax + 32];
  while (take_request(port, package)) {
    std::snprintf(text, sizeof text, "running %s %s\n", port, package);
    write_result(text);
    std::printf("launcher: BLE chip update from %s over %s\n", package, port);
    int r = g_update(port, package);
    std::snprintf(text, sizeof text, "result=%d\n", r);
    write_result(text);
    std::printf("launcher: BLE chip update result=%d\n", r);
  }
}

// Under the simulator: iot-sim watches the request file and writes a byte into the FIFO
// run/ble_update.wake for each request; the launcher then needs no inotify instance of its own.
// False when there is no such FIFO (on the unit).
bool wait_on_wake_fifo() {
  char path[700];
  std::snprintf(path, sizeof path, "%s/%s", g_dir, kWake);
  struct stat st {};
  if (::lstat(path, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  // not blocking in the open: iot-sim holds the FIFO open while it runs
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return false;
  }
  run_requests();  // one written before the launcher started
  char buf[64];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // iot-sim is gone: no more requests
    run_requests();
  }
  ::close(fd);
  return true;
}

void watch() {
  wait_for_start_up();
  if (wait_on_wake_fifo()) return;
  int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0 || ::inotify_add_watch(fd, g_dir, IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    std::printf("launcher: cannot watch %s for BLE update requests\n", g_dir);
    if (fd >= 0) ::close(fd);
    return;
  }
  run_requests();  // one written before the launcher started
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the watch is gone: no more requests (nothing to spin on)
    bool wanted = false;
    for (ssize_t off = 0; off < n;) {
      // copied out: a cast of the byte buffer trips -Wcast-align on ARMv7
      inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      const char* name = buf + off + sizeof ev;
      if (ev.len > 0 && std::strncmp(name, kRequest, ev.len) == 0 && std::strlen(kRequest) < ev.len)
        wanted = true;
      off += static_cast<ssize_t>(sizeof ev + ev.len);
    }
    if (wanted) run_requests();
  }
  ::close(fd);
}

}  // namespace

void ble_update_watch_start(void* lib, const char* root) {
  void* sym = dlsym(lib, "uart_mcu_update");
  if (sym == nullptr) return;  // an older library without the update
  std::memcpy(&g_update, &sym, sizeof g_update);
  g_init_success = static_cast<const int*>(dlsym(lib, "init_success"));
  std::snprintf(g_dir, sizeof g_dir, "%s/run", root);
  ::mkdir(g_dir, 0755);
  // named, with its own signal stack (the update runs on it), for the life of the process
  const int r = platform::start_thread("ble_update", watch);
  if (r != 0) std::printf("launcher: BLE update watcher not started (%d)\n", r);
}
