// The unit's bike-bus and MCU ports against the simulator's GD32 and MCU models over real pty
// pairs: the control operations and the ageing of the bike state as the models behave.
//
// The ports are opened once for the program on the lines of the bike's models
// (support/bike_models.h).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/devtable.h"
#include "link/bike_state.h"
#include "link/ble.h"
#include "link/bus.h"
#include "link/frame.h"
#include "link/mcu.h"
#include "simulator/bike/gd32_model.h"
#include "simulator/bike/mcu_model.h"
#include "support/bike_models.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
iottest::BikeModels* g_models = iottest::bike_models_environment();

std::string ctl(std::vector<std::string> words) { return g_models->control("gd32", std::move(words)); }

template <typename F>
auto with_models(F f) {
  return g_models->with_models(f);
}

using iottest::eventually;

class BikeLink : public ::testing::Test {
 protected:
  void SetUp() override {
    g_models->reset_models();
    bike_state_reset_for_test();
  }
  // Lets bytes already on the lines reach the other side before the next step.
  static void settle() { std::this_thread::sleep_for(200ms); }
  // Lets every frame the models sent before a scenario change pass through the unit's ports, so
  // that a stale broadcast cannot answer the next request.
  static void drain() { std::this_thread::sleep_for(1000ms); }
  // Supervision passes about a second apart, as the unit's loop makes them.
  static void passes(int n) {
    for (int i = 0; i < n; ++i) {
      std::this_thread::sleep_for(1s);
      check_sys_status();
    }
  }
  static bool all_packs_reporting() {
    battery_info_t b = battery_info_get_protocol();
    return b.Battery1Enable == 1 && b.Battery2Enable == 1 && b.Battery3Enable == 1;
  }
};

constexpr uint8_t kOn[2] = {0x01, 0x00};
constexpr uint8_t kOff[2] = {0x00, 0x00};

TEST_F(BikeLink, LockAndUnlockAreConfirmedOnTheFirstAttempt) {
  uint16_t result = 0;
  EXPECT_EQ(get_ctrl_lock_info(kOn, &result), 1);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(get_MotorLockStatus(), 1);
  EXPECT_TRUE(with_models([] { return simbike::gd32_view().locked; }));
  EXPECT_EQ(with_models([] { return simbike::gd32_rx_count(ADDR_MOTOR, ADDR_REMOTE, MSG_MOTOR_LOCK); }), 1U);
  EXPECT_EQ(get_ctrl_lock_info(kOff, &result), 1);
  EXPECT_EQ(get_MotorLockStatus(), 0);
  EXPECT_EQ(with_models([] { return simbike::gd32_rx_count(ADDR_MOTOR, ADDR_REMOTE, MSG_MOTOR_LOCK); }), 2U);
}

TEST_F(BikeLink, LightIsConfirmedByTheDisplay) {
  uint16_t result = 0;
  EXPECT_EQ(get_ctrl_light_info(kOn, &result), 1);
  EXPECT_TRUE(with_models([] { return simbike::gd32_view().light; }));
  uint8_t bits = 0;
  get_Bits_Field8_t(&bits);
  EXPECT_EQ(bits & kLightBit, kLightBit);
}

TEST_F(BikeLink, PowerOnNeverConfirmedTriesThreeTimesAndRestoresTheState) {
  // a display that reports "on" as 1 while the unit waits for 2
  ctl({"on-state", "1"});
  drain();
  ASSERT_TRUE(eventually([] { return get_BikeOnStatus() == 1; }, 3s));
  uint16_t result = 7;
  EXPECT_EQ(get_ctrl_ecu_info(kOn, &result), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(get_ctl_system_power(), kPowerIdle);
  settle();
  simbike::McuView v = with_models([] { return simbike::mcu_view(); });
  EXPECT_EQ(v.key_press_frames, 3U);
  EXPECT_EQ(v.key_release_frames, 1U);
  EXPECT_FALSE(v.key_held);
  EXPECT_EQ(with_models([] { return simbike::gd32_rx_count(ADDR_DISPLAY, ADDR_REMOTE, MSG_SYSTEM_STATUS); }),
            3U);
}

TEST_F(BikeLink, PowerOnAndOffAreConfirmedOnTheFirstAttempt) {
  ASSERT_TRUE(eventually([] { return get_BikeOnStatus() == 1; }, 3s));
  ctl({"power", "off"});
  // the state-0 broadcast is the display's last frame: once the unit has seen it, nothing stale follows
  ASSERT_TRUE(eventually([] { return get_BikeOnStatus() == 0; }, 3s));
  uint16_t result = 0;
  EXPECT_EQ(get_ctrl_ecu_info(kOn, &result), 1);
  EXPECT_EQ(get_BikeOnStatus(), 1);
  EXPECT_EQ(get_ctl_system_power(), kPowerIdle);
  EXPECT_EQ(get_ctrl_ecu_info(kOff, &result), 1);
  EXPECT_EQ(get_BikeOnStatus(), 0);
  settle();
  simbike::McuView v = with_models([] { return simbike::mcu_view(); });
  EXPECT_EQ(v.key_press_frames, 2U);
  EXPECT_EQ(v.key_release_frames, 2U);
  EXPECT_FALSE(with_models([] { return simbike::gd32_view().powered; }));
}

TEST_F(BikeLink, PackTwoSilentLeavesTwoPacks) {
  ctl({"pack", "2", "silent"});
  // packs 1 and 3 answer every poll cycle (15 s), well inside the 20 passes
  passes(static_cast<int>(kPackPasses) + 3);
  battery_info_t b = battery_info_get_protocol();
  EXPECT_EQ(b.BatteryNumber, 2);
  EXPECT_EQ(b.Battery1Enable, 1);
  EXPECT_EQ(b.Battery2Enable, 0xFF);
  EXPECT_EQ(b.Battery3Enable, 1);
  EXPECT_EQ(b.BatterySoC, 100);
  EXPECT_EQ(b.Battery3SoC, 100);
}

TEST_F(BikeLink, AllPacksSilentClearTheWholeRecord) {
  ASSERT_TRUE(eventually(all_packs_reporting, 25s));
  ctl({"pack", "1", "silent"});
  ctl({"pack", "2", "silent"});
  ctl({"pack", "3", "silent"});
  settle();
  for (uint32_t i = 0; i <= kPackPasses; ++i) check_sys_status();
  battery_info_t b = battery_info_get_protocol();
  EXPECT_EQ(b.BatteryNumber, 0);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&b);
  for (size_t i = 1; i < sizeof b; ++i) EXPECT_EQ(bytes[i], 0xFF) << "byte " << i;
}

TEST_F(BikeLink, OnlyPackTwoReportingCountsNoPackAtTheEndOfEveryPass) {
  ctl({"pack", "1", "silent"});
  ctl({"pack", "3", "silent"});
  settle();
  for (uint32_t i = 0; i <= kPackPasses; ++i) check_sys_status();
  // pack 2's next answer marks it present between passes...
  ASSERT_TRUE(eventually([] { return battery_info_get_protocol().Battery2Enable == 1; }, 20s));
  EXPECT_EQ(battery_info_get_protocol().Battery2SoC, 100);
  // ...and the next pass clears the record before it counts
  check_sys_status();
  battery_info_t b = battery_info_get_protocol();
  EXPECT_EQ(b.BatteryNumber, 0);
  EXPECT_EQ(b.Battery2Enable, 0xFF);
  EXPECT_GE(with_models([] { return simbike::gd32_rx_count(ADDR_BMS2, ADDR_UNIT, MSG_BATTERY_SOC); }), 1U);
}

TEST_F(BikeLink, FivePassesWithoutSystemStatusClearTheDrive) {
  ctl({"ride", "20"});
  ASSERT_TRUE(eventually(
      [] { return get_BikeOnStatus() == 1 && motor_info_get_protocol().odo != 0xFFFFFFFFU; }, 20s));
  ctl({"bus", "silent"});
  settle();
  for (uint32_t i = 0; i < kSystemStatusPasses; ++i) check_sys_status();
  EXPECT_EQ(get_BikeOnStatus(), 1);
  EXPECT_NE(motor_info_get_protocol().odo, 0xFFFFFFFFU);
  check_sys_status();
  EXPECT_EQ(get_BikeOnStatus(), 0);
  EXPECT_EQ(motor_info_get_protocol().odo, 0xFFFFFFFFU);
}

}  // namespace

namespace {

// The BLE chip's commands reach the MCU as command frames, through the host's string commands
// and data path.
TEST_F(BikeLink, BleChipCommandsAndHostDataReachTheMcu) {
  simbike::McuView before = with_models([] { return simbike::mcu_view(); });
  execute_command("force_disconnect_bt");
  execute_command("force_reboot_bt");
  const uint8_t data[5] = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(sent2bt(data, sizeof data), 1);
  uint8_t too_long[201] = {};
  EXPECT_EQ(sent2bt(too_long, sizeof too_long), 0);
  EXPECT_TRUE(eventually(
      [&] {
        simbike::McuView v = with_models([] { return simbike::mcu_view(); });
        return v.ble_disconnects == before.ble_disconnects + 1 && v.ble_reboots == before.ble_reboots + 1 &&
               v.pass_data_bytes == before.pass_data_bytes + sizeof data;
      },
      10s));
}

}  // namespace

namespace {

// The MCU's answers to the unit's own requests reach the waiting exchange through the BLE
// dispatcher (0xF413 with its payload, 0xF404 from the MCU), and the poll's voltage is kept.
TEST_F(BikeLink, McuAnswersCompleteTheUnitsRequestsThroughTheBleDispatcher) {
  dev_bluetooth_recv_register(dev_bluetooth_recv_handler);
  uint8_t version[4] = {};
  EXPECT_EQ(get_ble_software_version(version), 1);
  EXPECT_EQ(std::vector<uint8_t>(version, version + 4), (std::vector<uint8_t>{1, 3, 0, 9}));
  uint8_t q[kFrameOverhead];
  int n = frame_from_template(ble_read[1], nullptr, 0, q, sizeof q);
  uint8_t answer[kMcuSlotBytes] = {};
  EXPECT_EQ(request_mcu_data(q, n, 0, answer), kFrameOverhead + 1);
  EXPECT_EQ(frame_msg_id(answer), MSG_MAIN_BATTERY_STATUS);
  EXPECT_EQ(get_iot_battery_info().MainBatteryStatus, 1);
  dev_bluetooth_recv_register(iottest::BikeModels::ignore_mcu_frame);
}

}  // namespace
