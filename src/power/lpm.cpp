#include "power/lpm.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "link/bike_state.h"
#include "log/log.h"
#include "modem/lpm/ks_lpm.h"
#include "platform/clock.h"
#include "platform/os.h"
#include "platform/thread.h"

namespace {

using namespace std::chrono_literals;

// Single words written by four contexts (state thread, wake monitor, timer expiries, MCU link);
// the state machine re-reads m_lpm on every pass.
std::atomic<int> m_lpm{IOT_LPM_INACTIVE};
std::atomic<int> sys_sleeping{0};
std::atomic<int> m_disable_rtc{0};
std::atomic<int> mBackupBattery_interval{0};
// Start of the current wait for MQTT and a fix, on the steady clock (only the state thread).
std::atomic<platform::Steady::rep> g_wait_start{0};
// Telemetry records with a position sent when the cycle began.
std::atomic<unsigned> g_fix_records_at_start{0};

// The wiring's table (empty before it installs one) and the one in force (a test's between runs).
LpmLinks g_installed{};
LpmLinks g_links{};

// Writes text and suffix into a cleared buffer of kSysfsTextBytes (at most `room` - 1 characters,
// never past the buffer) and the whole buffer to the node.
int write_sysfs(const char* node, int room, const char* text_in, const char* suffix = "") {
  char text[kSysfsTextBytes] = {};
  room = std::clamp(room, 0, kSysfsTextBytes);
  if (room > 0) std::snprintf(text, static_cast<size_t>(room), "%s%s", text_in, suffix);
  const platform::Path p = platform::path(node);
  const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    mlog(0, "open sysfs node %s error!\n", node);
    return 0;
  }
  const ssize_t n = ::write(fd, text, sizeof text);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof text)) {
    mlog(0, "Failed to write '%s' to sysfs node '%s'!", text, node);
    return 0;
  }
  return 1;
}

void wake_up_now() {
  if (m_lpm.load() == IOT_LPM_SLEEPING) m_lpm.store(IOT_LPM_BEGIN);
  disable_sleep();
  lpm_links().gps_power(1);
  lpm_links().radio(1);
}

// Radio, GPS and watchdog ping off, then the sleep settings.
void enter_sleep() {
  platform::sleep_for(1s);
  lpm_links().radio(0);
  lpm_links().gps_power(0);
  m_lpm.store(IOT_LPM_SLEEPING);
  lpm_links().mcu_watchdog(0);
  goto_sleep();
}

void pass_begin() {
  lpm_links().gps_power(1);
  lpm_links().radio(1);
  m_lpm.store(IOT_LPM_WAITING_NET_GPS);
  g_wait_start.store(platform::steady_now().time_since_epoch().count());
  g_fix_records_at_start.store(lpm_links().fix_records());
  mlog(2, "%d/%s, IOT_LPM_BEGIN \n", __LINE__, __func__);
}

void pass_waiting() {
  // Measured on the steady clock: setting the wall clock (from 1970 at the first time sync, or
  // by an hour later on) neither ends the wait nor stretches it.
  const platform::Steady::time_point start{platform::Steady::duration(g_wait_start.load())};
  const long elapsed = static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(platform::steady_now() - start).count());
  std::printf("Waiting goto sleep %lu/%d  ******\n", static_cast<unsigned long>(elapsed),
              kLpmWaitNetGpsSeconds);
  if (elapsed > kLpmWaitNetGpsSeconds) {
    platform::sleep_for(1s);
    lpm_links().radio(0);
    lpm_links().gps_power(0);
    lpm_links().mcu_watchdog(0);
    mlog(2, "%d/%s, IOT_LPM_WAITING_NET_GPS timeout, goto sleep \n", __LINE__, __func__);
    m_lpm.store(IOT_LPM_SLEEPING);
    goto_sleep();
    return;
  }
  const bool subscribed = lpm_links().mqtt_subscribed() == 1;
  // The cycle exists to report the position: sleep once a record carrying it has gone out.
  const bool reported = lpm_links().fix_records() != g_fix_records_at_start.load();
  if (subscribed && lpm_links().gps_fix() == 1 && reported) {
    enter_sleep();
    mlog(2, "%d/%s, LPW Submit success ... ..., goto Sleep\n", __LINE__, __func__);
  } else if (subscribed && lpm_links().gps_fix() == 1) {
    mlog(2, "%d/%s, IOT_LPM_WAITING_NET_GPS waiting report \n", __LINE__, __func__);
  } else if (subscribed) {
    mlog(2, "%d/%s, IOT_LPM_WAITING_NET_GPS waiting GPS ok \n", __LINE__, __func__);
  } else {
    mlog(2, "%d/%s, IOT_LPM_WAITING_NET_GPS waiting mqtt connect \n", __LINE__, __func__);
  }
}

}  // namespace

const char* lpm_state_name(int state) {
  switch (state) {
    case IOT_LPM_BEGIN:
      return "IOT_LPM_BEGIN";
    case IOT_LPM_WAITING_NET_GPS:
      return "IOT_LPM_WAITING_NET_GPS";
    case IOT_LPM_SLEEPING:
      return "IOT_LPM_SLEEPING";
    case IOT_LPM_INACTIVE:
      return "IOT_LPM_INACTIVE";
    default:
      return "?";
  }
}

const LpmLinks& lpm_links() { return g_links; }

void lpm_links_set(const LpmLinks* links) {
  g_installed = links != nullptr ? *links : LpmLinks{};
  g_links = g_installed;
}

void lpm_links_set_for_test(const LpmLinks* links) { g_links = links != nullptr ? *links : g_installed; }

void lpm_reset_for_test() {
  m_lpm.store(IOT_LPM_INACTIVE);
  sys_sleeping.store(0);
  m_disable_rtc.store(0);
  g_wait_start.store(0);
  g_fix_records_at_start.store(0);
}

// --- sysfs writers ----------------------------------------------------------------------------

int Ks_wakelock_create(const char* name, int size) {
  if (name == nullptr) return 0;
  return write_sysfs(kWakeLockNode, std::min(size, kSysfsTextBytes) + 5, name, " 1000");
}
int Ks_wakelock_lock(const char* name, int size) {
  if (name == nullptr) return 0;
  return write_sysfs(kWakeLockNode, size, name);
}
int Ks_wakelock_unlock(const char* name, int size) {
  if (name == nullptr) return 0;
  return write_sysfs(kWakeUnlockNode, size, name);
}
int Ks_autosleep_enable() { return write_sysfs(kAutosleepNode, kSysfsTextBytes, "mem"); }
int Ks_autosleep_disable() { return write_sysfs(kAutosleepNode, kSysfsTextBytes, "off"); }

void disable_usb() {
  if (rewrite_buf2file(kUsbDusbNode, "0") != 1) mlog(0, "open sysfs node %s error!\n", kUsbDusbNode);
  if (rewrite_buf2file(kUsbEnableNode, "0") != 1) mlog(0, "open sysfs node %s error!\n", kUsbEnableNode);
}

// --- sleep and wake ------------------------------------------------------------------------------

void goto_sleep() {
  lpm_links().flight_mode(1);
  Ks_wakelock_unlock(kLpmLockKey, kLpmLockKeySize);
  Ks_autosleep_enable();
  sys_sleeping.store(1);
  if (lpm_links().check_nv() == 1) disable_usb();
  std::printf("\n\n\n\n\n%d/%s >>>>>>>>>>>>>>>>>>>goto sleep success\n\n\n\n\n\n\n\n", __LINE__, __func__);
  std::fflush(stdout);
}

void disable_sleep() {
  // Two wake-ups racing (an event and the timer) leave sleep once.
  int expected = 1;
  if (!sys_sleeping.compare_exchange_strong(expected, 0)) return;
  lpm_links().flight_mode(0);
  Ks_wakelock_lock(kLpmLockKey, kLpmLockKeySize);
  Ks_autosleep_disable();
}

// The wake events the monitor hands over, by id.
//   "4" -> MCU GPIO suspend: wake-up      "1".."3" -> SMS, call, call end: logged only
// SMS and calls are logged only: they must not end the low-power cycle.
struct WakeEvent {
  int id;
  bool wakes;
};
constexpr WakeEvent kWakeEvents[] = {
    {E_KS_LPM_WAKEUP_NEW_SMS, false},        {E_KS_LPM_WAKEUP_VOICE_NEW_CALL, false},
    {E_KS_LPM_WAKEUP_VOICE_CALL_END, false}, {E_KS_LPM_WAKEUP_MCU_GPIO_SUSPEND, true},
    {E_KS_LPM_WAKEUP_MCU_GPIO_RESUME, true}, {E_KS_LPM_WAKEUP_RTC_ALARM, true},
};

void ks_wakeup_hander(int event_id) {
  std::printf("\n\n%d/%s Wakeup entry <<<<<<<<< %d \n\n", __LINE__, __func__, event_id);
  const WakeEvent* ev = nullptr;
  for (const WakeEvent& e : kWakeEvents) {
    if (e.id == event_id) ev = &e;
  }
  if (ev == nullptr) {
    mlog(2, "read id is default.\n");
    std::fflush(stdout);
    return;
  }
  mlog(2, "read id is %d, event %s.\n", event_id, ks_lpm_event_name(event_id));
  if (!ev->wakes) {
    std::fflush(stdout);
    return;
  }
  lpm_links().mcu_watchdog(1);
  std::printf("\n\n\n\n\n%d/%s Wakeup success <<<<<<<<< %d \n\n\n\n\n\n\n\n", __LINE__, __func__, event_id);
  std::fflush(stdout);
  wake_up_now();
}

void posix_timer_hander(int value) {
  (void)value;
  mlog(2, "%d/%s entry.\n", __LINE__, __func__);
  if (m_lpm.load() == IOT_LPM_INACTIVE) {
    mlog(2, "%d/%s main battery online, don't report.\n", __LINE__, __func__);
    return;
  }
  if (m_lpm.load() == IOT_LPM_SLEEPING) m_lpm.store(IOT_LPM_BEGIN);
  std::printf("\n\n\n\n\n%d/%s Wakeup success <<<<<<<<< rtc \n\n\n\n\n\n\n\n", __LINE__, __func__);
  std::fflush(stdout);
  disable_sleep();
  lpm_links().gps_power(1);
  lpm_links().radio(1);
  lpm_links().mcu_watchdog(1);
}

void mcu_force_disable_sleeping() {
  m_lpm.store(IOT_LPM_BEGIN);
  disable_sleep();
  lpm_links().gps_power(1);
  lpm_links().radio(1);
  mlog(2, "%d/%s,mcu_force_disable_sleeping \n", __LINE__, __func__);
  std::printf("\n\n\n\n\n%d/%s MCU PING force Wakeup success <<<<<<<<< rtc \n\n\n\n\n\n\n\n", __LINE__,
              __func__);
  std::fflush(stdout);
}

// --- state machine -----------------------------------------------------------------------------

void lpm_pass() {
  const LpmLinks& l = lpm_links();
  if (l.main_battery_mode() == 1 || l.check_nv() != 1 || m_disable_rtc.load() == 1) {
    m_lpm.store(IOT_LPM_INACTIVE);
    return;
  }
  switch (m_lpm.load()) {
    case IOT_LPM_INACTIVE:
      m_lpm.store(IOT_LPM_BEGIN);
      break;
    case IOT_LPM_BEGIN:
      pass_begin();
      break;
    case IOT_LPM_WAITING_NET_GPS:
      pass_waiting();
      break;
    case IOT_LPM_SLEEPING:
      // Runs only while the system is awake between two suspends.
      l.mcu_watchdog(0);
      goto_sleep();
      break;
    default:
      break;
  }
}

void* qp410_backup_battery_handle(void* /*arg*/) {
  for (;;) {
    platform::sleep_for(std::chrono::seconds(kLpmPassSeconds));
    lpm_pass();
  }
  return nullptr;
}

int get_sys_sleeping() { return sys_sleeping.load(); }
int get_disable_rtc() { return m_disable_rtc.load(); }

extern "C" {

int get_lpm_status(void) { return m_lpm.load(); }

int iot_set_backup_battery_mode(int voltage, int state) {
  set_lpm_backup_battery(static_cast<uint16_t>(std::clamp(voltage, 0, 0xFFFF)),
                         static_cast<uint8_t>(state & 0xFF));
  return 1;
}

int init_lpm(void) {
  sys_sleeping.store(0);
  const LpmLinks& l = lpm_links();
  const long long minutes = l.backup_interval_minutes();
  const int interval = static_cast<int>(std::clamp(minutes * 60, -1LL, static_cast<long long>(INT32_MAX)));
  mBackupBattery_interval.store(interval);
  std::printf("%s *** mBackupBattery_interval:%d \n", __func__, interval);
  std::fflush(stdout);
  // Without the monitor or the timer the manager goes on without them.
  l.start_monitor(ks_wakeup_hander);
  if (interval > kLpmMinTimerSeconds) {
    m_disable_rtc.store(0);
    int id = -1;
    l.start_timer(&id, posix_timer_hander, interval, interval, 1);
  } else {
    m_disable_rtc.store(1);
  }
  if (l.start_thread(qp410_backup_battery_handle) != 0)
    mlog(0, "%d/%s state thread not started\n", __LINE__, __func__);
  const int created = Ks_wakelock_create(kLpmLockKey, kLpmLockKeySize);
  if (created != 1) mlog(0, "init_lpm Create wake lock error!\n");
  return created;
}

}  // extern "C"
