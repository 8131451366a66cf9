// Bike state: the handlers behind the bike-bus dispatcher, the ageing pass, update-mode refusals.
#include "link/bike_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "base/modes.h"
#include "link/bus.h"
#include "link/frame.h"
#include "support/link_frame.h"

namespace {

using Bytes = std::vector<uint8_t>;

using iottest::frame;

int dispatch(const Bytes& f) { return dev_GD32_recv_handler(f.data(), static_cast<int>(f.size())); }

struct BikeStateTest : ::testing::Test {
  void SetUp() override {
    set_ota_mode(0);
    bike_state_reset_for_test();
  }
  void TearDown() override { set_ota_mode(0); }
};

struct Case {
  const char* what;
  Bytes frame;
  std::function<int64_t()> get;
  int64_t want;
};

TEST_F(BikeStateTest, HandlersStoreTheirFields) {
  auto mc = [] { return motor_info_get_protocol(); };
  auto bat = [] { return battery_info_get_protocol(); };
  auto bits = [] {
    uint8_t b = 0;
    get_Bits_Field8_t(&b);
    return static_cast<int64_t>(b);
  };
  const Case cases[] = {
      {"odometer", frame(ADDR_UNIT, ADDR_MOTOR, MSG_ODOMETER, {0x10, 0x27, 0x00, 0x00}),
       [&] { return int64_t(mc().odo); }, 10000},
      {"range / 10000", frame(ADDR_UNIT, ADDR_MOTOR, MSG_ODOMETER_RANGE, {0x80, 0x96, 0x98, 0x00}),
       [&] { return int64_t(mc().odorange); }, 1000},
      {"speed and cadence", frame(ADDR_UNIT, ADDR_DISPLAY, MSG_DISPLAY_STATUS, {0, 0, 0xC0, 0x01, 0, 60}),
       [&] { return int64_t(mc().BikeSpeed) * 1000 + mc().Candence; }, 7060},
      {"status to others ignored",
       frame(ADDR_MOTOR, ADDR_DISPLAY, MSG_DISPLAY_STATUS, {0, 0, 0xC0, 0x01, 0, 60}),
       [&] { return int64_t(mc().BikeSpeed); }, 0xFFFF},
      {"motor power signed", frame(ADDR_UNIT, ADDR_MOTOR, MSG_MOTOR_POWER_OUT, {0x18, 0xFC}),
       [&] { return int64_t(mc().MotorPowerOut); }, -1000},
      {"human power", frame(ADDR_UNIT, ADDR_MOTOR, MSG_HUMAN_POWER, {0x2C, 0x01}),
       [&] { return int64_t(mc().HumanPower); }, 300},
      {"assist level", frame(ADDR_UNIT, ADDR_MOTOR, MSG_SUPPORT_LEVEL, {0x03}),
       [&] { return int64_t(mc().CurrentSupportLevel); }, 3},
      {"motor error 16 bits", frame(ADDR_UNIT, ADDR_MOTOR, MSG_ERROR, {0x34, 0x12}),
       [&] { return int64_t(mc().ErrorStatus); }, 0x1234},
      {"pack 2 error", frame(ADDR_UNIT, ADDR_BMS2, MSG_ERROR, {0x81}),
       [&] { return int64_t(bat().Battery2Error); }, 0x0081},
      {"error from 0x09 ignored", frame(ADDR_UNIT, 0x09, MSG_ERROR, {0x81}),
       [&] { return int64_t(bat().BatteryError); }, 0xFFFF},
      {"temperature in whole units", frame(ADDR_UNIT, ADDR_BMS1, MSG_BATTERY_TEMPERATURE, {0xFF, 0x00}),
       [&] { return int64_t(bat().BatteryTemperature); }, 25},
      {"pack 3 state of charge", frame(ADDR_UNIT, ADDR_BMS3, MSG_BATTERY_SOC, {0x50}),
       [&] { return int64_t(bat().Battery3SoC) * 1000 + bat().Battery3Enable; }, 80001},
      {"pack 1 voltage", frame(ADDR_UNIT, ADDR_BMS1, MSG_BATTERY_PACK_VOLTAGE, {0x10, 0x0E}),
       [&] { return int64_t(bat().BatteryPackageVoltage); }, 0x0E10},
      {"pack 2 current signed", frame(ADDR_UNIT, ADDR_BMS2, MSG_BATTERY_REAL_CURRENT, {0xFE, 0xFF}),
       [&] { return int64_t(bat().Battery2Current); }, -2},
      {"pack 3 capacity", frame(ADDR_UNIT, ADDR_BMS3, MSG_REMAINING_CAPACITY, {0x64, 0x00}),
       [&] { return int64_t(bat().Battery3Capacity); }, 100},
      {"pack 1 charging", frame(ADDR_UNIT, ADDR_BMS1, MSG_MAIN_BATTERY_CHARGING, {0x01}),
       [&] { return int64_t(bat().BatteryCharging); }, 1},
      {"lock bit", frame(ADDR_REMOTE, ADDR_MOTOR, MSG_MOTOR_LOCK, {0x01}), bits, kMotorLockBit},
      {"light bit", frame(ADDR_UNIT, ADDR_DISPLAY, MSG_LIGHT, {0x03}), bits, kLightBit},
      {"bike on", frame(ADDR_BROADCAST, ADDR_DISPLAY, MSG_SYSTEM_STATUS, {0x02}), bits, kBikeOnBit},
      {"serial number", frame(ADDR_UNIT, ADDR_MOTOR, MSG_SERIAL_NUMBER, Bytes(24, 'S')),
       [&] { return int64_t(mc().MotorSn[23]); }, 'S'},
      {"empty payload ignored", frame(ADDR_UNIT, ADDR_MOTOR, MSG_ODOMETER, {}),
       [&] { return int64_t(mc().odo); }, 0xFFFFFFFF},
      {"short payload ignored", frame(ADDR_UNIT, ADDR_MOTOR, MSG_ODOMETER, {0x01}),
       [&] { return int64_t(mc().odo); }, 0xFFFFFFFF},
      {"to the app: not the table", frame(ADDR_APP, ADDR_MOTOR, MSG_ODOMETER, {1, 0, 0, 0}),
       [&] { return int64_t(mc().odo); }, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    bike_state_reset_for_test();
    dispatch(c.frame);
    EXPECT_EQ(c.get(), c.want) << c.what;
  }
}

void passes(int n) {
  for (int i = 0; i < n; ++i) check_sys_status();
}
void soc(uint8_t pack_addr) { dispatch(frame(ADDR_UNIT, pack_addr, MSG_BATTERY_SOC, {0x40})); }

TEST_F(BikeStateTest, AgeingOfThePacks) {
  // packs 1 and 3 report every pass, pack 2 is silent
  for (int i = 0; i < 21; ++i) {
    soc(ADDR_BMS1);
    soc(ADDR_BMS3);
    check_sys_status();
  }
  battery_info_t b = battery_info_get_protocol();
  EXPECT_EQ(b.BatteryNumber, 2);
  EXPECT_EQ(b.Battery2Enable, 0xFF);
  EXPECT_EQ(b.Battery1Enable, 1);

  // all silent for 20 passes: every byte 0xFF except the count
  bike_state_reset_for_test();
  soc(ADDR_BMS1);
  soc(ADDR_BMS2);
  passes(20);
  b = battery_info_get_protocol();
  EXPECT_EQ(b.BatteryNumber, 0);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&b);
  for (size_t i = 1; i < sizeof b; ++i) EXPECT_EQ(raw[i], 0xFF) << "byte " << i;

  // only pack 2 reporting: once pack 1 has aged out, each pass clears the record before counting
  bike_state_reset_for_test();
  for (int i = 0; i < 25; ++i) {
    soc(ADDR_BMS2);
    EXPECT_EQ(battery_info_get_protocol().Battery2Enable, 1);
    check_sys_status();
    if (i >= 19) {
      EXPECT_EQ(battery_info_get_protocol().BatteryNumber, 0) << "pass " << i;
    }
  }
}

TEST_F(BikeStateTest, FivePassesWithoutSystemStatusClearTheDrive) {
  dispatch(frame(ADDR_BROADCAST, ADDR_DISPLAY, MSG_SYSTEM_STATUS, {0x01}));
  dispatch(frame(ADDR_UNIT, ADDR_MOTOR, MSG_ODOMETER, {0x10, 0x27, 0x00, 0x00}));
  passes(4);
  EXPECT_EQ(get_BikeOnStatus(), 1);
  EXPECT_EQ(motor_info_get_protocol().odo, 10000U);
  passes(1);
  EXPECT_EQ(get_BikeOnStatus(), 0);
  EXPECT_EQ(get_system_status(), 0);
  EXPECT_EQ(motor_info_get_protocol().odo, 0xFFFFFFFFU);
  // state 0 turns the bike off at once
  dispatch(frame(ADDR_BROADCAST, ADDR_DISPLAY, MSG_SYSTEM_STATUS, {0x01}));
  EXPECT_EQ(get_BikeOnStatus(), 1);
  dispatch(frame(ADDR_BROADCAST, ADDR_DISPLAY, MSG_SYSTEM_STATUS, {0x00}));
  EXPECT_EQ(get_BikeOnStatus(), 0);
}

TEST_F(BikeStateTest, UpdateModeRefusesAndStopsAgeing) {
  dispatch(frame(ADDR_BROADCAST, ADDR_DISPLAY, MSG_SYSTEM_STATUS, {0x01}));
  set_ota_mode(1);
  const Bytes refused[] = {
      frame(ADDR_REMOTE, ADDR_MOTOR, MSG_MOTOR_LOCK, {0x01}),
      frame(ADDR_UNIT, ADDR_DISPLAY, MSG_LIGHT, {0x01}),
      frame(ADDR_UNIT, ADDR_MOTOR, MSG_SERIAL_NUMBER, {1, 2, 3}),
      frame(ADDR_UNIT, ADDR_MOTOR, MSG_SOFTWARE_VERSION, {1, 2, 3, 4}),
      frame(ADDR_UNIT, ADDR_DISPLAY, MSG_DISPLAY_STATUS, {0, 0, 0xC0, 0x01, 0, 60}),
      frame(ADDR_UNIT, ADDR_GD32, MSG_GD32_APP_VERSION, {1, 0, 0, 0}),
      frame(ADDR_UNIT, ADDR_GD32, MSG_GD32_BOOT_VERSION, {1, 0, 0, 0}),
      frame(ADDR_UNIT, ADDR_DISPLAY, MSG_BRANCH, {'B'}),
  };
  for (const Bytes& f : refused) EXPECT_EQ(dispatch(f), -1) << std::hex << frame_msg_id(f.data());
  uint8_t bits = 0;
  get_Bits_Field8_t(&bits);
  EXPECT_EQ(bits, kBikeOnBit);
  EXPECT_EQ(motor_info_get_protocol().MotorSn[0], 0xFF);
  passes(10);
  EXPECT_EQ(get_BikeOnStatus(), 1);  // no ageing while updating
  // data frames still count
  EXPECT_EQ(dispatch(frame(ADDR_UNIT, ADDR_MOTOR, MSG_ODOMETER, {1, 0, 0, 0})), 0);
  set_ota_mode(0);
  passes(5);
  EXPECT_EQ(get_BikeOnStatus(), 0);
}

TEST_F(BikeStateTest, BackupBatteryAndMainBatteryMode) {
  set_iot_battery_voltage(0x0E10);
  set_main_battery_status(1);
  iot_battery_t b = get_iot_battery_info();
  EXPECT_EQ(b.iot_battery_pack_voltage, 0x0E10);
  EXPECT_EQ(b.MainBatteryStatus, 1);
  EXPECT_EQ(b.iot_battery_pack_charging, 0);
  EXPECT_EQ(iot_check_main_battery_mode(), 1);
}

}  // namespace
