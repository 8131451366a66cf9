// Wake events and the wake timer of the modem services layer, for the low-power manager.
//
// The platform's power-management daemon writes the id of each wake-up event as decimal text
// into the named pipe /tmp/wakemsgid_fifo; a monitor thread reads it and calls the one registered
// handler (on the monitor thread: while it runs, further events wait in the pipe). The wake
// timer runs on the boot-time alarm clock (platform/wake_timer.h) and calls its handler on a new
// thread per expiry. Both are set up only by the low-power manager's start.
#pragma once

#include <cstddef>

enum e_ks_lpm_wakeup_type : int {
  E_KS_LPM_WAKEUP_EVENT_MIN = 0,
  E_KS_LPM_WAKEUP_NEW_SMS = 1,
  E_KS_LPM_WAKEUP_VOICE_NEW_CALL = 2,
  E_KS_LPM_WAKEUP_VOICE_CALL_END = 3,
  E_KS_LPM_WAKEUP_MCU_GPIO_SUSPEND = 4,
  E_KS_LPM_WAKEUP_MCU_GPIO_RESUME = 5,
  E_KS_LPM_WAKEUP_RTC_ALARM = 6,
  E_KS_LPM_WAKEUP_EVENT_MAX = 7,
};

using KS_Lpm_Handler_T = void (*)(int event_id);
using KS_Timer_Hander = void (*)(int value);
// A wake timer's id (platform/wake_timer.h slot).
using ks_timer_id_t = int;

inline constexpr const char kWakeFifoPath[] = "/tmp/wakemsgid_fifo";
// The monitor reads at most this many bytes per event.
inline constexpr int kWakeEventMaxBytes = 4;
// The monitor's wait for the pipe before it looks again.
inline constexpr int kWakeWaitMs = 3000;
inline constexpr size_t kWakeMonitorStack = 1048576;
// Only the service's own user may write wake events (any local process could otherwise wake
// the unit or feed it events).
inline constexpr unsigned kWakeFifoMode = 0600;

// Stores the handler (a later call replaces it) and, once, creates the pipe when missing, opens
// it and starts the monitor thread: 0 when the monitor runs, -1 otherwise.
int KS_Lpm_Init(KS_Lpm_Handler_T handler);

// Decimal value of the text of one read (at most kWakeEventMaxBytes bytes, not terminated):
// optional blanks, an optional sign, digits; anything after the digits is ignored. 0 when there
// are no digits.
int ks_lpm_parse_event(const char* text, int len);

// The event's name in its line ("KS_MDM_RTC_ALARM" for "read id is 6, event KS_MDM_RTC_ALARM.\n"),
// or null for an id outside 1 to 6.
const char* ks_lpm_event_name(int id);

// One event as the monitor handles it: for 1 to 6 the handler is called with the id and the
// event's line printed; any other value prints "read id is default." and calls nothing.
// 1 when the handler was called.
int ks_lpm_dispatch_event(int id);

// Starts a wake timer: after interval_s seconds, and every interval_s seconds when periodic is
// 1, handler(value) runs on a new thread. periodic must be 0 or 1. 0 and *timer_id set, or -1.
int KS_Posix_Timer_Enable(ks_timer_id_t* timer_id, KS_Timer_Hander handler, int value, int interval_s,
                          int periodic);
// Result of deleting the timer (0, or -1 for an id that is not running).
int KS_Posix_Timer_Disable(ks_timer_id_t timer_id);
