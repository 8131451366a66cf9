// The low-power manager: while the unit runs from its backup battery it keeps it asleep, wakes it
// on the periodic wake timer and on the MCU's wake events, lets it connect and get a GPS fix so
// that the ordinary reporting sends the position, and puts it back to sleep.
//
// Nothing in the service starts it: the host process calls init_lpm (iotsvr.h). Whether the unit
// runs from its backup battery is the host's to say (iot_set_backup_battery_mode); until it does,
// the manager stays inactive (state 3).
//
// States (m_lpm, read with get_lpm_status):
//   0 IOT_LPM_BEGIN            just woken on backup battery: a new wake cycle starts
//   1 IOT_LPM_WAITING_NET_GPS  waiting for the MQTT subscription, a GPS fix and a telemetry
//                              record with it sent in this cycle, at most 360 s
//   2 IOT_LPM_SLEEPING         sleep settings applied
//   3 IOT_LPM_INACTIVE         main battery present, check-NV switch not 1, or no wake timer
// The state-machine thread makes one pass every 5 s; the wake-event monitor, each wake-timer
// expiry and the MCU link (forced wake-up) change the state from their own threads.
#pragma once

#include "iotsvr.h"

enum iot_lpm_state : int {
  IOT_LPM_BEGIN = 0,
  IOT_LPM_WAITING_NET_GPS = 1,
  IOT_LPM_SLEEPING = 2,
  IOT_LPM_INACTIVE = 3,
};
const char* lpm_state_name(int state);

inline constexpr const char kLpmLockKey[] = "LPM_LOCK_KEY";
inline constexpr int kLpmLockKeySize = sizeof kLpmLockKey;  // 13, with the terminator
inline constexpr const char kWakeLockNode[] = "/sys/power/wake_lock";
inline constexpr const char kWakeUnlockNode[] = "/sys/power/wake_unlock";
inline constexpr const char kAutosleepNode[] = "/sys/power/autosleep";
inline constexpr const char kUsbDusbNode[] = "/sys/devices/virtual/android_usb/android0/dusb";
inline constexpr const char kUsbEnableNode[] = "/sys/devices/virtual/android_usb/android0/enable";
// Every text written to a power node is formatted into a cleared buffer of this size, and the
// whole buffer is written.
inline constexpr int kSysfsTextBytes = 24;

inline constexpr int kLpmPassSeconds = 5;          // the state machine's pass
inline constexpr int kLpmWaitNetGpsSeconds = 360;  // longest wait for MQTT and a fix per cycle
inline constexpr int kLpmMinTimerSeconds = 5;      // intervals up to this leave the wake timer off

// --- sysfs writers: 1 on success, 0 when the node cannot be opened or written (logged) --------
// Writes "<name> 1000" (a lock that times out) to the wake-lock node; at most size + 4 characters.
int Ks_wakelock_create(const char* name, int size);
// Writes the name (at most size - 1 characters) to the wake-lock node: a lock without time-out.
int Ks_wakelock_lock(const char* name, int size);
// Writes the name (at most size - 1 characters) to the wake-unlock node.
int Ks_wakelock_unlock(const char* name, int size);
int Ks_autosleep_enable();   // "mem"
int Ks_autosleep_disable();  // "off"
// "0" to the USB gadget's dusb node, then to its enable node (the port stays off until restart).
void disable_usb();

// --- sleep and wake -------------------------------------------------------------------------
// Flight mode on, wake lock released, autosleep on, USB off when check-NV is 1.
void goto_sleep();
// Only while asleep: flight mode off, wake lock taken, autosleep off.
void disable_sleep();
// Wake-event handler given to the monitor: events 4 to 6 wake the unit, the others do nothing.
void ks_wakeup_hander(int event_id);
// Periodic wake-timer handler: wakes the unit unless the manager is inactive.
void posix_timer_hander(int value);
// Forced wake-up for the MCU link.
void mcu_force_disable_sleeping();

// --- state machine ------------------------------------------------------------------------
// The state-machine thread: a pass every kLpmPassSeconds, for ever.
void* qp410_backup_battery_handle(void* arg);
// One pass of it (what follows each 5 s wait).
void lpm_pass();
int get_sys_sleeping();
int get_disable_rtc();

// --- what the manager uses from other modules (filled by the wiring; tests install their own) ---
struct LpmLinks {
  int (*main_battery_mode)();                  // 1: not running from the backup battery
  int (*check_nv)();                           // the latched check-NV switch
  int (*backup_interval_minutes)();            // BackupBatteryInterval
  int (*mqtt_subscribed)();                    // 1 once the MQTT subscription succeeded
  int (*gps_fix)();                            // 1 when the facade reports a fix
  unsigned (*fix_records)();                   // telemetry records with a position sent so far
  void (*gps_power)(int on);                   // the GPS receiver on (1) or off (0)
  int (*radio)(int on);                        // lte_connect_ctl
  int (*flight_mode)(int on);                  // 0 when the modem took it
  int (*mcu_watchdog)(int on);                 // the MCU watchdog ping
  int (*start_monitor)(void (*handler)(int));  // KS_Lpm_Init
  int (*start_timer)(int* id, void (*handler)(int), int value, int interval_s, int periodic);
  int (*start_thread)(void* (*fn)(void*));  // the state-machine thread; 0 when started
};
const LpmLinks& lpm_links();
// The wiring's table (copied), installed before the manager runs; null empties it.
void lpm_links_set(const LpmLinks* links);
// Installs a test table (copied); null restores the wiring's one.
void lpm_links_set_for_test(const LpmLinks* links);
// Start values again (state 3, awake, timer on), for tests.
void lpm_reset_for_test();
