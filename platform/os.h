// The one seam between the service and what differs between the unit and a PC: the file-system
// root, the wall clock, reboot, system commands, file-system flush and free space.
//
// Two backends: os_unit.cpp (the real module: kernel restart, settimeofday, fork/exec) and
// os_sim.cpp (a PC under iot-sim: the clock moves a process-local offset, a reboot ends the
// process with kRebootExitCode, commands are recorded in <root>/run/commands.log). The build
// option IOT_TARGET picks one. A unit build never runs on a development machine.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace platform {

// Longest machine path the service forms (root + unit path + terminator).
inline constexpr size_t kMaxPath = 512;

// Exit status of the process when the simulated unit reboots; iot-sim restarts the launcher on it.
inline constexpr int kRebootExitCode = 88;

// --- root -------------------------------------------------------------------------------
// The directory that stands for "/" of the unit. Empty on the unit. Under the simulator the
// launcher provides it (host operation iot_platform_root); tests set it directly.
void set_root(const char* dir);
const char* root();
// False for a simulator build whose host named no root (or an empty one): such a library would
// work on the machine's own "/" and must not start. Always true on the unit.
bool root_offered();

// Maps a unit path ("/iot/log/20240101/09.log") to the machine path by prefixing the root.
// Relative paths are returned unchanged: they are relative to the working directory, which the
// launcher sets to the root. False (and an empty out) when the result would not fit.
bool map_path(const char* unit_path, char* out, size_t size);

// A mapped path on the stack; c_str() is empty when the path did not fit.
struct Path {
  char buf[kMaxPath];
  const char* c_str() const { return buf; }
};
Path path(const char* unit_path);

// Removes the root again from a machine path (for texts compared with unit paths). Returns the
// input when it does not start with the root.
const char* strip_root(const char* machine_path);

// --- wall clock ---------------------------------------------------------------------------
// Wall-clock time of the unit. Durations and time-outs never use it: they use steady_clock.
timespec wall_now();
time_t wall_seconds();
// Sets the unit's wall clock. On the unit this sets the system clock; under the simulator it
// moves a process-local offset and the machine's clock is never touched. 0 on success, -1 on
// failure (errno kept).
int set_wall(const timespec& t);
// Local broken-down time of a wall-clock second (thread-safe).
void local_time(time_t t, tm* out);

// --- reboot -----------------------------------------------------------------------------
// Flushes file systems and restarts the unit. Returns only when the restart was refused
// (-1, errno kept): callers then fall back to the modem reset.
int reboot_now();

// --- system commands ------------------------------------------------------------------------
// Runs argv[0] with the null-terminated argument vector, without a shell, and waits for it.
// Returns its exit status, or -1 when it could not be started. Under the simulator the command
// is recorded as one line in <root>/run/commands.log and not executed (result 0).
int run_command(const char* const argv[]);

// Exempts this process from the kernel's out-of-memory killer (oom_adj -17).
int oom_exempt();

// --- storage ---------------------------------------------------------------------------------
// Flushes all file systems (sync).
void sync_all();
// Free bytes of the root file system ("/" of the unit). Under the simulator a number in
// <root>/run/free_space overrides the measured value, so tests and scenarios can set it.
// 0 on failure.
uint64_t free_space();

}  // namespace platform
