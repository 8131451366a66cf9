// The MCU model's boot mode: the version probe and the switch answered, the line handed to the
// BLE chip's bootloader, and back to the application on an abort.
#include "simulator/bike/mcu_boot.h"

#include <gtest/gtest.h>

#include "capture.h"
#include "simulator/bike/dfu_target.h"
#include "simulator/bike/mcu_model.h"

namespace {

using namespace simbike;
using namespace simbike_test;

const Bytes kVersionProbe = {0x5E, 0x00, 0x07, 0x20, 0x01, 0x0C, 0xC0};
const Bytes kSwitch = {0x5E, 0x00, 0x07, 0x54, 0x01, 0x0C, 0xE7};
const Bytes kPing = {0x09, 0x01, 0xC0};
const Bytes kAbort = {0x0C, 0xC0};

class McuBoot : public ::testing::Test {
 protected:
  void SetUp() override {
    now = Clock::time_point{} + std::chrono::seconds(1000);
    mcu_reset(now);
    mcu_set_output(Capture::sink, &out);
  }
  Bytes exchange(const Bytes& b) {
    out.bytes.clear();
    mcu_input(b.data(), b.size(), now);
    return out.bytes;
  }
  Clock::time_point now;
  Capture out;
};

TEST_F(McuBoot, ProbesSwitchPingAndAbort) {
  Bytes a = exchange(kVersionProbe);
  ASSERT_GE(a.size(), 4u);
  EXPECT_EQ(a[3], kMcuAppVersionAnswer);
  // in application mode the bootloader's ping is nothing the MCU understands
  EXPECT_TRUE(exchange(kPing).empty());
  a = exchange(kSwitch);
  ASSERT_GE(a.size(), 4u);
  EXPECT_EQ(a[3], kMcuSwitchAnswer);
  EXPECT_TRUE(mcu_boot_view().boot_line);
  EXPECT_EQ(exchange(kPing), (Bytes{0x60, 0x09, 0x01, 0x01, 0xC0}));
  // the line is the bootloader's now: the MCU's probe meets the bootloader ("not supported")
  EXPECT_EQ(exchange(kVersionProbe), (Bytes{0x60, 0x5E, 0x02, 0xC0}));
  EXPECT_EQ(exchange(kAbort), (Bytes{0x60, 0x0C, 0x01, 0xC0}));
  EXPECT_FALSE(mcu_boot_view().boot_line);
  a = exchange(kVersionProbe);
  ASSERT_GE(a.size(), 4u);
  EXPECT_EQ(a[3], kMcuAppVersionAnswer);
  EXPECT_EQ(mcu_boot_view().version_probes, 2u);
  EXPECT_EQ(mcu_boot_view().returns, 1u);
}

TEST_F(McuBoot, ASilencedMcuAnswersNothingInEitherMode) {
  char arg0[] = "silent";
  char* argv[] = {arg0};
  char reply[64];
  size_t len = 0;
  ASSERT_EQ(mcu_control(1, argv, reply, sizeof reply, &len, now), 0);
  EXPECT_TRUE(exchange(kVersionProbe).empty());
  EXPECT_TRUE(exchange(kSwitch).empty());
  EXPECT_TRUE(exchange(kPing).empty());
}

}  // namespace
