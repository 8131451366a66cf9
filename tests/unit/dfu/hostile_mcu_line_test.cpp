// The MCU line after a BLE update that did not complete (a power cut, a failed transfer): at the
// next start the unit sends the bootloader's abort once, so that the MCU takes its line back, and
// only when an update had begun.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dfu/mcu_boot.h"
#include "iotsvr.h"
#include "platform/clock.h"
#include "support/dfu_package.h"
#include "support/pty.h"
#include "support/temp_root.h"

namespace {

const std::vector<uint8_t> kAbort = {0x0C, 0xC0};

class CutUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock_scale_for_test(5);  // the abort's answer wait of 2 s takes 0.4 s
    root.mkdir("/iot/conf");
  }
  void TearDown() override { platform::set_clock_scale_for_test(1); }
  iottest::TempRoot root;
  iottest::PtyPair pty;
};

TEST_F(CutUpdate, TheStartAfterItSendsTheAbortOnceAndOnlyThen) {
  pty.link_as(root.dir(), "/dev/ttyHSL2");
  // no update under way: the line is not touched
  EXPECT_EQ(mcu_line_recover(), 0);
  EXPECT_TRUE(pty.read_for(200).empty());
  // the mark of a cut update: the abort, then no mark
  root.write(kBleUpdateMark, "/iot/conf/ble.zip");
  EXPECT_EQ(mcu_line_recover(), 1);
  EXPECT_EQ(pty.read_for(1000), kAbort);
  EXPECT_FALSE(root.exists(kBleUpdateMark));
  EXPECT_EQ(mcu_line_recover(), 0);
  EXPECT_TRUE(pty.read_for(200).empty());
}

TEST_F(CutUpdate, AMarkIsKeptWhileThePortCannotOpen) {
  root.write(kBleUpdateMark, "/iot/conf/ble.zip");
  EXPECT_EQ(mcu_line_recover(), 0);  // no /dev/ttyHSL2
  EXPECT_TRUE(root.exists(kBleUpdateMark));
}

TEST_F(CutUpdate, ARefusedPackageLeavesNoMark) {
  pty.link_as(root.dir(), "/dev/ttyHSL2");
  EXPECT_EQ(uart_mcu_update("ttyHSL2", "/iot/conf/no-such.zip"), 1);
  EXPECT_FALSE(root.exists(kBleUpdateMark));
  EXPECT_TRUE(pty.read_for(200).empty());
}

// A package that can never be sent (no manifest, a manifest of another shape, an image or init
// packet it names missing) is refused before the MCU line is switched: once switched, the MCU
// link has no port until the next start.
TEST_F(CutUpdate, APackageThatCannotBeSentNeverSwitchesTheLine) {
  pty.link_as(root.dir(), "/dev/ttyHSL2");
  const iottest::Bytes app = iottest::dfu_test_image(300, 31);
  const iottest::Bytes dat = iottest::dfu_init_packet("application", app.size());
  const std::string manifest = iottest::dfu_manifest({{"application", app, "", ""}});
  const iottest::Bytes m(manifest.begin(), manifest.end());
  const iottest::Bytes other = {'{', '}'};
  struct {
    const char* what;
    std::vector<std::pair<std::string, iottest::Bytes>> entries;
  } const cases[] = {
      {"no manifest", {{"application.bin", app}, {"application.dat", dat}}},
      {"a manifest of another shape",
       {{"manifest.json", other}, {"application.bin", app}, {"application.dat", dat}}},
      {"no init packet", {{"manifest.json", m}, {"application.bin", app}}},
      {"no image", {{"manifest.json", m}, {"application.dat", dat}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(iottest::write_zip(root.path("/iot/conf/ble.zip"), c.entries)) << c.what;
    EXPECT_EQ(uart_mcu_update("ttyHSL2", "/iot/conf/ble.zip"), 1) << c.what;
    EXPECT_TRUE(pty.read_for(300).empty()) << c.what << ": the MCU line was switched";
    EXPECT_FALSE(root.exists(kBleUpdateMark)) << c.what;
  }
}

}  // namespace
