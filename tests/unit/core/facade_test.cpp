// Device facade: version texts, byte order, ring FIFO, IMEI cache, host callbacks, power
// reasons, delayed reboot and the bring-up's stop when the MCU port is missing.
#include "core/facade.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "iotsvr.h"
#include "platform/clock.h"
#include "platform/os.h"
#include "support/temp_root.h"

namespace {

TEST(Facade, VersionTexts) {
  struct Case {
    int type;
    int result;
    const char* text;  // expected content; nullptr: buffer untouched
    size_t len;        // bytes compared (terminator included when written)
  };
  // A result of 1 does not mean that text was written: type 2 succeeds and leaves the buffer
  // alone. Types 4 and 5 write two letters without a terminator, so the "#" filler must still
  // follow them, while types 7 and 9 do terminate.
  const Case cases[] = {
      {1, 1, "ardel_v1.0.0", 13},
      {2, 1, nullptr, 0},
      {3, 1, "iot_ardel_V1.2.2.1-2023.04.10", 30},
      {4, 1, "NA#", 3},
      {5, 1, "NA#", 3},
      {6, 1, "qx413_main_V1.0.0", 18},
      {7, 1, "NA", 3},
      {9, 1, "NA", 3},
      {0, 0, nullptr, 0},
      {10, 0, nullptr, 0},
  };
  for (const Case& c : cases) {
    char buf[64];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(iot_get_ver(c.type, buf), c.result) << c.type;
    if (c.text != nullptr) {
      EXPECT_EQ(std::memcmp(buf, c.text, c.len), 0) << c.type;
    } else {
      EXPECT_EQ(buf[0], '#') << c.type;
    }
  }
  EXPECT_EQ(iot_get_onoff_pwr(5), 1);
  EXPECT_EQ(iot_get_onoff_pwr(9), 1);
  EXPECT_EQ(iot_get_onoff_pwr(1), 0);
  uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(iot_get_bt_mac(mac), 1);
  // The call reports success but leaves the caller's bytes as they were.
  EXPECT_EQ(mac[5], 6);
  EXPECT_EQ(iot_get_battery_info(), 0);
}

TEST(Facade, PowerReasons) {
  iottest::TempRoot root;
  // With no such file the result is -1, which differs from the 0 an empty file gives below.
  EXPECT_EQ(check_on_reson(), -1);
  root.mkdir("/sys/bus/spmi/drivers/qcom,qpnp-power-on");
  root.write("/sys/bus/spmi/drivers/qcom,qpnp-power-on/on_reason", "12\n");
  root.write("/sys/bus/spmi/drivers/qcom,qpnp-power-on/off_reason", "");
  EXPECT_EQ(check_on_reson(), 12);
  EXPECT_EQ(check_off_reson(), 0);
  root.write("/sys/bus/spmi/drivers/qcom,qpnp-power-on/off_reason", "1234567890");
  EXPECT_EQ(check_off_reson(), 12345678);  // first 8 bytes only
}

TEST(Facade, DelayedRebootGoesThroughThePlatform) {
  auto r = iottest::run_child(
      [] {
        platform::set_clock_scale_for_test(20);  // the 2 s pause in 100 ms
        reboot_sys();
        std::printf("returned\n");
        ::sleep(20);
      },
      15000);
  // The child would otherwise sleep past the 15 s limit, so this exit code can only come from the
  // delayed reboot.
  EXPECT_EQ(r.exit_code, platform::kRebootExitCode) << r.output;
  // The text shows that reboot_sys came back before the pause ended, so the wait does not block
  // its caller.
  EXPECT_NE(r.output.find("returned"), std::string::npos);
}

TEST(Facade, BringUpWritesTheGpiosAndStopsWithoutTheMcuPort) {
  iottest::TempRoot root;
  for (const char* d : {"/sys/bus/platform/drivers/mdm9607-asoc-tomtom", "/sys/bus/platform/drivers/ledctrl",
                        "/sys/class/gpio/gpio4", "/sys/class/gpio/gpio7"}) {
    root.mkdir(d);
  }
  // The result of init_iot becomes the exit code, and std::exit flushes buffered output that the
  // checks below search.
  auto r = iottest::run_child([] { std::exit(init_iot()); }, 10000);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.output.find("## init_mcu_usart failed\r"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("open com success"), std::string::npos);  // no bike-bus port
  // These values must be in place even though the bring-up stops at the missing MCU port.
  EXPECT_EQ(root.read("/sys/bus/platform/drivers/mdm9607-asoc-tomtom/audio_pa_mode"), "4");
  EXPECT_EQ(root.read("/sys/bus/platform/drivers/ledctrl/gps_led"), "1");
  EXPECT_EQ(root.read("/sys/class/gpio/gpio4/value"), "1");
  EXPECT_EQ(root.read("/sys/class/gpio/gpio7/direction"), "out");
  // Under the temporary root this is an ordinary file, so each export overwrites the one before
  // and only the last number remains.
  EXPECT_EQ(root.read("/sys/class/gpio/export"), "7");  // the last export written
}

}  // namespace
