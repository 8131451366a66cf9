#include "power_host.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/thread.h"

namespace {

constexpr const char kBatteryReport[] = "/run/backup_battery";

struct Host {
  const int* init_success = nullptr;
  int (*init_lpm)() = nullptr;
  int (*set_backup)(int, int) = nullptr;
  char report[600] = {};
};
Host g_host;

// dlsym gives an object pointer; copying its bytes lets T also be a function pointer. A missing
// symbol stays null.
template <typename T>
T symbol(void* lib, const char* name) {
  void* s = dlsym(lib, name);
  T out = nullptr;
  std::memcpy(&out, &s, sizeof out);
  return out;
}

// "<millivolts> <state>"; 0 0 when absent or unreadable.
void read_report(int* mv, int* state) {
  *mv = 0;
  *state = 0;
  FILE* f = std::fopen(g_host.report, "r");
  if (f == nullptr) return;
  if (std::fscanf(f, "%d %d", mv, state) != 2) *mv = *state = 0;
  std::fclose(f);
}

void* host_loop(void*) {
  // No ordinary report equals -1 -1, so the first pass passes on even the 0 0 of an absent file.
  int last_mv = -1;
  int last_state = -1;
  bool started = false;
  for (;;) {
    int mv = 0;
    int state = 0;
    read_report(&mv, &state);
    if (mv != last_mv || state != last_state) {
      g_host.set_backup(mv, state);
      std::printf("launcher: backup battery %d mV, state %d\n", mv, state);
      last_mv = mv;
      last_state = state;
    }
    // Acquire makes what the library wrote before setting the flag visible here; init_lpm is
    // called once, whatever it returns.
    if (!started && __atomic_load_n(g_host.init_success, __ATOMIC_ACQUIRE) == 1) {
      std::printf("launcher: init_lpm() = %d\n", g_host.init_lpm());
      started = true;
    }
    const timespec second{1, 0};
    nanosleep(&second, nullptr);
  }
  return nullptr;
}

}  // namespace

bool start_power_host(void* lib, const char* root) {
  g_host.init_success = symbol<const int*>(lib, "init_success");
  g_host.init_lpm = symbol<int (*)()>(lib, "init_lpm");
  g_host.set_backup = symbol<int (*)(int, int)>(lib, "iot_set_backup_battery_mode");
  if (g_host.init_success == nullptr || g_host.init_lpm == nullptr || g_host.set_backup == nullptr) {
    std::printf("launcher: the library has no low-power operations\n");
    return false;
  }
  std::snprintf(g_host.report, sizeof g_host.report, "%s%s", root, kBatteryReport);
  const int r = platform::start_thread("power_host", host_loop);
  if (r != 0) std::printf("launcher: power host not started (%d)\n", r);
  return r == 0;
}
