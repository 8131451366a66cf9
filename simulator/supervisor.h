// Supervises the unit: runs `<launcher> --root <root>` with its console (stdout and stderr) going
// to <root>/run/console.log, as the unit's init system runs the service.
//
//   exit status 88 (platform::kRebootExitCode)  a unit reboot: started again after kRebootPause
//   killed by a signal or exit status != 0      a crash: started again after a pause that doubles
//                                               with each crash in a row (from crash_pause up to
//                                               kMaxCrashPause), back to crash_pause once the unit
//                                               ran for kStableRun
//   exit status 0                               a clean stop: not started again
//
// The launcher runs in its own process group (a Ctrl-C at the terminal reaches iot-sim only,
// which then ends the unit by its PID) and is killed by the kernel if iot-sim itself dies.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>

namespace sim {

inline constexpr std::chrono::milliseconds kRebootPause{200};
inline constexpr std::chrono::milliseconds kDefaultCrashPause{1000};
inline constexpr std::chrono::milliseconds kMaxCrashPause{30000};
inline constexpr std::chrono::seconds kStableRun{30};
// Between SIGTERM and SIGKILL when the unit is stopped (the service ignores SIGTERM once running).
inline constexpr std::chrono::milliseconds kStopGrace{1000};

// Pause before restarting after the n-th crash in a row (n >= 1): base, doubled per further
// crash, at most kMaxCrashPause.
std::chrono::milliseconds crash_pause_for(std::chrono::milliseconds base, int crashes_in_a_row);

struct SupervisorOptions {
  const char* launcher = nullptr;  // program to run
  const char* root = nullptr;
  std::chrono::milliseconds crash_pause = kDefaultCrashPause;
  void (*started)(int count) = nullptr;  // after each start (models hear of it)
  bool lpm = false;                      // the launcher starts the low-power manager (iot-launcher --lpm)
};

struct SupervisorState {
  pid_t pid;              // running launcher, 0 when none
  int starts;             // launcher processes started
  int reboots;            // exits with the reboot status
  int crashes;            // signal or non-zero exits
  int clean_exits;        // exits with status 0
  int last_status;        // the last exit status, or 128 + signal; -1 before any exit
  bool enabled;           // false after a clean exit or "unit stop": not restarted
  int64_t restart_in_ms;  // time to the pending restart, -1 when none is pending
};

// Starts the unit at once. 0, or -1 when the launcher cannot be run at all.
int supervisor_start(const SupervisorOptions& opt);
SupervisorState supervisor_state();

// Control: "kill" ends it with SIGKILL (a crash, restarted as one); "stop" ends it (SIGTERM,
// grace, SIGKILL) and does not restart it; "start" starts it if it is not running.
int supervisor_kill();
int supervisor_stop();
int supervisor_resume();

// Ends the unit by its PID (SIGTERM, kStopGrace, SIGKILL) and waits for it; no restart follows.
// Blocks for at most kStopGrace plus a moment: for the end of iot-sim.
void supervisor_shutdown();

}  // namespace sim
