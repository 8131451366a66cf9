// Power cuts in the middle of an update, through iot-sim: the unit is killed (SIGKILL, restarted
// by iot-sim as a unit comes back after a cut) while the bike's own devices, which have their own
// supply, stay as the cut left them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "link/frame.h"
#include "support/dfu_package.h"
#include "support/files.h"
#include "support/link_frame.h"
#include "system/harness.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using iottest::slurp;

std::string hex(const std::vector<uint8_t>& b, const char* sep = "") {
  std::string s;
  char two[4];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(two, sizeof two, "%02X", b[i]);
    if (i > 0) s += sep;
    s += two;
  }
  return s;
}

// A number after "key=" in a reply; -1 when absent.
long field(const std::string& reply, const std::string& key) {
  const size_t at = reply.find(" " + key + "=");
  return at == std::string::npos ? -1 : std::strtol(reply.c_str() + at + key.size() + 2, nullptr, 10);
}

// A cut while the BLE chip's image streams leaves the MCU's line handed to the chip's bootloader,
// which the MCU keeps (it does not lose power with the unit). The unit that comes back must get
// its MCU back: its polls, the phone app behind the MCU and the next update all go through it.
TEST(PowerCut, InTheMiddleOfABleUpdateTheUnitGetsItsMcuLineBack) {
  iotsys::World w;
  iottest::Bytes app = iottest::dfu_test_image(20000, 23);  // five data objects
  const std::string zip = w.dir() + "/ble.zip";
  ASSERT_TRUE(iottest::write_dfu_package(zip, {{"application", app, "", ""}}));
  iotsys::SimOptions opt;
  opt.files["/iot/conf/ble.zip"] = slurp(zip);
  ASSERT_TRUE(w.start(opt)) << w.error();
  std::string imei;
  ASSERT_TRUE(w.wait_for_imei(&imei, 60s)) << w.logs_tail();
  int rc = 0;
  w.ctl("ble-update ttyHSL2 /iot/conf/ble.zip", &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(w.wait_until([&] { return field(w.ctl("model mcu dfu"), "objects") >= 1; }, 110s))
      << w.ctl("model mcu dfu") << w.logs_tail();
  w.ctl("unit kill", &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_NE(w.ctl("model mcu dfu").find("state=boot"), std::string::npos) << w.ctl("model mcu dfu");
  ASSERT_TRUE(w.wait_for_status("starts", "2", 30s)) << w.logs_tail();

  // the app asks for the IMEI (again every few seconds) until the unit answers through the MCU
  const std::vector<uint8_t> ask = iottest::frame(ADDR_UNIT, ADDR_APP, MSG_IMEI);
  const std::vector<uint8_t> want =
      iottest::frame(ADDR_APP, ADDR_UNIT, MSG_IMEI, std::vector<uint8_t>(imei.begin(), imei.end()));
  const std::string line = " " + hex(want, " ") + "\n";
  bool answered = false;
  for (auto end = steady_clock::now() + 60s; !answered && steady_clock::now() < end;) {
    w.ctl("model app send " + hex(ask), &rc);
    answered = w.wait_until([&] { return w.ctl("model app rx").find(line) != std::string::npos; }, 5s);
  }
  EXPECT_TRUE(answered) << w.ctl("model mcu dfu") << w.ctl("model app rx") << w.logs_tail();
  EXPECT_EQ(w.ctl("model mcu dfu").find("state=boot"), std::string::npos) << w.ctl("model mcu dfu");
  EXPECT_FALSE(std::filesystem::exists(w.path("/iot/conf/ble_update.pending")));

  // the update sent again goes through, and leaves no mark
  std::filesystem::remove(w.path("/run/ble_update.result"));
  w.ctl("ble-update ttyHSL2 /iot/conf/ble.zip", &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(w.wait_for_text("/run/ble_update.result", "result=", 100s)) << w.logs_tail();
  EXPECT_EQ(slurp(w.path("/run/ble_update.result")), "result=0\n") << w.logs_tail();
  EXPECT_EQ(field(w.ctl("model mcu dfu"), "bytes"), static_cast<long>(app.size())) << w.ctl("model mcu dfu");
  EXPECT_FALSE(std::filesystem::exists(w.path("/iot/conf/ble_update.pending")));
}

}  // namespace
