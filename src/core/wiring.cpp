// The wiring of the modules: the operations each lower module's table hands it, and the
// service's device operations table. Nothing else in the service fills a table of another
// module's operations.
#include "core/wiring.h"

#include <dlfcn.h>

#include <cstring>

#include "cloud/cloud_frame.h"
#include "cloud/links.h"
#include "cloud/mqtt.h"
#include "cloud/respond.h"
#include "cloud/telemetry.h"
#include "config/config.h"
#include "core/devtable.h"
#include "core/entry.h"
#include "core/facade.h"
#include "devops/devops.h"
#include "gps/nmea.h"
#include "iotsvr.h"
#include "link/answers.h"
#include "link/bike_state.h"
#include "link/ble.h"
#include "link/bus.h"
#include "link/factory.h"
#include "link/mcu.h"
#include "lte/links.h"
#include "lte/lte.h"
#include "modem/ks_modem.h"
#include "modem/lpm/ks_lpm.h"
#include "motion/attitude.h"
#include "motion/imu.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "power/lpm.h"
#include "sys/sys.h"
#include "update/ota.h"

// --- the device operations table --------------------------------------------------------------

const dev_opencpu_t dev_opencpu = {
    opencpu_init,
    opencpu_deinit,
    opencpu_mqtt_connect,
    opencpu_mqtt_disconnect,
    opencpu_mqtt_pub,
    opencpu_mqtt_post,
    opencpu_mqtt_recv_register,
    write_data_to_bluetooth,
    write_data_to_GD,
    write_data_to_ecu,
    opencpu_bluetooth_recv_register,
    opencpu_GD32_recv_register,
    opencpu_ECU_recv_register,
    opencpu_get_gsensor_info,
    opencpu_get_gyroscope_info,
};

namespace {

// --- shared adapters --------------------------------------------------------------------------

int lte_csq() {
  uint8_t v = 0;
  get_lte_csq(&v);
  return v;
}

// --- what the unit's answers read (link/answers.h) ---------------------------------------------
static_assert(kAnswerImeiBuf >= kImeiBufSize && kAnswerIccidBuf >= kIccidBufSize &&
              kAnswerSnBuf >= kSnBufSize);

void answer_module_sn(char* out) {
  modem_info_t info{};
  get_modem_info(&info);
  info.sn[sizeof info.sn - 1] = '\0';
  std::memcpy(out, info.sn, sizeof info.sn);
}

int answer_snr_num(unsigned threshold) { return iot_get_gps_snr_num(threshold); }

constexpr UnitLinks kUnit{
    .get_imei = get_imei,
    .get_iccid = get_iccid,
    .get_module_sn = answer_module_sn,
    .get_lte_cellinfo = get_lte_cellinfo,
    .get_lte_data_status = get_lte_data_status,
    .get_lte_csq = lte_csq,
    .iot_get_gps_info = iot_get_gps_info,
    .get_gps_position = get_gps_position,
    .iot_get_gps_snr_num = answer_snr_num,
    .iot_get_gsensor_info = iot_get_gsensor_info,
    .iot_get_gyroscope_info = iot_get_gyroscope_info,
    .reboot_system_now = reboot_system_now,
    .to_bus = dev_send_to_GD32,
    .to_app = post_BlePackageProtocol,
    .to_factory = dev_send_to_ECU,
    .to_mcu = dev_send_to_bluetooth,
};

// The modem's calibration and PCBA test bytes, for the factory port's test-state queries.
int factory_test_states(uint8_t states[3]) {
  modem_info_t info{};
  get_modem_info(&info);
  std::memcpy(states, info.status, sizeof info.status);
  return 1;
}

// --- what the cloud link uses (cloud/links.h) --------------------------------------------------

void cloud_sleep_ms(int ms) { platform::sleep_ms(ms); }

int cloud_alarm_bits() { return get_alarm_info_t(); }
int wan_ipv4_valid() {
  KS_wwan_ip_addr_t addr{};
  return KS_WWAN_GetIPAddr(1, &addr) == 0 && addr.v4_valid == 1 ? 1 : 0;
}

// The bike state's records into the telemetry fields, as they are held (FF: no data).
void bike_values(telemetry_values* v) {
  const mc_info_t mc = motor_info_get_protocol();
  const battery_info_t b = battery_info_get_protocol();
  const iot_battery_t unit = get_iot_battery_info();
  v->odo = mc.odo;
  v->odorange = mc.odorange;
  v->error_status = mc.ErrorStatus;
  v->motor_power_out = static_cast<uint16_t>(mc.MotorPowerOut);
  v->human_power = static_cast<uint16_t>(mc.HumanPower);
  v->bike_speed = mc.BikeSpeed;
  v->cadence = mc.Candence;
  v->support_level = mc.CurrentSupportLevel;
  v->unit_battery_voltage = unit.iot_battery_pack_voltage;
  v->bat[0] = {b.BatterySoC,         b.BatteryPackageVoltage, static_cast<uint16_t>(b.BatteryCurrent),
               b.BatteryTemperature, b.BatteryCharging,       b.BatteryError};
  v->bat[1] = {b.Battery2SoC,         b.Battery2PackageVoltage, static_cast<uint16_t>(b.Battery2Current),
               b.Battery2Temperature, b.Battery2Charging,       b.Battery2Error};
  v->bat[2] = {b.Battery3SoC,         b.Battery3PackageVoltage, static_cast<uint16_t>(b.Battery3Current),
               b.Battery3Temperature, b.Battery3Charging,       b.Battery3Error};
  v->battery_number = b.BatteryNumber;
  uint8_t bits = 0;
  get_Bits_Field8_t(&bits);
  v->field8 = bits;
}

constexpr CloudLinks kCloud = {
    get_imei,
    get_iccid,
    get_lte_data_status,
    set_dial_mqtt_success,
    release_lte,
    network_set_airplane_on,
    network_set_airplane_off,
    wan_ipv4_valid,
    get_ctrl_lock_info,
    get_ctrl_light_info,
    get_ctrl_ecu_info,
    get_BikeOnStatus,
    get_extra_motor_info_t,
    get_extra_display_info_t,
    get_extra_gd_info_t,
    get_extra_ble_info_t,
    get_gps_position,
    get_lte_cellinfo,
    lte_csq,
    bike_values,
    cloud_alarm_bits,
    clear_alarm_bits,
    set_net_led,
    cloud_sleep_ms,
};

// --- what the low-power manager uses (power/lpm.h) ----------------------------------------------

int lpm_gps_fix() {
  iot_gps_info_t info;
  std::memset(&info, 0xFF, sizeof info);
  return iot_get_gps_info(&info);
}
void lpm_gps_power(int on) { iot_onoff_pwr(0, on); }
int lpm_flight_mode(int on) { return on != 0 ? network_set_airplane_on() : network_set_airplane_off(); }
int lpm_start_timer(int* id, void (*handler)(int), int value, int interval_s, int periodic) {
  return KS_Posix_Timer_Enable(id, handler, value, interval_s, periodic);
}
int lpm_start_state_thread(void* (*fn)(void*)) { return platform::start_thread("backup_battery", fn); }

constexpr LpmLinks kLpm{
    iot_check_main_battery_mode,
    get_latched_check_nv,
    get_backupbattery_interval,
    get_mqtt_subscribel,
    lpm_gps_fix,
    telemetry_fix_records,
    lpm_gps_power,
    lte_connect_ctl,
    lpm_flight_mode,
    iot_ctl_mcu_watchdog,
    KS_Lpm_Init,
    lpm_start_timer,
    lpm_start_state_thread,
};

// --- what the update orders use (update/ota.h) ---------------------------------------------------

int ota_respond(const char* id, const uint8_t* frame, int len) {
  return cloud_respond_frame(cloud::kTopicOtaResp, id, frame, len);
}

OtaLinks ota_table() {
  OtaLinks l{};
  l.get_imei = cloud_imei;
  l.respond = ota_respond;
  l.wait_delivery = mqtt_wait_last_delivery;
  l.restart_now = reboot_system_now;
  l.restart_later = reboot_system;
  l.send_port[1] = write_data_to_GD;
  l.send_port[2] = write_data_to_bluetooth;
  return l;
}

// --- the host's operations for the motion events (motion/attitude.h) -----------------------------

MotionHostOps::Fn host_fn(const char* name) {
  return reinterpret_cast<MotionHostOps::Fn>(::dlsym(RTLD_DEFAULT, name));
}

}  // namespace

void install_links() {
  const SysLinks sys{exec_at};
  sys_links_set(&sys);
  const LteLinks lte{free_mqtt, execute_command};
  lte_links_set(&lte);
  unit_links_set(&kUnit);
  const ConfigLinks config{iot_set_measure_gsensor};
  config_links_set(&config);
  const FactoryLinks factory{factory_test_states};
  factory_links_set(&factory);
  cloud_links_set(&kCloud);
  lpm_links_set(&kLpm);
  const OtaLinks ota = ota_table();
  ota_links_set(&ota);
  const MotionHostOps host{host_fn("set_tovik_tk2_moving_lock"), host_fn("set_tovik_tk2_moving_unlock")};
  motion_host_ops_set(&host);
}

void install_update_push() {
  // only now: the update's start-up has removed what a push cut by a power loss left, and a push
  // taken earlier could have its temporary file removed under it
  bus_set_push_handler(handle_opencpu_upgrade_task);
}
