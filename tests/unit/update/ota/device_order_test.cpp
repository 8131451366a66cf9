// Device orders through the real bootloader path: each downloads its device's image and the
// update flashes it into the bike's models on the unit's lines (ota_fixture.h), answering what
// the device's update came to.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/modes.h"
#include "ota_fixture.h"
#include "platform/clock.h"
#include "support/cloud_frames.h"
#include "support/http_peer.h"
#include "support/intel_hex.h"
#include "support/ota_orders.h"
#include "update/ota.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Ota = iottest::OtaOrderTest;

Bytes order(uint8_t target, const std::string& url, int mcu_id = -1) {
  return iottest::cloud_ota_order(target, url, mcu_id);
}
Bytes last_response() { return iottest::ota_last_response(); }

TEST_F(Ota, MotorOrderFailingThreeDownloadsAnswersZero) {
  otatest::fresh_bike(kOtaTargetMotor, 1);
  const Bytes f = order(kOtaTargetMotor, "http://127.0.0.1:9/none.hex", 1);
  testing::internal::CaptureStdout();
  iot_ota_task_handle("m", f.data(), static_cast<int>(f.size()));
  const std::string out = testing::internal::GetCapturedStdout();
  int failed = 0;
  for (size_t at = out.find("## http_get failed \r"); at != std::string::npos;
       at = out.find("## http_get failed \r", at + 1)) {
    ++failed;
  }
  EXPECT_EQ(failed, 3);
  EXPECT_NE(out.find("mcu_id[0] = 1 \r\n"), std::string::npos);
  EXPECT_NE(out.find("## ready_to_upgrade \r"), std::string::npos);
  EXPECT_FALSE(otatest::at_device(kOtaTargetMotor, 1, 0).session);
  EXPECT_EQ(last_response(), (Bytes{1, 2, 3, 5, 0x11, 0x22, 0x33, 0x44, 1, 0, 0}));
}

// Each device order updates its device through the bootloader path: the file it downloaded
// is flashed into the model of the controller its mcu id chose (1 the PX40, else the K20), under
// the update mode, and a device that fails its update answers 0.
TEST_F(Ota, DeviceOrdersDownloadTheirFileAndAnswerTheTasksOutcome) {
  struct {
    uint8_t target;
    int mcu;
    const char* file;
    std::vector<std::string> fail;  // the step the device fails; none: it is updated
    uint32_t first_write;           // the first block's flash address: the controller's layout
    std::string hex;                // a whole image of that device (the download takes 10 KB and more)
  } const cases[] = {
      {kOtaTargetMotor,
       1,
       "/iot/conf/PX40.hex",
       {},
       0x08005000,
       iottest::intel_hex(0x08005000, iottest::hex_pattern(6144, 1))},
      {kOtaTargetMotor,
       0,
       "/iot/conf/K20.hex",
       {"crc"},
       0x3E8000,
       iottest::intel_hex(0x3E8000, iottest::hex_pattern(6144, 2), true)},
      {kOtaTargetMotor,
       7,
       "/iot/conf/K20.hex",
       {},
       0x3E8000,
       iottest::intel_hex(0x3E8000, iottest::hex_pattern(6144, 3), true)},
      {kOtaTargetDisplay,
       -1,
       "/iot/conf/TQ35_CAN.hex",
       {},
       0x08004000,
       iottest::intel_hex(0x08004000, iottest::hex_pattern(6144, 4))},
      {kOtaTargetGd32,
       -1,
       "/iot/conf/GD32.hex",
       {"crc"},
       0x08004000,
       iottest::intel_hex(0x08004000, iottest::hex_pattern(6144, 5))},
  };
  platform::set_clock_scale_for_test(otatest::kDeviceClockScale);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " mcu " + std::to_string(c.mcu));
    const int result = c.fail.empty() ? 1 : 0;
    serve("fw.hex", c.hex);
    otatest::fresh_bike(c.target, c.mcu, c.fail);
    const Bytes f = order(c.target, url("fw.hex"), c.mcu);
    testing::internal::CaptureStdout();
    iot_ota_task_handle("d", f.data(), static_cast<int>(f.size()));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(root_.read(c.file) == c.hex) << c.file;
    EXPECT_FALSE(root_.exists(std::string(c.file) + kLibTempSuffix)) << c.file;
    std::remove(root_.path(c.file).c_str());
    const Bytes r = last_response();
    ASSERT_EQ(r.size(), 11u);
    EXPECT_EQ(r[8], c.target);
    EXPECT_EQ(r[9], result);
    const otatest::AtDevice at = otatest::at_device(c.target, c.mcu, r[9]);
    EXPECT_TRUE(at.session);
    EXPECT_EQ(at.mode, 1);  // the update mode holds for the whole order
    EXPECT_EQ(at.first_write, c.first_write);
    EXPECT_EQ(at.runs_image, result == 1);
    EXPECT_EQ(get_ota_mode(), 0);
  }
  EXPECT_EQ(iottest::ota_record().restarts_now, 0);
}

// What is not a whole image never replaces the last good file nor reaches the device: an HTML
// page answered with 200, a HEX file cut at a line end, a body shorter than its length, a 206
// part. A status line in two segments and a lower-case "content-length" are a valid answer.
TEST_F(Ota, DeviceImageThatIsNotWholeLeavesTheOldFileAndAnswersZero) {
  const std::string good = iottest::intel_hex(0x08004000, iottest::hex_pattern(6144, 6));
  const std::string old = iottest::intel_hex(0x08004000, iottest::hex_pattern(6144, 7));
  std::string html = "<!DOCTYPE HTML>\n<html>\n<head><title>Directory listing for /</title></head>\n<ul>\n";
  while (html.size() < 12000) html += "<li><a href=\"fw.hex\">fw.hex</a></li>\n";
  std::string cut = good;
  cut.resize(cut.rfind(':'));  // the end record is gone, the last line ends in LF
  serve("listing.html", html);
  serve("cut.hex", cut);
  root_.write("/srv/good.hex", good);
  iottest::HttpPeer misbehave;
  ASSERT_TRUE(misbehave.run_script(IOT_SOURCE_DIR "/tests/support/http_misbehave.py",
                                   {"3", root_.path("/srv/good.hex")}))
      << misbehave.log();
  const std::string odd = "http://127.0.0.1:" + std::to_string(misbehave.port());
  struct {
    std::string url;
    int result;
  } const cases[] = {
      {url("listing.html"), 0}, {url("cut.hex"), 0},        {odd + "/cut.hex", 0},
      {odd + "/206.hex", 0},    {odd + "/split200.hex", 1}, {odd + "/lower.hex", 1},
  };
  // the 2 s wait for each segment stays above the split's pause
  platform::set_clock_scale_for_test(otatest::kDeviceClockScale);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    root_.write("/iot/conf/TQ35_CAN.hex", old);
    otatest::fresh_bike(kOtaTargetDisplay, -1);
    const Bytes f = order(kOtaTargetDisplay, c.url);
    testing::internal::CaptureStdout();
    iot_ota_task_handle("d", f.data(), static_cast<int>(f.size()));
    testing::internal::GetCapturedStdout();
    const Bytes r = last_response();
    ASSERT_EQ(r.size(), 11u);
    EXPECT_EQ(r[9], c.result);
    const otatest::AtDevice at = otatest::at_device(kOtaTargetDisplay, -1, r[9]);
    EXPECT_EQ(at.session, c.result == 1);
    EXPECT_EQ(at.runs_image, c.result == 1);
    EXPECT_TRUE(root_.read("/iot/conf/TQ35_CAN.hex") == (c.result == 1 ? good : old));
    EXPECT_FALSE(root_.exists(std::string("/iot/conf/TQ35_CAN.hex") + kLibTempSuffix));
  }
}

// A server that trickles a byte now and then: each download ends at its deadline, the order
// answers 0 and the receive thread is free again.
TEST_F(Ota, TricklingServerEndsTheOrderAtItsDeadline) {
  const std::string good = iottest::intel_hex(0x08004000, iottest::hex_pattern(6144, 8));
  root_.write("/srv/good.hex", good);
  iottest::HttpPeer drip;
  ASSERT_TRUE(
      drip.run_script(IOT_SOURCE_DIR "/tests/support/http_misbehave.py", {"3", root_.path("/srv/good.hex")}))
      << drip.log();
  // one byte every 10 ms: the body takes minutes; the deadline (30 s plus the length at 1 KiB/s)
  // comes 25 times sooner, while each 2 s wait for data stays 80 ms
  platform::set_clock_scale_for_test(25);
  otatest::fresh_bike(kOtaTargetGd32, -1);
  const Bytes f = order(kOtaTargetGd32, "http://127.0.0.1:" + std::to_string(drip.port()) + "/drip.hex");
  testing::internal::CaptureStdout();
  iot_ota_task_handle("d", f.data(), static_cast<int>(f.size()));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(last_response(), (Bytes{1, 2, 3, 5, 0x11, 0x22, 0x33, 0x44, kOtaTargetGd32, 0, 0}));
  EXPECT_FALSE(otatest::at_device(kOtaTargetGd32, -1, 0).session);
  size_t deadlines = 0;
  for (size_t at = out.find("passed its deadline"); at != std::string::npos;
       at = out.find("passed its deadline", at + 1))
    ++deadlines;
  EXPECT_EQ(deadlines, 3u) << out;
  EXPECT_FALSE(root_.exists("/iot/conf/GD32.hex"));
  EXPECT_FALSE(root_.exists(std::string("/iot/conf/GD32.hex") + kLibTempSuffix));
}

}  // namespace
