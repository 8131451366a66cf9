// Root and path mapping, shared by both backends.
#include "platform/os.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace platform {
namespace {

char g_root[kMaxPath];
size_t g_root_len = 0;
std::once_flag g_root_once;
std::atomic<bool> g_root_set{false};

// The launcher under the simulator exports iot_platform_root(); the unit's launcher does not,
// so there the root stays empty. The library reads no options or environment of its own.
void resolve_from_host() {
  if (g_root_set.load(std::memory_order_acquire)) return;
#if IOT_TARGET_SIM
  using RootFn = const char* (*)();
  void* sym = dlsym(RTLD_DEFAULT, "iot_platform_root");
  if (sym != nullptr) {
    RootFn fn = nullptr;
    std::memcpy(&fn, &sym, sizeof fn);
    const char* r = fn();
    if (r != nullptr && std::strlen(r) < kMaxPath) {
      std::snprintf(g_root, sizeof g_root, "%s", r);
      g_root_len = std::strlen(g_root);
      while (g_root_len > 0 && g_root[g_root_len - 1] == '/') g_root[--g_root_len] = '\0';
    }
  }
#endif
  g_root_set.store(true, std::memory_order_release);
}

}  // namespace

void set_root(const char* dir) {
  // Tests call this before any other thread of the service exists.
  std::call_once(g_root_once, [] {});
  std::snprintf(g_root, sizeof g_root, "%s", dir != nullptr ? dir : "");
  g_root_len = std::strlen(g_root);
  while (g_root_len > 0 && g_root[g_root_len - 1] == '/') g_root[--g_root_len] = '\0';
  g_root_set.store(true, std::memory_order_release);
}

const char* root() {
  std::call_once(g_root_once, resolve_from_host);
  return g_root;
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
