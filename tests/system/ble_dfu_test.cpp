// The BLE chip's update, as the host starts it in a running unit: the request through iot-sim's
// control interface to the launcher, the MCU switched to boot mode over the paced MCU port, the
// package's image streamed to the simulated chip, whose own CRC over what it received must equal
// the image's CRC-32.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/dfu_package.h"
#include "support/files.h"
#include "support/minisign.h"
#include "system/harness.h"

namespace {

using namespace std::chrono_literals;

using iottest::slurp;

TEST(BleDfu, APackageReachesTheChipThroughTheSwitchedMcuLine) {
  iotsys::World w;
  iottest::Bytes app = iottest::dfu_test_image(6000, 21);  // two data objects
  std::string zip = w.dir() + "/ble.zip";
  ASSERT_TRUE(iottest::write_dfu_package(zip, {{"application", app, "", ""}}));
  iotsys::SimOptions opt;
  opt.files["/iot/conf/ble.zip"] = slurp(zip);
  ASSERT_TRUE(w.start(opt)) << w.error();
  // the MCU link is up: the unit's polls reach the MCU
  ASSERT_TRUE(w.wait_until(
      [&] {
        std::string ports = w.ctl("ports");
        size_t at = ports.find("ttyHSL2 ");
        return at != std::string::npos && ports.find("from_unit=0 ", at) != ports.find("from_unit=", at);
      },
      60s))
      << w.logs_tail();
  int rc = 0;
  w.ctl("ble-update ttyHSL2 /iot/conf/ble.zip", &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(w.wait_for_text("/run/ble_update.result", "result=", 110s)) << w.logs_tail();
  EXPECT_EQ(slurp(w.path("/run/ble_update.result")), "result=0\n") << w.logs_tail();
  std::string dfu = w.ctl("model mcu dfu");
  char want[64];
  std::snprintf(want, sizeof want, "images=1 bytes=%zu crc=0x%08X ", app.size(), iottest::crc32_of(app));
  EXPECT_EQ(dfu.rfind(want, 0), 0u) << dfu;
  // the chip starts its new application, which hands the line back to the MCU
  EXPECT_TRUE(
      w.wait_until([&] { return w.ctl("model mcu dfu").find("state=app") != std::string::npos; }, 20s))
      << w.ctl("model mcu dfu");
}

// With the owner's key provisioned, a package without its signature beside it never switches the
// MCU line; the same package signed for the BLE chip then goes through.
TEST(BleDfu, WithAKeyOnlyAPackageSignedForTheChipIsSent) {
  iotsys::World w;
  iottest::Bytes app = iottest::dfu_test_image(3000, 22);
  std::string zip = w.dir() + "/ble.zip";
  ASSERT_TRUE(iottest::write_dfu_package(zip, {{"application", app, "", ""}}));
  const std::string keys = w.dir() + "/keys";
  std::filesystem::create_directories(keys);
  iottest::MinisignPair k;
  ASSERT_TRUE(iottest::minisign_keygen(keys, &k));
  iotsys::SimOptions opt;
  opt.files["/iot/conf/ble.zip"] = slurp(zip);
  opt.files["/iot/conf/update.pub"] = k.pub_text();
  ASSERT_TRUE(w.start(opt)) << w.error();
  auto update = [&] {
    std::filesystem::remove(w.path("/run/ble_update.result"));
    int rc = 0;
    w.ctl("ble-update ttyHSL2 /iot/conf/ble.zip", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(w.wait_for_text("/run/ble_update.result", "result=", 110s)) << w.logs_tail();
    return slurp(w.path("/run/ble_update.result"));
  };
  EXPECT_EQ(update(), "result=1\n");
  EXPECT_EQ(w.ctl("model mcu dfu").rfind("images=0 ", 0), 0u) << w.ctl("model mcu dfu");
  EXPECT_NE(slurp(w.path("/run/console.log")).find("refused: signature missing"), std::string::npos);
  ASSERT_FALSE(iottest::minisign_sign(k, w.path("/iot/conf/ble.zip"), "target=ble version=2").empty());
  EXPECT_EQ(update(), "result=0\n") << w.logs_tail();
  char want[64];
  std::snprintf(want, sizeof want, "images=1 bytes=%zu crc=0x%08X ", app.size(), iottest::crc32_of(app));
  EXPECT_EQ(w.ctl("model mcu dfu").rfind(want, 0), 0u) << w.ctl("model mcu dfu");
  EXPECT_EQ(slurp(w.path("/iot/conf/update.state")), "ble=2\n");
}

}  // namespace

namespace {

// The result file goes through a temporary file in /run: one that is already there as a link
// (planted, or left by anything else) is replaced, never written through, so no file it points
// to is overwritten by the launcher (as root on the unit).
TEST(BleDfu, TheResultIsNeverWrittenThroughALink) {
  iotsys::World w;
  iotsys::SimOptions opt;
  opt.files["/iot/conf/victim"] = "precious\n";
  ASSERT_TRUE(w.start(opt)) << w.error();
  std::filesystem::create_directories(w.path("/run"));
  std::filesystem::create_symlink(w.path("/iot/conf/victim"), w.path("/run/ble_update.result.tmp"));
  int rc = 0;
  w.ctl("ble-update ttyHSL2 /iot/conf/no-such-package.zip", &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(w.wait_for_text("/run/ble_update.result", "result=", 110s)) << w.logs_tail();
  EXPECT_EQ(slurp(w.path("/iot/conf/victim")), "precious\n");
  EXPECT_TRUE(
      std::filesystem::is_regular_file(std::filesystem::symlink_status(w.path("/run/ble_update.result"))));
}

}  // namespace
