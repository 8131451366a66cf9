// Low power on the whole unit under iot-sim: the host starts the manager and reports the backup
// battery; the unit connects, gets a fix, reports, sleeps, ignores an SMS, and wakes on its timer
// (interval shortened through the setting) and on the RTC alarm event.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/files.h"
#include "system/harness.h"

namespace {

using namespace std::chrono_literals;

using iottest::count_of;
using iottest::slurp;

class Power : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << world.logs_tail() << "\n--- power.log\n" << power_log();
  }
  std::string console() { return slurp(world.path("/run/console.log")); }
  std::string power_log() { return slurp(world.path("/run/power.log")); }
  // The service logger's hour files.
  std::string hour_logs() {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(world.path("/iot/log"), ec)) {
      if (e.is_regular_file()) all += slurp(e.path().string());
    }
    return all;
  }
  size_t sleeps() { return count_of(power_log(), "/sys/power/autosleep mem"); }
  size_t wakes() { return count_of(power_log(), "/sys/power/autosleep off"); }

  // The unit on its backup battery with the manager started by the launcher, its settings
  // changed as an operator would: the unit stopped, iot.ini edited, the unit started again.
  void start(int interval_minutes) {
    iotsys::SimOptions opt;
    opt.sim_args = {"--lpm"};
    opt.files["/run/backup_battery"] = "3700 1\n";
    ASSERT_TRUE(world.start(opt)) << world.error();
    ASSERT_NE(world.ctl("model power status").find("backup_battery=3700 1\n"), std::string::npos)
        << world.ctl("model power status");
    int rc = -1;
    world.ctl("unit stop", &rc);
    ASSERT_EQ(rc, 0);
    const std::string ini_path = world.path("/iot/conf/iot.ini");
    std::string ini = slurp(ini_path);
    ini = std::regex_replace(ini, std::regex("BackupBatteryInterval=[0-9]+"),
                             "BackupBatteryInterval=" + std::to_string(interval_minutes));
    ini = std::regex_replace(ini, std::regex("ReportingInterval=[0-9]+"), "ReportingInterval=10");
    std::ofstream(ini_path, std::ios::binary | std::ios::trunc) << ini;
    world.ctl("unit start", &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(world.subscribe("ar/ebike/devices/+/common/data/"));
    const std::string started =
        "init_lpm *** mBackupBattery_interval:" + std::to_string(interval_minutes * 60);
    ASSERT_TRUE(world.wait_for_text("/run/console.log", started, 60s));
  }

  iotsys::World world;
};

// The names of the thread table in docs/ARCHITECTURE.md (the backticked names of its first column).
std::set<std::string> thread_table_names() {
  std::istringstream doc(slurp(std::string(IOT_SOURCE_DIR) + "/docs/ARCHITECTURE.md"));
  std::set<std::string> names;
  bool in_table = false;
  for (std::string line; std::getline(doc, line);) {
    if (line.rfind("| thread | started by", 0) == 0) {
      in_table = true;
      continue;
    }
    if (!in_table) continue;
    if (line.empty() || line[0] != '|') break;
    const std::string first = line.substr(1, line.find('|', 1) - 1);
    for (size_t at = first.find('`'); at != std::string::npos; at = first.find('`', at + 1)) {
      const size_t end = first.find('`', at + 1);
      if (end == std::string::npos) break;
      names.insert(first.substr(at + 1, end - at - 1));
      at = end;
    }
  }
  return names;
}

// Every thread of the running unit, the launcher's own included, shows its whole name (the
// kernel keeps 15 characters) and is one the thread table names.
TEST_F(Power, EveryThreadOfTheUnitHasItsWholeNameInTheThreadTable) {
  const std::set<std::string> table = thread_table_names();
  ASSERT_GT(table.size(), 20u);
  for (const std::string& n : table) EXPECT_LE(n.size(), 15u) << n << " is cut in top -H";
  start(5);
  const int pid = std::atoi(world.status()["unit_pid"].c_str());
  ASSERT_GT(pid, 0);
  auto threads = [pid] {
    std::map<std::string, std::string> by_tid;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::string comm = slurp(e.path().string() + "/comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      by_tid[e.path().filename().string()] = comm;
    }
    return by_tid;
  };
  auto has = [&](const std::string& name) {
    for (const auto& [tid, comm] : threads())
      if (comm == name) return true;
    return false;
  };
  // the launcher's two threads (the BLE update watcher, the power host) and the manager's
  EXPECT_TRUE(
      world.wait_until([&] { return has("ble_update") && has("power_host") && has("backup_battery"); }, 30s));
  for (const auto& [tid, comm] : threads()) {
    if (tid == std::to_string(pid)) continue;  // the process itself: the program's name
    EXPECT_EQ(table.count(comm), 1u) << "thread " << tid << " \"" << comm << "\" is not in the thread table";
  }
}

TEST_F(Power, BackupBatteryCycleSleepsAndWakesOnTheTimer) {
  start(1);
  // connected, a fix, the position reported, then the sleep settings: not the 360 s time-out
  ASSERT_TRUE(world.wait_until([&] { return sleeps() >= 1; }, 80s));
  EXPECT_TRUE(world.wait_for_mqtt("common/data", 5s));
  EXPECT_NE(console().find("Waiting goto sleep "), std::string::npos);
  EXPECT_TRUE(
      world.wait_until([&] { return hour_logs().find("LPW Submit success") != std::string::npos; }, 10s));
  const std::string hours = hour_logs();
  EXPECT_NE(hours.find("IOT_LPM_BEGIN"), std::string::npos);
  EXPECT_EQ(hours.find("IOT_LPM_WAITING_NET_GPS timeout"), std::string::npos);
  EXPECT_TRUE(world.wait_until(
      [&] {
        return power_log().find("/sys/devices/virtual/android_usb/android0/enable 0") != std::string::npos;
      },
      10s));
  const std::string log = power_log();
  EXPECT_NE(log.find("/sys/power/wake_lock LPM_LOCK_KEY 1000"), std::string::npos) << log;
  EXPECT_NE(log.find("/sys/power/wake_unlock LPM_LOCK_KEY"), std::string::npos) << log;
  EXPECT_NE(world.ctl("model modem status").find("radio=0"), std::string::npos)
      << world.ctl("model modem status");

  // the periodic timer, a minute after the start: awake again and a new cycle
  ASSERT_TRUE(world.wait_for_text("/run/console.log", "Wakeup success <<<<<<<<< rtc", 90s));
  EXPECT_TRUE(world.wait_until([&] { return wakes() >= 1; }, 10s)) << power_log();
  EXPECT_NE(power_log().find("/sys/power/wake_lock LPM_LOCK_KEY\n"), std::string::npos) << power_log();
  EXPECT_TRUE(world.wait_until([&] { return count_of(hour_logs(), "IOT_LPM_BEGIN") >= 2; }, 20s));
}

TEST_F(Power, SmsDoesNotWakeTheRtcAlarmDoes) {
  start(200);
  ASSERT_TRUE(world.wait_until([&] { return sleeps() >= 1; }, 60s));
  int rc = -1;
  EXPECT_EQ(world.ctl("model power wake 1", &rc), "wake 1\n");
  // the monitor prints the event's line once the handler has returned
  ASSERT_TRUE(world.wait_for_text("/run/console.log", "read id is 1, event KS_MDM_WAKEUP_NEW_SMS.", 20s));
  EXPECT_EQ(wakes(), 0u) << power_log();

  EXPECT_EQ(world.ctl("model power wake 6", &rc), "wake 6\n");
  ASSERT_TRUE(world.wait_for_text("/run/console.log", "read id is 6, event KS_MDM_RTC_ALARM.", 20s));
  EXPECT_EQ(wakes(), 1u) << power_log();
  EXPECT_NE(world.ctl("model power status").find("autosleep=off"), std::string::npos);
  // woken: connects again, gets its fix and goes back to sleep
  EXPECT_TRUE(world.wait_until([&] { return sleeps() >= 2; }, 90s)) << power_log();

  // back on the main battery: inactive, the events still arrive but the cycle is over
  EXPECT_EQ(world.ctl("model power battery main"), "battery main 0 mV\n");
}

}  // namespace
