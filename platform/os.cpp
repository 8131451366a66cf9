// Root and path mapping, shared by both backends.
#include "platform/os.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace platform {
namespace {

// The root in force: a published text that is never changed or freed once readers may see it,
// so a thread that maps a path while a test names a new root reads one whole root or the other.
// Each text keeps the one before it reachable (no leak report); the unit publishes one.
struct RootText {
  const RootText* before;
  char text[kMaxPath];
};
std::atomic<const RootText*> g_root{nullptr};
std::once_flag g_root_once;

// A text without trailing slashes (empty when dir is missing or too long), for publication.
const RootText* make_root(const char* dir, const RootText* before) {
  size_t n = dir != nullptr ? std::strlen(dir) : 0;
  if (n >= kMaxPath) n = 0;
  while (n > 0 && dir[n - 1] == '/') --n;
  auto* r = new RootText{before, {}};
  if (n > 0) std::memcpy(r->text, dir, n);
  r->text[n] = '\0';
  return r;
}

// The launcher under the simulator exports iot_platform_root(); the unit's launcher does not,
// so there the root stays empty. The library reads no options or environment of its own.
void resolve_from_host() {
  if (g_root.load(std::memory_order_acquire) != nullptr) return;
  const char* r = nullptr;
#if IOT_TARGET_SIM
  using RootFn = const char* (*)();
  void* sym = dlsym(RTLD_DEFAULT, "iot_platform_root");
  if (sym != nullptr) {
    RootFn fn = nullptr;
    std::memcpy(&fn, &sym, sizeof fn);
    r = fn();
  }
#endif
  const RootText* expected = nullptr;
  const RootText* mine = make_root(r, nullptr);
  if (!g_root.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) delete mine;
}

}  // namespace

void set_root(const char* dir) {
  std::call_once(g_root_once, [] {});
  // The old text stays: a thread of an earlier test may still be reading it.
  g_root.store(make_root(dir, g_root.load(std::memory_order_acquire)), std::memory_order_release);
}

const char* root() {
  std::call_once(g_root_once, resolve_from_host);
  return g_root.load(std::memory_order_acquire)->text;
}

bool root_offered() {
#if IOT_TARGET_SIM
  return root()[0] != '\0';
#else
  return true;
#endif
}

bool map_path(const char* unit_path, char* out, size_t size) {
  if (size == 0) return false;
  out[0] = '\0';
  if (unit_path == nullptr) return false;
  const char* r = root();
  int n = 0;
  if (unit_path[0] == '/' && r[0] != '\0') {
    n = std::snprintf(out, size, "%s%s", r, unit_path);
  } else {
    n = std::snprintf(out, size, "%s", unit_path);
  }
  if (n < 0 || static_cast<size_t>(n) >= size) {
    out[0] = '\0';
    return false;
  }
  return true;
}

Path path(const char* unit_path) {
  Path p;
  map_path(unit_path, p.buf, sizeof p.buf);
  return p;
}

const char* strip_root(const char* machine_path) {
  if (machine_path == nullptr) return machine_path;
  const char* r = root();
  size_t n = std::strlen(r);
  if (n > 0 && std::strncmp(machine_path, r, n) == 0 && machine_path[n] == '/') {
    return machine_path + n;
  }
  return machine_path;
}

void local_time(time_t t, tm* out) { localtime_r(&t, out); }

}  // namespace platform
