// The unit's LED nodes (net_led, gps_led under /sys/bus/platform/drivers/ledctrl): plain files
// in the sandbox, looked at when inotify reports a write in their directory (so an idle world
// does not wake for them); each write the unit makes (a new modification time with a value in
// the file) is recorded with its time.
//
//   iot-sim ctl model led log [clear]   `MS NODE VALUE` per write (ms since iot-sim started)
//   iot-sim ctl model led state          the nodes' current values
#include <sys/inotify.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "simulator/bike/text.h"
#include "simulator/dir_watch.h"
#include "simulator/model.h"

namespace {

using Clock = std::chrono::steady_clock;
using simbike::Text;
using simbike::text_add;
using simbike::text_err;

constexpr const char* kNodes[] = {"/sys/bus/platform/drivers/ledctrl/net_led",
                                  "/sys/bus/platform/drivers/ledctrl/gps_led"};
constexpr const char* kNames[] = {"net_led", "gps_led"};
constexpr int kNodeCount = 2;
constexpr int kLogMax = 256;

struct Write {
  long long ms;
  int node;
  char value[8];
};

struct State {
  Clock::time_point epoch = Clock::now();
  timespec seen[kNodeCount] = {};
  ino_t ino[kNodeCount] = {};
  char value[kNodeCount][8] = {};
  Write log[kLogMax];
  uint32_t total = 0;
};
State* g = nullptr;

// Reads the node's value (first line); false when empty (a write in the middle: look again).
bool read_value(int i, char* out, size_t cap) {
  FILE* f = std::fopen(sim::world_path(kNodes[i]).c_str(), "rb");
  if (f == nullptr) return false;
  size_t n = std::fread(out, 1, cap - 1, f);
  std::fclose(f);
  out[n] = '\0';
  out[std::strcspn(out, "\r\n")] = '\0';
  return out[0] != '\0';
}

void look(Clock::time_point now) {
  for (int i = 0; i < kNodeCount; ++i) {
    struct stat st {};
    if (::stat(sim::world_path(kNodes[i]).c_str(), &st) != 0) continue;
    if (st.st_mtim.tv_sec == g->seen[i].tv_sec && st.st_mtim.tv_nsec == g->seen[i].tv_nsec &&
        st.st_ino == g->ino[i])
      continue;
    char v[8];
    if (!read_value(i, v, sizeof v)) continue;
    g->seen[i] = st.st_mtim;
    g->ino[i] = st.st_ino;
    std::memcpy(g->value[i], v, sizeof v);
    Write& w = g->log[g->total % kLogMax];
    ++g->total;
    w.ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - g->epoch).count();
    w.node = i;
    std::memcpy(w.value, v, sizeof v);
  }
}

constexpr const char kDir[] = "/sys/bus/platform/drivers/ledctrl";

// the event only says that something in the directory was written; look() finds what
void on_write(const char*, uint32_t, void*) { look(Clock::now()); }

bool start(const sim::World&) {
  g = new State;  // lives for iot-sim's run
  if (sim::dir_watch_add(sim::world_path(kDir).c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO, on_write,
                         nullptr) != 0) {
    std::fprintf(stderr, "iot-sim: led: cannot watch %s: %s\n", kDir, sim::dir_watch_error());
    return false;
  }
  look(Clock::now());
  g->total = 0;  // what the sandbox laid out is not a write of the unit
  return true;
}

int control(int argc, char** argv, char* out, size_t cap, size_t* len) {
  Text t{out, cap, 0};
  int rc = 0;
  const char* cmd = argc > 0 ? argv[0] : "";
  if (std::strcmp(cmd, "log") == 0 && argc == 2 && std::strcmp(argv[1], "clear") == 0) {
    g->total = 0;
    text_add(&t, "cleared\n");
  } else if (std::strcmp(cmd, "log") == 0 && argc == 1) {
    uint32_t first = g->total > kLogMax ? g->total - kLogMax : 0;
    for (uint32_t i = first; i < g->total; ++i) {
      const Write& w = g->log[i % kLogMax];
      text_add(&t, "%lld %s %s\n", w.ms, kNames[w.node], w.value);
    }
  } else if (std::strcmp(cmd, "state") == 0 && argc == 1) {
    for (int i = 0; i < kNodeCount; ++i) text_add(&t, "%s %s\n", kNames[i], g->value[i]);
  } else {
    rc = text_err(&t, "usage: log [clear] | state");
  }
  *len = t.len;
  return rc;
}

const sim::Model kLed{"led", start, nullptr, nullptr, control, nullptr, nullptr};

}  // namespace

SIM_MODEL(kLed)
