// iot-launcher: the host process. Reads the library selector, loads the library it names and
// hands its thread to call_iotmain, which never returns.
//
// The library it starts: the selection (or, with no readable selector, the default
// libIotSvr.so), after the trial's count (update/trial.h). When that file does not load (missing,
// cut short, not a library, no call_iotmain) it tries the other library file and then the
// default before it gives up with exit status 1, so a unit that holds one library that loads
// always starts it, and a file cut short is never handed to the loader (it dies of SIGBUS there).
// A library on trial whose call_iotmain returns is given up as one that does not load.
//
//   iot-launcher [--root DIR] [--lpm]
//
// --root DIR makes DIR stand for the unit's "/" (the simulator's sandbox); the launcher changes
// its working directory there, because the service opens its configuration file by a relative
// path. Without it the root is "/" as on the unit. --lpm starts the library's low-power manager
// once its start-up has finished and feeds it the backup-battery report (power_host.h).
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ble_update.h"
#include "power_host.h"
#include "update/trial.h"

namespace {

constexpr const char kSelector[] = "/iot/conf/libiot.ini";
constexpr const char kDefaultLib[] = "/iot/lib/libIotSvr.so";
constexpr const char kOtherLib[] = "/iot/lib/libIotSvrEx.so";
constexpr size_t kSelectorMax = 64;  // the selector holds one path of at most 64 bytes
constexpr size_t kMinPath = 6;       // anything shorter cannot be a library path

char g_root[512];
bool g_lpm = false;

// Reads the selector; true with the unit path of the library in out.
bool read_selector(char* out, size_t size) {
  char file[600];
  std::snprintf(file, sizeof file, "%s%s", g_root, kSelector);
  FILE* f = std::fopen(file, "rb");
  if (f == nullptr) return false;
  char buf[kSelectorMax + 1] = {};
  size_t n = std::fread(buf, 1, kSelectorMax, f);
  std::fclose(f);
  if (n < kMinPath) return false;
  buf[std::strcspn(buf, "\r\n")] = '\0';
  if (std::strlen(buf) < kMinPath || buf[0] != '/') return false;
  std::snprintf(out, size, "%s", buf);
  return true;
}

void* load(const char* unit_path, char* machine_path, size_t size) {
  std::snprintf(machine_path, size, "%s%s", g_root, unit_path);
  const char* why = "";
  if (lib_file_whole(machine_path, &why) != 1) {
    std::printf("launcher: cannot load %s: %s\n", machine_path, why);
    return nullptr;
  }
  void* h = dlopen(machine_path, RTLD_NOW | RTLD_GLOBAL);
  if (h == nullptr) std::printf("launcher: cannot load %s: %s\n", machine_path, dlerror());
  if (h != nullptr && dlsym(h, "call_iotmain") == nullptr) {
    std::printf("launcher: %s has no call_iotmain\n", machine_path);
    h = nullptr;  // left loaded: unloading a library that may have started threads is unsafe
  }
  return h;
}

// The files to try after `first` did not load: the other library file, then the default.
int fallbacks(const char* first, const char* out[2]) {
  if (std::strcmp(first, kDefaultLib) == 0) {
    out[0] = kOtherLib;
    return 1;
  }
  if (std::strcmp(first, kOtherLib) == 0) {
    out[0] = kDefaultLib;
    return 1;
  }
  out[0] = kDefaultLib;
  out[1] = kOtherLib;
  return 2;
}

// --- the library on trial after a self-update (files and states: update/trial.h) ----------------

void trial_file(char* out, size_t size) { std::snprintf(out, size, "%s%s", g_root, kLibTrialPath); }

// Goes back to the library the trial names: the selector names it again, the trial is removed.
void roll_back(const LibTrial& t, const char* why) {
  char file[600];
  std::snprintf(file, sizeof file, "%s%s", g_root, kSelector);
  std::printf("launcher: %s, back to %s\n", why, t.previous);
  if (!trial_write_atomic(file, t.previous, std::strlen(t.previous)))
    std::printf("launcher: selector not written\n");
  trial_file(file, sizeof file);
  lib_trial_clear(file);
}

// Counts this start of a library on trial; after kTrialStarts starts without confirmation the
// selection goes back (unit_path then names the previous library). True while on trial.
bool count_trial_start(char* unit_path, size_t size, LibTrial* t) {
  char file[600];
  trial_file(file, sizeof file);
  if (!lib_trial_read(file, t)) return false;
  if (std::strcmp(t->previous, unit_path) == 0) {  // nothing on trial
    lib_trial_clear(file);
    return false;
  }
  if (t->starts >= kTrialStarts) {
    roll_back(*t, "the library on trial did not confirm");
    std::snprintf(unit_path, size, "%s", t->previous);
    return false;
  }
  ++t->starts;
  if (!lib_trial_write(file, *t)) std::printf("launcher: trial count not written\n");
  std::printf("launcher: %s on trial, start %d of %d\n", unit_path, t->starts, kTrialStarts);
  return true;
}

}  // namespace

// Host-provided operations the library resolves in its host process.
extern "C" {
__attribute__((visibility("default"))) int set_tovik_tk2_moving_lock(int v) {
  std::printf("launcher: set_tovik_tk2_moving_lock(%d)\n", v);
  std::fflush(stdout);
  return 0;
}
__attribute__((visibility("default"))) int set_tovik_tk2_moving_unlock(int v) {
  std::printf("launcher: set_tovik_tk2_moving_unlock(%d)\n", v);
  std::fflush(stdout);
  return 0;
}
// The unit's root under the simulator (empty on the unit, where this launcher is not used).
__attribute__((visibility("default"))) const char* iot_platform_root() { return g_root; }
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
      const char* r = argv[++i];
      char* abs = realpath(r, nullptr);
      if (abs == nullptr) {
        std::fprintf(stderr, "launcher: no such root %s\n", r);
        return 2;
      }
      std::snprintf(g_root, sizeof g_root, "%s", std::strcmp(abs, "/") == 0 ? "" : abs);
      std::free(abs);
    } else if (std::strcmp(argv[i], "--lpm") == 0) {
      g_lpm = true;
    } else {
      std::fprintf(stderr, "usage: %s [--root DIR] [--lpm]\n", argv[0]);
      return 2;
    }
  }
  // The console is a file under the simulator: keep lines in order with the library's output.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (chdir(g_root[0] != '\0' ? g_root : "/") != 0) {
    std::perror("launcher: chdir");
    return 2;
  }

  char unit_path[kSelectorMax + 1];
  char machine_path[600];
  void* lib = nullptr;
  LibTrial trial;
  bool running_on_trial = false;  // the library about to run is the one on trial
  if (read_selector(unit_path, sizeof unit_path)) {
    const bool on_trial = count_trial_start(unit_path, sizeof unit_path, &trial);
    lib = load(unit_path, machine_path, sizeof machine_path);
    running_on_trial = on_trial && lib != nullptr;
    if (lib == nullptr && on_trial) {  // a library that does not even load is given up at once
      roll_back(trial, "the library on trial does not load");
      std::snprintf(unit_path, sizeof unit_path, "%s", trial.previous);
      lib = load(unit_path, machine_path, sizeof machine_path);
    }
  } else {
    std::snprintf(unit_path, sizeof unit_path, "%s", kDefaultLib);
    char file[600];
    trial_file(file, sizeof file);
    LibTrial stale;
    if (lib_trial_read(file, &stale)) {  // a trial of no selection marks nothing
      std::printf("launcher: no selection, trial of %s removed\n", stale.previous);
      lib_trial_clear(file);
    }
    lib = load(unit_path, machine_path, sizeof machine_path);
  }
  const char* others[2] = {};
  const int n_others = lib == nullptr ? fallbacks(unit_path, others) : 0;
  for (int i = 0; i < n_others && lib == nullptr; ++i) {
    std::printf("launcher: %s does not load, trying %s\n", unit_path, others[i]);
    lib = load(others[i], machine_path, sizeof machine_path);
  }
  if (lib == nullptr) {
    std::printf("launcher: no library loads\n");
    return 1;
  }

  using EntryFn = void (*)(const char*);
  void* sym = dlsym(lib, "call_iotmain");
  EntryFn entry = nullptr;
  std::memcpy(&entry, &sym, sizeof entry);
  ble_update_watch_start(lib, g_root);  // the host's BLE chip update, on request
  if (g_lpm) start_power_host(lib, g_root);
  entry(machine_path);
  // call_iotmain never returns: a library on trial whose entry did is no service (an end with
  // status 0 is not restarted), so the next start runs the way back
  if (running_on_trial) roll_back(trial, "the library on trial returned");
  return 0;
}
