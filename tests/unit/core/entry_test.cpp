// Entry, device operations table, string commands and the supervision loop's daily rule.
#include "core/entry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "base/modes.h"
#include "cloud/links.h"
#include "cloud/mqtt.h"
#include "cloud/respond.h"
#include "config/config.h"
#include "core/devtable.h"
#include "core/facade.h"
#include "devops/devops.h"
#include "gps/nmea.h"
#include "link/answers.h"
#include "link/bus.h"
#include "link/ids.h"
#include "link/mcu.h"
#include "lte/links.h"
#include "lte/lte.h"
#include "motion/imu.h"
#include "platform/os.h"
#include "power/lpm.h"
#include "support/link_frame.h"
#include "support/temp_root.h"
#include "sys/sys.h"
#include "update/ota.h"

namespace {

TEST(Entry, LoadTypeFollowsThePathWithTheRootRemoved) {
  struct Case {
    const char* path;
    int type;
  };
  const Case cases[] = {
      {"/iot/lib/libIotSvr.so", 1},
      {"/iot/lib/libIotSvrEx.so", 2},  // its first 21 characters differ from
                                       // libIotSvr.so
      {"/usr/lib/libIotSvr.so", 0},
      {"/iot/lib/libIotSvr", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(lib_load_type_of(c.path), c.type) << c.path;

  iottest::TempRoot root;
  EXPECT_EQ(lib_load_type_of((root.dir() + "/iot/lib/libIotSvrEx.so").c_str()), 2);
  EXPECT_EQ(lib_load_type_of((root.dir() + "/iot/lib/libIotSvr.so").c_str()), 1);
  EXPECT_EQ(lib_load_type_of((root.dir() + "x/iot/lib/libIotSvr.so").c_str()), 0);
}

TEST(Entry, NullPathEndsTheProcessWithStatusZero) {
  auto r = iottest::run_child([] { call_iotmain(nullptr); }, 5000);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.output.find("call_iotmain error ."), std::string::npos);
}

// A simulator build whose host names no unit root would run on this machine's own "/" (its
// /iot/log, /run): it refuses to start. The child is shut in a scratch directory first where it
// may (as root), so that a regression writes there and not on the machine.
TEST(Entry, SimulatorBuildWithoutRootRefusesToStart) {
  iottest::TempRoot scratch;
  const std::string dir = scratch.dir();
  auto r = iottest::run_child(
      [&dir] {
        if (::chroot(dir.c_str()) == 0 && ::chdir("/") == 0) std::printf("shut in\n");
        platform::set_root("");
        call_iotmain("/iot/lib/libIotSvr.so");
      },
      5000);
  EXPECT_EQ(r.signal, 0) << r.output;
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("no unit root"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Runing lib"), std::string::npos) << r.output;
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path("/iot/log"))) << "a log was written";
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path("/run"))) << "a command was recorded";
}

int g_deinit_calls = 0;
int g_last_len = 0;
int fake_deinit() { return ++g_deinit_calls; }
int fake_send(const uint8_t*, int len) {
  g_last_len = len;
  return 7;
}

TEST(DevTable, RegistrationForwardingAndUnregistration) {
  devtable_reset_for_test();
  const uint8_t bytes[3] = {1, 2, 3};
  // nothing registered: every forwarding function does nothing and returns 0
  EXPECT_EQ(dev_send_to_GD32(bytes, 3), 0);
  EXPECT_EQ(dev_opencpu_deinit(), 0);
  EXPECT_EQ(dev_mqtt_connect(nullptr), 0);

  dev_opencpu_t first{};
  first.deinit = fake_deinit;
  first.send_to_GD32 = fake_send;
  dev_opencpu_t second{};
  second.send_to_GD32 = [](const uint8_t*, int) { return 99; };

  EXPECT_EQ(dev_opencpu_register(&first), 1);
  EXPECT_EQ(dev_opencpu_register(&second), 0);  // the first table stays
  EXPECT_EQ(dev_send_to_GD32(bytes, 3), 7);
  EXPECT_EQ(g_last_len, 3);
  EXPECT_EQ(dev_send_to_ECU(bytes, 3), 0);  // empty slot

  g_deinit_calls = 0;
  EXPECT_EQ(dev_opencpu_unregister(), 1);
  EXPECT_EQ(g_deinit_calls, 1);
  EXPECT_EQ(dev_send_to_GD32(bytes, 3), 0);
  EXPECT_EQ(dev_opencpu_unregister(), 1);  // nothing registered: still 1, no deinit
  EXPECT_EQ(g_deinit_calls, 1);
}

TEST(Commands, TableOfTexts) {
  struct Case {
    const char* text;
    int64_t imei_after;  // expected cached IMEI, starting from 42
  };
  const Case cases[] = {
      {"set_imei_861234567890123", 861234567890123},
      {"set_imei/5", 5},  // any one separator character
      {"set_imei", 42},   // nothing after the separator position
      {"SET_IMEI_7", 42},
      {"app_init_success", 42},
      {"APP_INIT_SUCCESS", 42},
      {"execute_startx", 42},
      {"", 42},
  };
  for (const Case& c : cases) {
    set_imei("42");
    execute_command(c.text);
    EXPECT_EQ(getimei(), c.imei_after) << c.text;
  }
  execute_command(nullptr);  // ignored, must not crash
}

TEST(Commands, ExecuteStartPrintsTwoNumberedLines) {
  auto r = iottest::run_child([] { execute_command("execute_start"); }, 5000);
  EXPECT_NE(r.output.find("201/execute_command -----------------\r\n"
                          "202/execute_command -----------------\r\n"),
            std::string::npos)
      << r.output;
}

TEST(Modes, StartClearAndStoreAnyValue) {
  EXPECT_EQ(get_factory_mode(), 0);
  EXPECT_EQ(get_ota_mode(), 0);
  EXPECT_EQ(set_factory_mode(2), 2);
  EXPECT_EQ(get_factory_mode(), 2);
  EXPECT_EQ(set_ota_mode(1), 1);
  EXPECT_EQ(get_ota_mode(), 1);
  set_factory_mode(0);
  set_ota_mode(0);
}

// The lower modules reach the higher ones only through the operations the start-up hands them.
TEST(Entry, StartUpInstallsTheLowerModulesOperations) {
  sys_links_set(nullptr);
  lte_links_set(nullptr);
  EXPECT_EQ(sys_links().exec_at, nullptr);
  EXPECT_EQ(lte_links().free_mqtt, nullptr);
  cloud_links_set(nullptr);
  lpm_links_set(nullptr);
  ota_links_set(nullptr);
  EXPECT_EQ(lte_links().execute_command, nullptr);
  EXPECT_EQ(cloud_links().get_imei, nullptr);
  EXPECT_EQ(lpm_links().gps_power, nullptr);
  EXPECT_EQ(ota_links().respond, nullptr);
  unit_links_set(nullptr);  // the answers' table holds nothing of its own, not even the ports
  EXPECT_EQ(unit_links().to_bus, nullptr);
  EXPECT_EQ(unit_links().to_app, nullptr);
  EXPECT_EQ(unit_links().to_factory, nullptr);
  EXPECT_EQ(unit_links().to_mcu, nullptr);
  EXPECT_EQ(unit_links().reboot_system_now, nullptr);
  EXPECT_EQ(unit_links().get_imei, nullptr);
  install_links();
  EXPECT_EQ(sys_links().exec_at, &exec_at);
  EXPECT_EQ(lte_links().free_mqtt, &free_mqtt);
  EXPECT_EQ(lte_links().execute_command, &execute_command);
  EXPECT_EQ(cloud_links().get_imei, &get_imei);
  EXPECT_EQ(cloud_links().release_lte, &release_lte);
  EXPECT_NE(cloud_links().get_gps_fix, nullptr);
  EXPECT_EQ(lpm_links().radio, &lte_connect_ctl);
  EXPECT_NE(lpm_links().gps_power, nullptr);
  EXPECT_EQ(ota_links().get_imei, &cloud_imei);
  EXPECT_NE(ota_links().respond, nullptr);
  EXPECT_EQ(ota_links().wait_delivery, &mqtt_wait_last_delivery);
  EXPECT_EQ(unit_links().to_bus, &dev_send_to_GD32);
  EXPECT_EQ(unit_links().to_app, &post_BlePackageProtocol);
  EXPECT_EQ(unit_links().to_factory, &dev_send_to_ECU);
  EXPECT_EQ(unit_links().to_mcu, &dev_send_to_bluetooth);
  EXPECT_EQ(unit_links().reboot_system_now, &reboot_system_now);
  EXPECT_EQ(unit_links().get_imei, &get_imei);
  EXPECT_EQ(unit_links().get_gps_position, &get_gps_position);
}

// The bike bus hands a library push to the update orders only once the update's start-up has
// removed what a cut push left: the tables alone (the first step, before the ports open) do not.
TEST(Entry, StartUpHandsTheBikeBusPushToTheUpdateAfterItsCleanUp) {
  iottest::TempRoot root;  // no trial pending: the push may start
  bus_set_push_handler(nullptr);
  const std::vector<uint8_t> start = iottest::frame(ADDR_UNIT, ADDR_APP, MSG_BOOT_MESSAGE, {kPushStart});
  set_ota_mode(0);
  install_links();
  handle_bootMessage(start.data(), static_cast<int>(start.size()));
  EXPECT_EQ(get_ota_mode(), 0) << "tables only: the push is ignored";
  install_update_push();
  testing::internal::CaptureStdout();
  handle_bootMessage(start.data(), static_cast<int>(start.size()));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(get_ota_mode(), 1) << "the push started: the update mode holds until its restart";
  set_ota_mode(0);
  bus_set_push_handler(nullptr);
}

// The registry holds the device table alone; the cloud session tells its own slots from a
// host's by what stands in the registered table.
TEST(Entry, SessionKnowsItsOwnSlotsFromTheRegisteredTable) {
  devtable_reset_for_test();
  EXPECT_FALSE(mqtt_post_slot_is_ours());
  ASSERT_EQ(dev_opencpu_register(&dev_opencpu), 1);
  EXPECT_EQ(devops_table(), &dev_opencpu);
  EXPECT_TRUE(mqtt_post_slot_is_ours());
  EXPECT_TRUE(mqtt_pub_slot_is_ours());
  devtable_reset_for_test();
  const dev_opencpu_t other{};
  ASSERT_EQ(dev_opencpu_register(&other), 1);
  EXPECT_FALSE(mqtt_post_slot_is_ours());
  EXPECT_FALSE(mqtt_pub_slot_is_ours());
  devtable_reset_for_test();
}

// The host's sensitivity setter stores any number and hands the levels 0 to 9 to the IMU.
TEST(Entry, SensorLevelSetterReachesTheImu) {
  iottest::TempRoot root;
  root.write(kIniPath, "[IotCfg]\nSensorLevel=3\n", 0600);
  config_reset_for_test();
  ASSERT_EQ(iniFileLoad(kIniPath), 1);
  install_links();
  struct Case {
    int set, imu;  // the level set, the IMU's level after it
  } cases[] = {{7, 7}, {0, 0}, {9, 9}, {12, 9}, {-1, 9}, {4, 4}};
  for (const Case& c : cases) {
    EXPECT_EQ(set_sensor_level(c.set), 1);
    EXPECT_EQ(get_sensor_level(), c.set);
    int level = -5;
    EXPECT_EQ(iot_get_measure_gsensor(&level), 1);
    EXPECT_EQ(level, c.imu) << "after " << c.set;
  }
  config_reset_for_test();
}

TEST(Supervision, DailyCleaningAfter86400ThenEvery86401Passes) {
  iottest::TempRoot root;  // no day directories: cleaning is a quick no-op
  uint32_t counter = 1;
  std::vector<uint64_t> cleaned_after_pass;
  const uint64_t passes = 3 * 86401ULL + 10;
  for (uint64_t pass = 1; pass <= passes; ++pass) {
    if (supervision_after_sleep(&counter)) cleaned_after_pass.push_back(pass);
  }
  ASSERT_EQ(cleaned_after_pass.size(), 3u);
  EXPECT_EQ(cleaned_after_pass[0], 86400u);
  EXPECT_EQ(cleaned_after_pass[1], 86400u + 86401u);
  EXPECT_EQ(cleaned_after_pass[2], 86400u + 2 * 86401u);
}

}  // namespace
