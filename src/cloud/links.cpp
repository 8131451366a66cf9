#include "cloud/links.h"

#include <atomic>

#include "cloud/telemetry.h"
#include "gps/nmea.h"
#include "iotsvr.h"
#include "link/bike_state.h"
#include "link/bus.h"
#include "link/factory.h"
#include "lte/lte.h"
#include "modem/ks_modem.h"
#include "motion/attitude.h"
#include "platform/clock.h"

namespace {

void sleep_ms(int ms) { platform::sleep_ms(ms); }

int alarm_bits() { return get_alarm_info_t(); }
int lte_csq() {
  uint8_t v = 0;
  get_lte_csq(&v);
  return v;
}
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

const CloudLinks kBuiltin = {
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
    alarm_bits,
    clear_alarm_bits,
    set_net_led,
    sleep_ms,
};

CloudLinks g_test;
std::atomic<const CloudLinks*> g_links{&kBuiltin};

}  // namespace

const CloudLinks& cloud_links() { return *g_links.load(std::memory_order_acquire); }

void cloud_links_set_for_test(const CloudLinks* links) {
  if (links == nullptr) {
    g_links.store(&kBuiltin, std::memory_order_release);
    return;
  }
  g_test = *links;
  g_links.store(&g_test, std::memory_order_release);
}
