// The low-power manager: sysfs texts, the state machine pass by pass (the 5 s waits are the
// test's calls of lpm_pass, the clock is stepped), wake events, the wake timer and leaving sleep.
#include "power/lpm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "link/bike_state.h"
#include "modem/lpm/ks_lpm.h"
#include "platform/clock.h"
#include "support/temp_root.h"
#include "support/wall_at.h"

namespace {

using namespace std::chrono_literals;

// What the manager did to the rest of the unit, in order.
struct World {
  // Guards calls only; the plain fields are set and read without it.
  std::mutex lock;
  std::vector<std::string> calls;
  int main_battery = 0;  // 0: on the backup battery
  // Only 1 lets the cycle run; the tests show 0 and 2 both keeping the manager inactive.
  int check_nv = 1;
  // In minutes, while the timer link takes seconds: 2 here becomes a timer of 120.
  int interval_min = 200;
  int subscribed = 0;
  int fix = 0;
  // A running count. The wait looks for growth within the current cycle, so a test raises it after
  // the cycle has begun; its absolute value does not matter.
  std::atomic<unsigned> fix_records{0};
  int timers_started = 0;
  int monitors_started = 0;
  int threads_started = 0;

  void add(const std::string& c) {
    std::lock_guard<std::mutex> lk(lock);
    calls.push_back(c);
  }
  int count(const std::string& c) {
    std::lock_guard<std::mutex> lk(lock);
    int n = 0;
    for (const auto& x : calls) n += x == c ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(lock);
    calls.clear();
  }
};
// The link functions capture nothing and reach the current test's world through this pointer, so
// it must be set whenever kFake is installed.
World* w = nullptr;

// Filled by position, so the order must follow the members of LpmLinks. Neighbouring entries have
// the same signature, and swapping two of them would still compile.
constexpr LpmLinks kFake{
    [] { return w->main_battery; },
    [] { return w->check_nv; },
    [] { return w->interval_min; },
    [] { return w->subscribed; },
    [] { return w->fix; },
    [] { return w->fix_records.load(); },
    [](int on) { w->add(on != 0 ? "gps on" : "gps off"); },
    [](int on) {
      w->add(on != 0 ? "radio on" : "radio off");
      return 0;
    },
    [](int on) {
      w->add(on != 0 ? "flight on" : "flight off");
      return 0;
    },
    [](int on) {
      w->add(on != 0 ? "watchdog on" : "watchdog off");
      return 1;
    },
    [](void (*)(int)) {
      // The handler is dropped: no wake event arrives by itself, and tests call ks_wakeup_hander
      // directly.
      ++w->monitors_started;
      return 0;
    },
    [](int* id, void (*)(int), int, int interval_s, int periodic) {
      // The callback is dropped here too, so the timer never expires by itself; tests call
      // posix_timer_hander instead.
      ++w->timers_started;
      w->add("timer " + std::to_string(interval_s) + (periodic == 1 ? " periodic" : " once"));
      *id = 0;
      return 0;
    },
    [](void* (*)(void*)) {
      // The thread function is counted but never run, which leaves every state change to the
      // test's own lpm_pass calls.
      ++w->threads_started;
      return 0;
    },
};

class Lpm : public ::testing::Test {
 protected:
  void SetUp() override {
    w = &world_;
    root_.mkdir("/sys/power");
    root_.mkdir("/sys/devices/virtual/android_usb/android0");
    for (const char* node : {kWakeLockNode, kWakeUnlockNode, kAutosleepNode, kUsbDusbNode, kUsbEnableNode}) {
      root_.write(node, "");
    }
    // Starts at 1 so that the later change to 0 can be seen.
    root_.write(kUsbEnableNode, "1");
    platform::set_clock_scale_for_test(1000);  // the manager's 1 s pauses
    lpm_links_set_for_test(&kFake);
    lpm_reset_for_test();
  }
  void TearDown() override {
    // The fake links come off before w is cleared, because each of them dereferences it.
    lpm_links_set_for_test(nullptr);
    lpm_reset_for_test();
    platform::set_clock_scale_for_test(1);
    w = nullptr;
  }
  // A node's content up to its first NUL.
  std::string node(const char* unit_path) const {
    // The sysfs texts are written as whole NUL-padded buffers. Without a NUL, find gives npos and
    // the full content is returned.
    const std::string s = root_.read(unit_path);
    return s.substr(0, s.find('\0'));
  }
  // Passes until the manager is asleep after a successful wake cycle.
  void run_to_sleep() {
    lpm_pass();  // 3 -> 0
    lpm_pass();  // 0 -> 1
    world_.subscribed = 1;
    world_.fix = 1;
    // Raised after the pass that opened the cycle; a record from before it would not end the wait.
    ++world_.fix_records;
    lpm_pass();  // 1 -> 2
    // A failed ASSERT returns from this helper only, and the calling test carries on.
    ASSERT_EQ(get_lpm_status(), IOT_LPM_SLEEPING);
    // Empties the call list alone, so later counts cover what follows falling asleep. The battery,
    // subscription and fix values stay as they are.
    world_.clear();
  }

  iottest::TempRoot root_;
  World world_;
};

TEST_F(Lpm, NodesGetTheirTextsInWholeBuffers) {
  ASSERT_EQ(Ks_wakelock_create(kLpmLockKey, kLpmLockKeySize), 1);
  std::string raw = root_.read(kWakeLockNode);
  EXPECT_EQ(raw.size(), static_cast<size_t>(kSysfsTextBytes));
  EXPECT_EQ(raw.substr(0, raw.find('\0')), "LPM_LOCK_KEY 1000");
  // The text takes 12 + 1 + 4 = 17 characters, so from offset 17 to the end of the buffer there
  // may be only NULs.
  EXPECT_EQ(raw.find_first_not_of('\0', 17), std::string::npos);

  ASSERT_EQ(Ks_wakelock_unlock(kLpmLockKey, kLpmLockKeySize), 1);
  EXPECT_EQ(node(kWakeUnlockNode), "LPM_LOCK_KEY");
  ASSERT_EQ(Ks_autosleep_enable(), 1);
  EXPECT_EQ(node(kAutosleepNode), "mem");
  ASSERT_EQ(Ks_autosleep_disable(), 1);
  EXPECT_EQ(node(kAutosleepNode), "off");
  disable_usb();
  // Read whole rather than through node(): the USB switches get exactly one character, with no
  // padding.
  EXPECT_EQ(root_.read(kUsbDusbNode), "0");
  EXPECT_EQ(root_.read(kUsbEnableNode), "0");
}

// A caller's size larger than the buffer cuts the text at the buffer, terminator included.
TEST_F(Lpm, TextsLongerThanTheBufferAreCut) {
  // Long enough to fill the buffer up to its last byte; a shorter name would leave padding that
  // the comparison below rejects. For the create call this also leaves no room for the time-out
  // after the name.
  const std::string name(40, 'N');
  struct Case {
    int (*op)(const char*, int);
    const char* node;
  };
  for (const Case& c : {Case{Ks_wakelock_create, kWakeLockNode}, Case{Ks_wakelock_lock, kWakeLockNode},
                        Case{Ks_wakelock_unlock, kWakeUnlockNode}}) {
    ASSERT_EQ(c.op(name.c_str(), 100), 1);
    const std::string raw = root_.read(c.node);
    ASSERT_EQ(raw.size(), static_cast<size_t>(kSysfsTextBytes));
    EXPECT_EQ(raw.substr(0, kSysfsTextBytes - 1), name.substr(0, kSysfsTextBytes - 1));
    EXPECT_EQ(raw[kSysfsTextBytes - 1], '\0');
  }
  // A size of 4 keeps three characters of the name.
  ASSERT_EQ(Ks_wakelock_lock(kLpmLockKey, 4), 1);
  EXPECT_EQ(node(kWakeLockNode), "LPM");
}

TEST_F(Lpm, MissingNodeFails) {
  // This newer root has no /sys nodes, so the calls find nothing to write to and must return 0.
  iottest::TempRoot bare;
  EXPECT_EQ(Ks_wakelock_lock(kLpmLockKey, kLpmLockKeySize), 0);
  EXPECT_EQ(Ks_autosleep_enable(), 0);
}

TEST_F(Lpm, StartWithTimerThenWakeCycleToSleep) {
  // 2 minutes, hence the 120 s timer expected below.
  world_.interval_min = 2;
  ASSERT_EQ(init_lpm(), 1);
  EXPECT_EQ(world_.monitors_started, 1);
  EXPECT_EQ(world_.threads_started, 1);
  EXPECT_EQ(world_.count("timer 120 periodic"), 1);
  EXPECT_EQ(get_disable_rtc(), 0);
  EXPECT_EQ(node(kWakeLockNode), "LPM_LOCK_KEY 1000");
  EXPECT_EQ(get_lpm_status(), IOT_LPM_INACTIVE);

  lpm_pass();
  EXPECT_EQ(get_lpm_status(), IOT_LPM_BEGIN);
  lpm_pass();
  EXPECT_EQ(get_lpm_status(), IOT_LPM_WAITING_NET_GPS);
  EXPECT_EQ(world_.count("gps on"), 1);
  EXPECT_EQ(world_.count("radio on"), 1);

  // The three conditions are met one at a time, subscription, then fix, then a new fix record, and
  // the state may move only once all of them hold.
  lpm_pass();  // no MQTT yet
  world_.subscribed = 1;
  lpm_pass();  // no fix yet
  EXPECT_EQ(get_lpm_status(), IOT_LPM_WAITING_NET_GPS);
  EXPECT_EQ(world_.count("radio off"), 0);

  world_.fix = 1;
  lpm_pass();  // the position not reported yet in this cycle
  EXPECT_EQ(get_lpm_status(), IOT_LPM_WAITING_NET_GPS);
  ++world_.fix_records;
  lpm_pass();
  EXPECT_EQ(get_lpm_status(), IOT_LPM_SLEEPING);
  EXPECT_EQ(get_sys_sleeping(), 1);
  for (const char* c : {"radio off", "gps off", "watchdog off", "flight on"})
    EXPECT_EQ(world_.count(c), 1) << c;
  EXPECT_EQ(node(kWakeUnlockNode), "LPM_LOCK_KEY");
  EXPECT_EQ(node(kAutosleepNode), "mem");
  EXPECT_EQ(root_.read(kUsbEnableNode), "0");

  // Awake between two suspends: the sleep settings again.
  world_.clear();
  // Subscription and fix play no part any more: a pass in the sleeping state applies the settings
  // again and stays there. The list was just cleared, so the count of 1 belongs to this pass.
  lpm_pass();
  EXPECT_EQ(get_lpm_status(), IOT_LPM_SLEEPING);
  EXPECT_EQ(world_.count("flight on"), 1);
}

TEST_F(Lpm, IntervalZeroKeepsStateInactive) {
  world_.interval_min = 0;
  init_lpm();
  EXPECT_EQ(world_.timers_started, 0);
  EXPECT_EQ(get_disable_rtc(), 1);
  // Battery and check_nv would allow the cycle here; the zero interval alone holds each pass at
  // inactive.
  for (int i = 0; i < 4; ++i) {
    lpm_pass();
    EXPECT_EQ(get_lpm_status(), IOT_LPM_INACTIVE);
  }
  EXPECT_EQ(world_.count("radio on"), 0);
}

// Inactive whenever a condition fails: main battery, check-NV switch.
TEST_F(Lpm, ConditionsThatKeepItInactive) {
  struct Case {
    int main_battery, check_nv;
  };
  // The last case shows that check_nv must equal 1, not merely be non-zero. The reset leaves World
  // untouched, so both fields are set for each case.
  for (const Case& c : {Case{1, 1}, Case{0, 0}, Case{0, 2}}) {
    lpm_reset_for_test();
    world_.main_battery = c.main_battery;
    world_.check_nv = c.check_nv;
    lpm_pass();
    lpm_pass();
    EXPECT_EQ(get_lpm_status(), IOT_LPM_INACTIVE) << c.main_battery << " " << c.check_nv;
  }
}

TEST_F(Lpm, WaitEndsAfter360Seconds) {
  lpm_pass();
  lpm_pass();
  // With neither subscription nor fix, only time can end the wait: 355 s is still below 360, and
  // 355 + 6 = 361 is past it. The radio is switched off all the same.
  platform::advance_for_test(355s);
  lpm_pass();
  EXPECT_EQ(get_lpm_status(), IOT_LPM_WAITING_NET_GPS);
  platform::advance_for_test(6s);
  lpm_pass();
  EXPECT_EQ(get_lpm_status(), IOT_LPM_SLEEPING);
  EXPECT_EQ(world_.count("radio off"), 1);
  EXPECT_EQ(get_sys_sleeping(), 1);
}

// The first time sync moves the wall clock from 1970 to the present; a later one may move it by
// an hour. Neither ends the wait at once.
TEST_F(Lpm, WallClockSetDuringTheWaitDoesNotEndIt) {
  const time_t now = std::time(nullptr);
  for (const time_t before : {static_cast<time_t>(60), now}) {
    lpm_reset_for_test();
    iottest::WallAt wall(before);
    lpm_pass();
    lpm_pass();
    ASSERT_EQ(get_lpm_status(), IOT_LPM_WAITING_NET_GPS);
    // Both jumps, from 1970 to now and from now to an hour ahead, are far longer than 360 s, so a
    // wait measured on the wall clock would end here. The manager's own clock moves by just 5 s.
    iottest::WallAt::set(before == now ? now + 3600 : now);
    platform::advance_for_test(5s);
    lpm_pass();
    EXPECT_EQ(get_lpm_status(), IOT_LPM_WAITING_NET_GPS) << before;
  }
}

TEST_F(Lpm, MainBatteryBackWhileAsleep) {
  run_to_sleep();
  world_.main_battery = 1;
  lpm_pass();
  EXPECT_EQ(get_lpm_status(), IOT_LPM_INACTIVE);
  // The pass has already left the sleeping state, so the timer finds an inactive manager and
  // starts no cycle; neither step touches radio or flight mode.
  posix_timer_hander(120);
  EXPECT_EQ(get_lpm_status(), IOT_LPM_INACTIVE);
  EXPECT_EQ(world_.count("radio on"), 0);
  EXPECT_EQ(world_.count("flight off"), 0);
}

TEST_F(Lpm, WakeEventsThatWakeAndThatDoNot) {
  struct Case {
    int id;
    bool wakes;
  };
  for (const Case& c : {Case{E_KS_LPM_WAKEUP_NEW_SMS, false}, Case{E_KS_LPM_WAKEUP_VOICE_NEW_CALL, false},
                        Case{E_KS_LPM_WAKEUP_VOICE_CALL_END, false}, Case{0, false}, Case{9, false},
                        Case{E_KS_LPM_WAKEUP_MCU_GPIO_SUSPEND, true},
                        Case{E_KS_LPM_WAKEUP_MCU_GPIO_RESUME, true}, Case{E_KS_LPM_WAKEUP_RTC_ALARM, true}}) {
    lpm_reset_for_test();
    // run_to_sleep sets both to 1, so they go back to 0 for each case. fix_records is left to grow
    // across the cases, since only its increase counts.
    world_.subscribed = 0;
    world_.fix = 0;
    run_to_sleep();
    ks_wakeup_hander(c.id);
    if (c.wakes) {
      EXPECT_EQ(get_lpm_status(), IOT_LPM_BEGIN) << c.id;
      EXPECT_EQ(get_sys_sleeping(), 0) << c.id;
      for (const char* call : {"watchdog on", "flight off", "gps on", "radio on"})
        EXPECT_EQ(world_.count(call), 1) << call;
      // On waking, the lock is written without a time-out, unlike the "LPM_LOCK_KEY 1000" written
      // at start, so it does not lapse by itself.
      EXPECT_EQ(node(kWakeLockNode), "LPM_LOCK_KEY");
      EXPECT_EQ(node(kAutosleepNode), "off");
    } else {
      EXPECT_EQ(get_lpm_status(), IOT_LPM_SLEEPING) << c.id;
      EXPECT_EQ(get_sys_sleeping(), 1) << c.id;
      EXPECT_TRUE(world_.calls.empty()) << c.id;
    }
  }
}

TEST_F(Lpm, TimerAndForcedWakeUp) {
  run_to_sleep();
  posix_timer_hander(120);
  EXPECT_EQ(get_lpm_status(), IOT_LPM_BEGIN);
  EXPECT_EQ(get_sys_sleeping(), 0);
  for (const char* call : {"flight off", "gps on", "radio on", "watchdog on"})
    EXPECT_EQ(world_.count(call), 1) << call;
  lpm_pass();  // the new cycle starts
  EXPECT_EQ(get_lpm_status(), IOT_LPM_WAITING_NET_GPS);

  // The list is not cleared after the timer's wake-up, so a "flight off" count still at 1 proves
  // that this call did not leave sleep a second time.
  mcu_force_disable_sleeping();  // awake already: only the state starts over
  EXPECT_EQ(get_lpm_status(), IOT_LPM_BEGIN);
  EXPECT_EQ(world_.count("flight off"), 1);
}

TEST_F(Lpm, LeavingSleepTwiceActsOnce) {
  run_to_sleep();
  disable_sleep();
  // Blanks what the first call wrote, so that a second write would show.
  root_.write(kWakeLockNode, "");
  disable_sleep();
  EXPECT_EQ(get_sys_sleeping(), 0);
  EXPECT_EQ(world_.count("flight off"), 1);
  EXPECT_EQ(root_.read(kWakeLockNode), "");  // not written the second time
}

// Runs without the fixture and its fake links. 0 means running on the backup battery, as in
// World::main_battery, and needs both arguments to be non-zero among the values tried. The last
// call starts from 1, so it shows only that a zero second argument does not switch to backup.
TEST(LpmHost, BackupBatteryModeIsTheHosts) {
  EXPECT_EQ(iot_set_backup_battery_mode(3700, 1), 1);
  EXPECT_EQ(iot_check_main_battery_mode(), 0);
  EXPECT_EQ(iot_set_backup_battery_mode(0, 1), 1);
  EXPECT_EQ(iot_check_main_battery_mode(), 1);
  EXPECT_EQ(iot_set_backup_battery_mode(3700, 0), 1);
  EXPECT_EQ(iot_check_main_battery_mode(), 1);
}

}  // namespace
