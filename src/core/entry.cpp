// Library entry, start-up sequence and supervision loop.
#include "core/entry.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cloud/mqtt.h"
#include "cloud/queue.h"
#include "cloud/sntp.h"
#include "cloud/telemetry.h"
#include "config/config.h"
#include "core/devtable.h"
#include "core/facade.h"
#include "gps/nmea.h"
#include "link/bike_state.h"
#include "link/ble.h"
#include "link/bus.h"
#include "link/factory.h"
#include "log/log.h"
#include "lte/lte.h"
#include "motion/imu.h"
#include "platform/clock.h"
#include "platform/os.h"
#include "platform/thread.h"
#include "sys/storage.h"
#include "sys/sys.h"
#include "update/ota.h"

extern "C" {
int init_success = 0;
}

namespace {

int lib_load_iotsvr_name_type = 0;

constexpr const char kLibPath[] = "/iot/lib/libIotSvr.so";
constexpr const char kLibExPath[] = "/iot/lib/libIotSvrEx.so";
constexpr size_t kAuthPeek = 128;
constexpr auto kRecoveryDelay = std::chrono::seconds(10);

// Factory radio calibration: the process stays up, idle, and does nothing else.
[[noreturn]] void calibration_hold() {
  for (;;) {
    std::printf(" \r\n----------lte calibration ...\r");
    std::fflush(stdout);
    platform::sleep_for(std::chrono::seconds(1));
  }
}

void factory_test_init() {
  std::printf("%d/%s **************** factory test init ****************\n", 70, __func__);
}

// The path the launcher loaded this library from (the selection confirms against it).
char g_lib_path[platform::kMaxPath];

// The system backup a self-update left pending, once, about ten seconds after start.
void qp410_recovery_handle_loop() {
  platform::sleep_for(kRecoveryDelay);
  if (get_systerm_backup() == 1) {
    if (ota_opencpu_recovery_handle() == 2) {
      std::printf("\r\n OPENCPU: backup_system_success. \r");
    } else {
      std::printf("\r\n OPENCPU: backup_system_failed. \r");
    }
    set_systerm_backup(0);
  }
}

void init_qx410x() {
  init_report_thread();
  init_ota_update();
  install_update_push();
  if (platform::start_thread("iot_recovery", qp410_recovery_handle_loop) != 0) {
    mlog(0, "%d/%s recovery thread not started\n", __LINE__, __func__);
  }
}

// Hands the configured motion sensitivity (0..9) to the IMU and prints what it holds then.
void init_delay() {
  const int configured = get_sensor_level();
  const int set = configured >= 0 && configured <= 9 ? iot_set_measure_gsensor(configured) : 0;
  int level = 0;
  const int got = iot_get_measure_gsensor(&level);
  std::printf("iot_get_measure_gsensor: %d - %d/%d/%d\n", got, level, configured, set);
}

void load_auth_data_from_file() {
  unsigned char buf[kAuthPeek];
  if (load_auth_data(buf, static_cast<int>(sizeof buf)) > 0) {
    mlog(2, "%d/%s  restore auth from file\r\n", __LINE__, __func__);
  }
}

}  // namespace

int lib_load_type_of(const char* path) {
  if (path == nullptr) return 0;
  const char* p = platform::strip_root(path);
  if (std::strncmp(p, kLibPath, sizeof kLibPath - 1) == 0) return 1;
  if (std::strncmp(p, kLibExPath, sizeof kLibExPath - 1) == 0) return 2;
  return 0;
}

int all_init() {
  install_links();
  std::printf("IoT Version:%s\r\nLoad ...\r\n", kIotVersion);
  mLogInit(2, 1);
  mLogInit(2, 2);
  iot_log_init(2, 2);
  init_iotsdk();
  factory_test_init();
  init_iotconfig();
  init_ardel_handle();
  if (get_lte_ftm_mode() == 1) calibration_hold();
  init_platform_sig();
  init_lte_common();
  init_lte();
  init_mqtt();
  init_qx410x();
  load_sntp();
  init_delay();
  // A plain int of the ABI that the host may read from another thread (iot-launcher --lpm waits
  // on it): stored atomically.
  __atomic_store_n(&init_success, 1, __ATOMIC_RELEASE);
  clean_dir_log();
  load_auth_data_from_file();
  load_sn_info();
  load_csq();
  check_default_nv();
  if (platform::oom_exempt() != 0) {
    mlog(0, "%d/%s oom exemption failed\n", __LINE__, __func__);
  }
  execute_command("app_init_success");
  // a library on trial confirms itself after a minute of running from here
  ota_start_confirm(g_lib_path);
  return 0;
}

void supervision_pass() {
  check_sys_status();
  check_lte_network();
  check_mqqt_connected();
  check_disk_statfs();
}

bool supervision_after_sleep(uint32_t* counter) {
  ++*counter;
  if (*counter > kPassesPerDay) {
    clean_dir_log();
    *counter = 0;
    return true;
  }
  return false;
}

extern "C" {

int get_lib_load_iotsvr_name_type() { return lib_load_iotsvr_name_type; }

void call_iotmain(const char* path) {
  lib_load_iotsvr_name_type = 0;
  if (path == nullptr) {
    std::printf("call_iotmain error .");
    std::fflush(stdout);
    std::exit(0);  // NOLINT(concurrency-mt-unsafe): before any other thread exists
  }
  if (!platform::root_offered()) {
    // A simulator build on a host without a unit root would write the PC's /iot and /run.
    std::printf("call_iotmain: no unit root from the host (iot_platform_root): not started\n");
    std::fflush(stdout);
    std::exit(1);  // NOLINT(concurrency-mt-unsafe): before any other thread exists
  }
  lib_load_iotsvr_name_type = lib_load_type_of(path);
  std::printf("Runing lib:%s,nt[%d]\n", path, lib_load_iotsvr_name_type);
  std::snprintf(g_lib_path, sizeof g_lib_path, "%s", path);
  // a self-update must never write over the file this library runs from
  ota_set_load_path(path);
  dev_opencpu_register(&dev_opencpu);
  dev_mqtt_recv_register(dev_yun_recv_handler);
  dev_GD32_recv_register(dev_GD32_recv_handler);
  dev_ECU_recv_register(dev_ECU_recv_handler);
  dev_bluetooth_recv_register(dev_bluetooth_recv_handler);
  dev_opencpu_init();
  uint32_t counter = 1;
  // A second, give or take: the kernel may merge this wake-up with the other loops'.
  platform::set_timer_slack(platform::kLoopTimerSlackNs);
  platform::Steady::time_point next = platform::steady_now();
  for (;;) {
    supervision_pass();
    platform::sleep_period(&next, std::chrono::seconds(1));
    supervision_after_sleep(&counter);
  }
}

}  // extern "C"
