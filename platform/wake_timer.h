// Timers on the clock that keeps counting while the system is suspended and, on the unit, wakes
// it when it expires: the low-power manager's periodic wake-up rests on it.
//
// On the unit the clock is CLOCK_BOOTTIME_ALARM (needs the wake-alarm capability, which the
// service has there); under the simulator it is CLOCK_BOOTTIME, which counts the same way but
// needs no capability and never wakes anything (a PC is never suspended by the service).
// Each expiry runs the callback on a new thread (platform::start_thread), so a callback may block
// (flight-mode commands) without holding up the next expiry. A timer is a timer descriptor with a
// watcher thread of its own, both kept for the life of the process and reused by later timers.
#pragma once

#include <ctime>

namespace platform {

// Timers at once; a further start fails with EAGAIN.
inline constexpr int kMaxWakeTimers = 8;

using WakeTimerFn = void (*)(int value);
// Slot of a running timer (0 .. kMaxWakeTimers - 1), or -1.
using WakeTimerId = int;

// The clock the timers run on.
clockid_t wake_clock();

// Starts a timer: first expiry after first_s seconds, then every period_s seconds (0: once).
// 0 and *id set; -1 with errno on failure (EINVAL bad argument, EAGAIN no free timer, else
// what the system gave; nothing left armed). first_s must be > 0.
int wake_timer_start(WakeTimerId* id, WakeTimerFn fn, int value, int first_s, int period_s);

// Deletes the timer: no expiry starts after the call (one already running finishes).
// Result of deleting it: 0, or -1 (EINVAL for an id that is not running).
int wake_timer_stop(WakeTimerId id);

// Timers started and not stopped (a fired one-shot timer counts until it is stopped).
int wake_timers_running();

}  // namespace platform
