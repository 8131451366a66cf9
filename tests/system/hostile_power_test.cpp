// Power cuts in the middle of an update, through iot-sim: the unit is killed (SIGKILL, restarted
// by iot-sim as a unit comes back after a cut) while the bike's own devices, which have their own
// supply, stay as the cut left them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cloud/cloud_frame.h"
#include "iot-cloud/console.h"
#include "link/frame.h"
#include "support/dfu_package.h"
#include "support/files.h"
#include "support/http_peer.h"
#include "support/intel_hex.h"
#include "support/link_frame.h"
#include "system/harness.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using iottest::slurp;

// A number after "key=" in a reply; -1 when absent.
long field(const std::string& reply, const std::string& key) {
  const size_t at = reply.find(" " + key + "=");
  return at == std::string::npos ? -1 : std::strtol(reply.c_str() + at + key.size() + 2, nullptr, 10);
}

// The phone app asks for the IMEI (again every few seconds) until the unit answers it through
// the MCU; true when it did within a minute.
bool app_reaches_unit(iotsys::World& w, const std::string& imei) {
  const std::vector<uint8_t> ask = iottest::frame(ADDR_UNIT, ADDR_APP, MSG_IMEI);
  const std::vector<uint8_t> want =
      iottest::frame(ADDR_APP, ADDR_UNIT, MSG_IMEI, std::vector<uint8_t>(imei.begin(), imei.end()));
  return w.app_asks(ask, want, 60s);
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
  const bool answered = app_reaches_unit(w, imei);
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

// Publishes the OTA order of target for url until the unit's console shows it taken up (it may
// still be subscribing); the request topic's id in *id. False when it was not taken in time.
bool send_order(iotsys::World& w, iotcloud::Link& cloud, const std::string& imei, const char* target,
                const std::string& url, std::string* id, seconds timeout) {
  iotcloud::Bytes frame;
  std::string err;
  EXPECT_TRUE(iotcloud::ota_frame(iotcloud::fresh_message_id(), target, url, 0, &frame, &err)) << err;
  *id = iotcloud::fresh_request_id();
  const std::string req = iotcloud::request_topic(cloud::kTopicOtaReq, imei, *id);
  const std::string taken = "topic: " + req + " ";
  for (auto end = steady_clock::now() + timeout; steady_clock::now() < end;) {
    EXPECT_TRUE(cloud.publish(req, iotcloud::hex(frame), iotsys::kBrokerWait));
    if (w.wait_for_text("/run/console.log", taken, 5s)) return true;
  }
  return false;
}

// The result of the OTA response to the order with that id, or -1 when none came in time.
int order_result(iotcloud::Link& cloud, const std::string& imei, const std::string& id, seconds timeout) {
  const std::string resp = iotcloud::topic_of(cloud::kTopicOtaResp, imei, id);
  iotcloud::Message m;
  while (cloud.next(&m, steady_clock::now() + timeout)) {
    if (m.topic != resp) continue;
    iotcloud::Bytes f;
    if (!iotcloud::unhex(m.payload, &f) || f.size() != cloud::kOtaRespLen) return -2;
    return f[cloud::kOffOtaRespResult];
  }
  return -1;
}

// A cut while the display's flash is being written leaves the display in its bootloader with
// part of the image; the unit that comes back starts as it did, and the order sent again writes
// the whole image, which the display then starts.
TEST(PowerCut, InTheMiddleOfADisplayFlashTheNextOrderMendsTheDisplay) {
  iotsys::World w;
  ASSERT_TRUE(w.start()) << w.error();
  std::string imei;
  ASSERT_TRUE(w.wait_for_imei(&imei, 60s)) << w.logs_tail();
  iotcloud::Link cloud;
  ASSERT_TRUE(cloud.connect("127.0.0.1", w.broker_port(), "", "", iotsys::kBrokerWait)) << cloud.error();
  const std::string served = w.dir() + "/served";
  std::filesystem::create_directories(served);
  std::ofstream(served + "/display.hex", std::ios::binary)
      << iottest::intel_hex(0x08004000, iottest::hex_pattern(48 * 1024, 0x3C));
  iottest::HttpPeer http;
  ASSERT_TRUE(http.serve_dir(served)) << http.log();
  const std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/display.hex";

  ASSERT_TRUE(cloud.subscribe(iotcloud::topic_of(cloud::kTopicOtaResp, imei, "+"), iotsys::kBrokerWait));
  // the first order, cut once the display has taken some blocks of the image
  std::string id;
  ASSERT_TRUE(send_order(w, cloud, imei, "display", url, &id, 60s)) << w.logs_tail();
  ASSERT_TRUE(w.wait_until([&] { return field(" " + w.ctl("model display flash"), "written") >= 2; }, 90s))
      << w.ctl("model display flash") << w.logs_tail();
  int rc = 0;
  w.ctl("unit kill", &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(w.ctl("model display flash").rfind("state=boot", 0), 0u) << w.ctl("model display flash");
  ASSERT_TRUE(w.wait_for_status("starts", "2", 30s)) << w.logs_tail();

  ASSERT_TRUE(send_order(w, cloud, imei, "display", url, &id, 60s)) << w.logs_tail();
  EXPECT_EQ(order_result(cloud, imei, id, 120s), 1) << w.ctl("model display flash") << w.logs_tail();
  std::string flash;
  w.wait_until(
      [&] {
        flash = w.ctl("model display flash");
        return flash.rfind("state=app", 0) == 0;
      },
      5s);
  EXPECT_EQ(flash.rfind("state=app", 0), 0u) << flash;
  // what the display holds is the whole image: its CRC is the one the unit stored at the image's
  // end for the order sent again (the console's last "crcROM2 = %x")
  const size_t c = flash.find("crc=0x");
  ASSERT_NE(c, std::string::npos) << flash;
  char printed[32];
  std::snprintf(printed, sizeof printed, "crcROM2 = %lx", std::strtoul(flash.c_str() + c + 6, nullptr, 16));
  const std::string console = slurp(w.path("/run/console.log"));
  EXPECT_EQ(console.rfind(printed), console.rfind("crcROM2 = ")) << flash;
  cloud.close();
  http.stop();
}

// The host asks for the BLE update again as the unit comes back from a cut in the middle of one
// (the request is there when the unit starts, beside the cut update's mark): the start takes the
// MCU line back and opens the MCU link before the update takes the line, so neither works on the
// line under the other, and the update completes.
TEST(PowerCut, AnUpdateAskedForAtTheStartAfterACutRunsOnceTheUnitHasStarted) {
  iotsys::World w;
  iottest::Bytes app = iottest::dfu_test_image(6000, 24);
  const std::string zip = w.dir() + "/ble.zip";
  ASSERT_TRUE(iottest::write_dfu_package(zip, {{"application", app, "", ""}}));
  iotsys::SimOptions opt;
  opt.files["/iot/conf/ble.zip"] = slurp(zip);
  opt.files["/iot/conf/ble_update.pending"] = "/iot/conf/ble.zip";
  opt.files["/run/ble_update"] = "ttyHSL2 /iot/conf/ble.zip\n";
  ASSERT_TRUE(w.start(opt)) << w.error();
  ASSERT_TRUE(w.wait_for_text("/run/ble_update.result", "result=", 110s)) << w.logs_tail();
  EXPECT_EQ(slurp(w.path("/run/ble_update.result")), "result=0\n") << w.logs_tail();
  EXPECT_EQ(field(" " + w.ctl("model mcu dfu"), "images"), 1) << w.ctl("model mcu dfu");
  EXPECT_FALSE(std::filesystem::exists(w.path("/iot/conf/ble_update.pending")));
  // the update had the line to itself: the MCU answered its first version probe (with the MCU
  // link or the start-up's abort on the line too, the probe's answer went to them)
  std::string logs;
  for (const auto& e : std::filesystem::recursive_directory_iterator(w.path("/iot/log")))
    if (e.is_regular_file()) logs += slurp(e.path().string());
  ASSERT_NE(logs.find("switch_mcu_to_boot check_mcu_app_version success."), std::string::npos) << logs;
  EXPECT_EQ(logs.find("switch_mcu_to_boot check_mcu_app_version 0."), std::string::npos);
  EXPECT_EQ(logs.find("switch_mcu_to_boot try 1."), std::string::npos);
}

}  // namespace
