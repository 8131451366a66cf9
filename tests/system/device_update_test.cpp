// Device updates ordered from the cloud console: the unit downloads the HEX file from a real
// HTTP peer, runs the bootloader protocol over the paced bike bus against iot-sim's bootloader
// models and answers on the OTA response topic; the device's own CRC over what it was sent equals
// the CRC iot-image reports for the same file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "cloud/cloud_frame.h"
#include "iot-cloud/console.h"
#include "support/files.h"
#include "support/http_peer.h"
#include "support/intel_hex.h"
#include "support/minisign.h"
#include "system/cloud_ask.h"
#include "system/harness.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

using iotsys::kBrokerWait;

using iottest::slurp;

// The "crc" iot-image prints for a file ("0x%08X"), empty when it did not load completely.
std::string image_crc(const char* target, const std::string& file) {
  std::string cmd = std::string(IOT_IMAGE_PROGRAM) + " " + target + " " + file;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[512];
  std::string out;
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (pclose(p) != 0) return "";
  size_t at = out.find("\"crc\":\"");
  return at == std::string::npos ? "" : out.substr(at + 7, 10);
}

class DeviceUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world.start()) << world.error();
    ASSERT_EQ(iotsys::cloud_up(world, cloud, &imei), "");
    served = world.dir() + "/served";
    std::filesystem::create_directories(served);
    ASSERT_TRUE(http.serve_dir(served)) << http.log();
  }
  void TearDown() override {
    cloud.close();
    http.stop();
    if (HasFailure()) {
      // the order's own lines from the unit's console, then the usual tails
      std::istringstream console(slurp(world.path("/run/console.log")));
      for (std::string line; std::getline(console, line);) {
        if (line.find("url_Info") != std::string::npos || line.find("http") != std::string::npos ||
            line.find(" err") != std::string::npos || line.find("OTA") != std::string::npos ||
            line.find("not loaded") != std::string::npos || line.find("_end =") != std::string::npos)
          std::cerr << line << "\n";
      }
      std::cerr << world.logs_tail() << http.log();
    }
  }

  // Orders the update of target with the file served as name; the OTA response's result, or -1
  // when none came in time.
  int order(const char* target, const std::string& name, seconds timeout, int mcu_id = 0) {
    return order_url(target, "http://127.0.0.1:" + std::to_string(http.port()) + "/" + name, timeout, mcu_id);
  }
  int order_url(const char* target, const std::string& url, seconds timeout, int mcu_id = 0) {
    iotcloud::Bytes frame;
    std::string err;
    EXPECT_TRUE(iotcloud::ota_frame(iotcloud::fresh_message_id(), target, url, mcu_id, &frame, &err)) << err;
    const iotcloud::Message m =
        iotsys::ask_unit(world, cloud, imei,
                         {cloud::kTopicOtaReq, cloud::kTopicOtaResp, iotcloud::hex(frame), timeout, {}, {}});
    if (m.topic.empty()) return -1;
    const int result = iotsys::ota_result(m);
    return result < 0 ? -2 : result;
  }

  iotsys::World world;
  iotcloud::Link cloud;
  iottest::HttpPeer http;
  std::string imei;
  std::string served;
};

struct UpdateCase {
  const char* target;  // console name
  int mcu_id;          // motor orders: 1 for the PX40 controller
  const char* model;   // iot-sim model
  const char* tool;    // iot-image target
  const char* file;    // served as
  uint32_t base;       // flash address of the data
  const char* expect;  // erased and written, as the model counts them
};

TEST_F(DeviceUpdate, OrderedFromTheConsoleTheDeviceChecksTheImageIotImageReports) {
  // 6 KiB from the window's start (the download takes files of 10 KB and more): three display
  // or PX40 blocks or six board blocks, and the block with the CRC
  const UpdateCase cases[] = {
      {"display", 0, "display", "display", "display.hex", 0x08004000, "erased=120 written=4"},
      {"gd32", 0, "gd32", "gd32", "gd32.hex", 0x08004000, "erased=112 written=7"},
      {"mc", 1, "motor", "px40", "px40.hex", 0x08005000, "erased=7 written=4"},
  };
  ASSERT_EQ(world.ctl("model motor kind px40"), "px40\n");
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.target);
    std::string file = served + "/" + c.file;
    std::ofstream(file, std::ios::binary) << iottest::intel_hex(c.base, iottest::hex_pattern(6144, 0x5A));
    std::string want = image_crc(c.tool, file);
    ASSERT_EQ(want.size(), 10U) << "iot-image loads " << file;
    EXPECT_EQ(order(c.target, c.file, 90s, c.mcu_id), 1);
    // the display and the board start their application without answering: seen once there
    std::string flash;
    world.wait_until(
        [&] {
          flash = world.ctl(std::string("model ") + c.model + " flash");
          return flash.rfind("state=app", 0) == 0;
        },
        5s);
    EXPECT_EQ(flash, "state=app crc=" + want + " " + c.expect + "\n");
  }
  // the motor update held the key line and put the display into slave mode; both are back and
  // the bike stayed on
  std::string bike = world.ctl("model gd32 state");
  EXPECT_NE(bike.find("display_slave 0\n"), std::string::npos) << bike;
  EXPECT_NE(bike.find("powered 1\n"), std::string::npos) << bike;
  EXPECT_NE(world.ctl("model mcu state").find("key_held 0\n"), std::string::npos);
}

// With the owner's key provisioned on the unit, an image reaches a flash only when its .minisig
// beside it on the server was made with that key for that device, at a version no lower than the
// one installed before.
TEST_F(DeviceUpdate, WithAKeyOnlyImagesSignedForTheDeviceAtItsVersionAreFlashed) {
  const std::string keys = world.dir() + "/keys";
  std::filesystem::create_directories(keys);
  iottest::MinisignPair k;
  ASSERT_TRUE(iottest::minisign_keygen(keys, &k));
  std::ofstream(world.path("/iot/conf/update.pub"), std::ios::binary) << k.pub_text();
  auto publish = [&](const std::string& name, uint8_t fill, const std::string& comment) {
    const std::string file = served + "/" + name;
    std::ofstream(file, std::ios::binary) << iottest::intel_hex(0x08004000, iottest::hex_pattern(6144, fill));
    std::filesystem::remove(file + ".minisig");
    if (!comment.empty()) {
      EXPECT_FALSE(iottest::minisign_sign(k, file, comment).empty());
    }
    return file;
  };
  const std::string untouched = world.ctl("model display flash");
  publish("unsigned.hex", 0x11, "");
  publish("for-gd32.hex", 0x22, "target=gd32 version=3");
  EXPECT_EQ(order("display", "unsigned.hex", 60s), 0);
  EXPECT_EQ(order("display", "for-gd32.hex", 60s), 0);
  EXPECT_EQ(world.ctl("model display flash"), untouched) << "nothing was erased or written";

  const std::string v3 = publish("v3.hex", 0x33, "target=display version=3");
  const std::string want = image_crc("display", v3);
  ASSERT_EQ(want.size(), 10U);
  EXPECT_EQ(order("display", "v3.hex", 90s), 1);
  std::string flash;
  world.wait_until(
      [&] {
        flash = world.ctl("model display flash");
        return flash.rfind("state=app crc=" + want, 0) == 0;
      },
      5s);
  EXPECT_EQ(flash.rfind("state=app crc=" + want, 0), 0U) << flash;
  EXPECT_EQ(slurp(world.path("/iot/conf/update.state")), "display=3\n");

  publish("v2.hex", 0x44, "target=display version=2");
  EXPECT_EQ(order("display", "v2.hex", 60s), 0);
  EXPECT_EQ(world.ctl("model display flash"), flash) << "the older image was not flashed";
  const std::string console = slurp(world.path("/run/console.log"));
  EXPECT_NE(console.find("refused: signature missing"), std::string::npos);
  EXPECT_NE(console.find("refused: signed for another target"), std::string::npos);
  EXPECT_NE(console.find("refused: older than the version installed"), std::string::npos);
}

// What is not a whole image never reaches the display: Debian's http.server answering 200 with a
// directory listing of more than 10 KiB, a HEX file cut at a line end, and a peer that sends a
// body shorter than its Content-Length or a 206 part of the file.
TEST_F(DeviceUpdate, WhatIsNotAWholeImageIsNeverFlashed) {
  for (int i = 0; i < 120; ++i) {
    std::ofstream(served + "/firmware-build-" + std::to_string(100000 + i) + "-of-the-display-controller.hex")
        << "x";
  }
  const std::string good = iottest::intel_hex(0x08004000, iottest::hex_pattern(6144, 0x66));
  std::ofstream(served + "/good.hex", std::ios::binary) << good;
  std::ofstream(served + "/cut.hex", std::ios::binary) << good.substr(0, good.rfind(':'));
  iottest::HttpPeer peer;
  ASSERT_TRUE(peer.run_script(IOT_SOURCE_DIR "/tests/support/http_misbehave.py", {"3", served + "/good.hex"}))
      << peer.log();
  const std::string odd = "http://127.0.0.1:" + std::to_string(peer.port());
  const std::string untouched = world.ctl("model display flash");
  struct {
    std::string url;
    const char* console;  // the unit's own word for why
  } const cases[] = {
      {"http://127.0.0.1:" + std::to_string(http.port()) + "/", "unreadable line 1"},
      {"http://127.0.0.1:" + std::to_string(http.port()) + "/cut.hex", "end of file without an end record"},
      {odd + "/cut.hex", "short"},
      {odd + "/206.hex", "status not 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(order_url("display", c.url, 60s), 0);
    EXPECT_EQ(world.ctl("model display flash"), untouched) << "nothing was erased or written";
    EXPECT_NE(slurp(world.path("/run/console.log")).find(c.console), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(world.path("/iot/conf/TQ35_CAN.hex")));
    EXPECT_FALSE(std::filesystem::exists(world.path("/iot/conf/TQ35_CAN.hex.tmp")));
  }
  // both passed the download's minimum of 10240 bytes: the loader refused them, not the client
  EXPECT_GT(std::filesystem::file_size(served + "/cut.hex"), 10240U);
}

}  // namespace
