// Device models: the plug-ins that make up the unit's world (the GD32 board and the bike bus
// behind it, the MCU with its BLE chip and the phone app, the factory tool, the modem, GNSS, the
// IMU, wake events...). A model is a table of optional callbacks, registered once with
// SIM_MODEL(); iot-sim builds every simulator/models/*.cpp into itself, so adding a model is
// adding one file. All callbacks run on the event loop (simulator/loop.h): no locks needed.
//
// What a model may use: port_listen()/port_send()/port_master_fd() (simulator/ports.h) for its
// port, platform_register()/platform_indicate() (simulator/platform_server.h) for its modem
// service, loop timers, world_path() for sysfs and other files under the root, and the ctl
// command "model <name> ..." for scenarios (the control callback).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace sim {

struct World {
  const char* root;       // the sandbox, an absolute path
  bool pacing;            // ports start paced
  uint16_t ntp_port = 0;  // --ntp-port: the time responder's port; 0 picks one
};

struct Model {
  const char* name;  // letters, digits, '-' and '_': the name in "iot-sim ctl model <name>"
  // After the sandbox, ports and platform socket exist, before the unit starts. False stops
  // iot-sim with an error (say why on stderr).
  bool (*start)(const World& world);
  // Runs when the model's due() time has come (see due), or every kModelTick for a model without
  // due(). Every model's tick runs whenever one of them is due: a tick checks its own times.
  void (*tick)(std::chrono::steady_clock::time_point now);
  // The unit (the launcher) has just been started: count is 1 at first start, then +1 per restart.
  // A reboot resets what a device knows about the unit.
  void (*unit_started)(int count);
  // "iot-sim ctl model <name> arg...": writes a reply of at most cap bytes to out, sets *len;
  // 0 for an "ok" reply, -1 for "err".
  int (*control)(int argc, char** argv, char* out, size_t cap, size_t* len);
  // iot-sim is ending; the unit has already been stopped.
  void (*stop)();
  // Before the sandbox is laid out (its root directory exists): a model whose socket the unit's
  // configuration must name opens it here and adds the settings with sandbox_ini_add(), since
  // iot.ini is written with the layout. False stops iot-sim with an error (say why on stderr).
  bool (*prepare)(const World& world);
  // When tick must next run (time_point::max() for nothing pending). Asked after every pass of the
  // event loop, so a port input or a control request that sets a deadline is seen at once. An idle
  // world then sleeps instead of waking every kModelTick; iot-sim still ticks at least every
  // kMaxTickGap so that continuous values (distance, battery charge) move on.
  std::chrono::steady_clock::time_point (*due)() = nullptr;
};

inline constexpr std::chrono::milliseconds kModelTick{10};
inline constexpr std::chrono::milliseconds kMaxTickGap{1000};
inline constexpr std::chrono::steady_clock::time_point kNotDue = std::chrono::steady_clock::time_point::max();
inline constexpr size_t kMaxModels = 32;

// 0, or -1 when the table is full or the name is taken (a message says which).
int register_model(const Model* model);
size_t model_count();
const Model* model_at(size_t i);
const Model* model_find(const char* name);

// The reply of a control callback: printf-style text into out, cut to fit cap with its terminator,
// *len its length (without the terminator); rc.
int model_reply(char* out, size_t cap, size_t* len, int rc, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Machine path of a unit path in the sandbox ("/sys/power/autosleep" -> "<root>/sys/power/autosleep").
// Empty when it would not fit.
struct WorldPath {
  char buf[600];
  const char* c_str() const { return buf; }
};
WorldPath world_path(const char* unit_path);
void set_world_root(const char* root);

}  // namespace sim

#define SIM_MODEL_CAT2(a, b) a##b
#define SIM_MODEL_CAT(a, b) SIM_MODEL_CAT2(a, b)
// Registers a model (a sim::Model with static storage) when iot-sim starts.
#define SIM_MODEL(model)                                                                                     \
  namespace {                                                                                                \
  [[maybe_unused]] const int SIM_MODEL_CAT(sim_model_registered_, __LINE__) = sim::register_model(&(model)); \
  }
