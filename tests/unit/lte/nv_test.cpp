// The NV/EFS check against a pty modem with a small NV store, time and restarts injected.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "lte/lte.h"
#include "lte/lte_hooks.h"
#include "support/at_modem.h"
#include "support/temp_root.h"

namespace {

std::atomic<int> g_restarts{0};
int count_restart() {
  ++g_restarts;
  return 0;
}
void no_sleep(int) {}

// The modem's NV items and EFS files as the AT commands see them.
struct NvStore {
  std::mutex lock;
  std::map<std::string, std::string> items{{"5596", "0000"}, {"850", "0001"}};
  std::map<std::string, std::string> files{{"/nv/item_files/modem/mmode/ue_usage_setting", "01"},
                                           {"/nv/item_files/ims/IMS_enable", "00"}};
  std::vector<int> contexts{1, 2, 3};
  int nvburs = 0;
  std::string stuck;  // an item whose writes are ignored

  std::string answer(const std::string& cmd) {
    std::lock_guard<std::mutex> l(lock);
    auto field = [&](size_t from) { return cmd.substr(from, cmd.find_first_of(",\"\r", from) - from); };
    if (cmd == "at+nvburs=2\r\n") return "\r\nnvburs: " + std::to_string(nvburs) + "\r\nOK\r\n";
    if (cmd == "at+nvburs=0\r\n") {
      nvburs = 0;
      return "\r\nOK\r\n";
    }
    if (cmd == "at+cgdcont?\r\n") {
      std::string r = "\r\n";
      for (int c : contexts) r += "+CGDCONT: " + std::to_string(c) + ",\"IP\",\"cmnet\",\"0.0.0.0\",0,0\r\n";
      return r + "OK\r\n";
    }
    if (cmd.rfind("at+cgdcont=", 0) == 0) {
      int n = std::stoi(cmd.substr(11));
      for (auto it = contexts.begin(); it != contexts.end(); ++it) {
        if (*it == n) {
          contexts.erase(it);
          break;
        }
      }
      return "\r\nOK\r\n";
    }
    if (cmd.rfind("at+nvrw=0,", 0) == 0) return "\r\n$NVRW:\"" + items[field(10)] + "\"\r\nOK\r\n";
    if (cmd.rfind("at+nvrw=1,", 0) == 0) {
      std::string item = field(10);
      size_t q = cmd.find('"');
      if (item != stuck) items[item] = cmd.substr(q + 1, cmd.find('"', q + 1) - q - 1);
      return "\r\nOK\r\n";
    }
    if (cmd.rfind("at+efsrw=0,0,\"", 0) == 0) return "\r\n$EFSRW:" + files[field(14)] + "\r\nOK\r\n";
    if (cmd.rfind("at+efsrw=1,0,\"", 0) == 0) {
      std::string path = field(14);
      size_t q = cmd.find("\",\"");
      if (path != stuck) files[path] = cmd.substr(q + 3, cmd.find('"', q + 3) - q - 3);
      return "\r\nOK\r\n";
    }
    return "\r\nERROR\r\n";
  }
};

struct NvCheck : ::testing::Test {
  iottest::TempRoot root;
  NvStore store;
  iottest::AtModem modem{root.dir(), [this](const std::string& c) { return store.answer(c); }};

  void SetUp() override {
    g_restarts = 0;
    lte_hooks::set_sleep_for_test(no_sleep);
    lte_hooks::set_reboot_for_test(count_restart, count_restart);
    config(1);
  }
  void TearDown() override {
    lte_hooks::set_sleep_for_test(nullptr);
    lte_hooks::set_reboot_for_test(nullptr, nullptr);
    config_reset_for_test();
  }
  void config(int checknv) {
    root.write("/iot/conf/iot.ini", "[IotCfg]\nchecknv=" + std::to_string(checknv) + "\n");
    config_reset_for_test();
    ASSERT_EQ(init_iotconfig(), 1);
  }
};

TEST_F(NvCheck, Flows) {
  struct Case {
    const char* name;
    int checknv;
    std::string ps;        // NV item 850 at start
    std::vector<int> ctx;  // PDP context list at start
    int restarts;
    int ps_writes;        // "at+nvrw=1,850,..."
    int removals;         // "at+cgdcont=N"
    const char* removal;  // the removal command expected, if any
  };
  const Case cases[] = {
      {"all correct", 1, "0001", {1, 2, 3}, 0, 0, 0, ""},
      {"850 reads 0002", 1, "0002", {1, 2, 3}, 1, 1, 0, ""},
      {"checknv 0 skips 850", 0, "0002", {1, 2, 3}, 0, 0, 0, ""},
      {"context 1 twice", 1, "0001", {1, 1, 2}, 1, 0, 1, "at+cgdcont=2\r\n"},
      {"contexts 1 and 3 only", 1, "0001", {1, 3}, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config(c.checknv);
    {
      std::lock_guard<std::mutex> l(store.lock);
      store.items["850"] = c.ps;
      store.contexts = c.ctx;
    }
    root.write(kNvRestartCountPath, "0");
    int before_ps = modem.count("at+nvrw=1,850,\"0001\"\r\n");
    int before_rm = modem.count("at+cgdcont=");
    int before_restarts = g_restarts.load();
    size_t before_cmds = modem.commands().size();
    EXPECT_EQ(nv_check_loop(), 0);
    EXPECT_EQ(g_restarts.load() - before_restarts, c.restarts);
    EXPECT_EQ(modem.count("at+nvrw=1,850,\"0001\"\r\n") - before_ps, c.ps_writes);
    EXPECT_EQ(modem.count("at+cgdcont=") - before_rm, c.removals);
    std::vector<std::string> cmds = modem.commands();
    cmds.erase(cmds.begin(), cmds.begin() + static_cast<long>(before_cmds));
    if (c.removal[0] != '\0') {
      // the restart is ordered at once: no item after the context list is read
      EXPECT_EQ(cmds.back(), c.removal);
    } else {
      bool read_850 = false;
      for (const std::string& s : cmds) read_850 = read_850 || s == "at+nvrw=0,850\r\n";
      EXPECT_EQ(read_850, c.checknv == 1);
      EXPECT_EQ(cmds.back().rfind(c.checknv == 1 ? "at+efsrw=0,0,\"/nv/item_files/ims" : "at+nvrw=0,5596", 0),
                0u)
          << cmds.back();
    }
  }
}

TEST_F(NvCheck, CorrectionIsWrittenReadBackAndRestartsOnceAtTheEnd) {
  {
    std::lock_guard<std::mutex> l(store.lock);
    store.items["850"] = "0002";
    store.files["/nv/item_files/ims/IMS_enable"] = "01";
  }
  nv_check_loop();
  EXPECT_EQ(g_restarts.load(), 1);
  std::lock_guard<std::mutex> l(store.lock);
  EXPECT_EQ(store.items["850"], "0001");
  EXPECT_EQ(store.files["/nv/item_files/ims/IMS_enable"], "00");
}

TEST_F(NvCheck, ValueThatNeverSticksStopsRestartingAfterThree) {
  {
    std::lock_guard<std::mutex> l(store.lock);
    store.items["850"] = "0002";
    store.stuck = "850";
  }
  // One call per start of the unit; the count survives in the state file.
  for (int start = 1; start <= 5; ++start) {
    nv_check_loop();
    EXPECT_EQ(g_restarts.load(), start <= kNvMaxRestarts ? start : kNvMaxRestarts) << "start " << start;
  }
  // The modem takes the value at last: a start that finds everything correct clears the count.
  {
    std::lock_guard<std::mutex> l(store.lock);
    store.stuck.clear();
    store.items["850"] = "0001";
  }
  nv_check_loop();
  EXPECT_EQ(root.read(kNvRestartCountPath), "0");
  {
    std::lock_guard<std::mutex> l(store.lock);
    store.items["850"] = "0002";
    store.stuck = "850";
  }
  g_restarts = 0;
  nv_check_loop();
  EXPECT_EQ(g_restarts.load(), 1);
}

TEST_F(NvCheck, DuplicateContextNeverRemovedAlsoStopsAfterThree) {
  // The modem restores the duplicate after every restart: the removal never holds.
  for (int start = 1; start <= 4; ++start) {
    {
      std::lock_guard<std::mutex> l(store.lock);
      store.contexts = {1, 1, 2};
    }
    nv_check_loop();
    EXPECT_EQ(g_restarts.load(), start <= kNvMaxRestarts ? start : kNvMaxRestarts) << "start " << start;
  }
}

TEST_F(NvCheck, SilentModemCountsAsUnreadAndRestartsNothing) {
  lte_hooks::set_at_wait_for_test(20);
  iottest::TempRoot other;  // a root without the modem's device
  nv_check_loop();
  lte_hooks::set_at_wait_for_test(0);
  EXPECT_EQ(g_restarts.load(), 0);
}

// A start that could verify nothing (the modem's AT device silent) must not clear the count:
// otherwise a modem that refuses a value and then goes quiet restarts the unit for ever.
TEST_F(NvCheck, StartThatVerifiedNothingKeepsTheRestartCount) {
  lte_hooks::set_at_wait_for_test(20);
  iottest::TempRoot other;  // a root without the modem's device
  other.write("/iot/conf/iot.ini", "[IotCfg]\nchecknv=1\n");
  config_reset_for_test();
  ASSERT_EQ(init_iotconfig(), 1);
  other.write(kNvRestartCountPath, "2");
  testing::internal::CaptureStdout();
  nv_check_loop();
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  lte_hooks::set_at_wait_for_test(0);
  EXPECT_EQ(other.read(kNvRestartCountPath), "2");
  EXPECT_EQ(out.find("check  NV success"), std::string::npos) << out;
}

// With the guard holding on the context list, the items after it still get checked and
// corrected (they may stick without a restart), and no line claims a restart that is refused.
TEST_F(NvCheck, GuardHoldingOnTheContextListStillChecksTheLaterItems) {
  {
    std::lock_guard<std::mutex> l(store.lock);
    store.contexts = {1, 1, 2};
    store.items["850"] = "0002";
  }
  root.write(kNvRestartCountPath, std::to_string(kNvMaxRestarts));
  testing::internal::CaptureStdout();
  nv_check_loop();
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_restarts.load(), 0);
  EXPECT_EQ(modem.count("at+nvrw=1,850,\"0001\"\r\n"), 1);
  EXPECT_GE(modem.count("at+efsrw=0,0,\"/nv/item_files/ims/IMS_enable"), 1);
  EXPECT_EQ(out.find("set NV reboot system."), std::string::npos) << out;
  EXPECT_EQ(root.read(kNvRestartCountPath), std::to_string(kNvMaxRestarts));
}

}  // namespace
