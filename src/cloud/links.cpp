#include "cloud/links.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "iotsvr.h"
#include "motion/attitude.h"

namespace {

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int gps_fix(double* lat_deg, double* lon_deg, float* alt_m, int* snr_sum) {
  iot_gps_info_t info;
  const int ok = iot_get_gps_info(&info);
  *lat_deg = info.latitude;
  *lon_deg = info.longitude;
  *alt_m = info.altitude;
  *snr_sum = info.snr_sum;
  return ok;
}
int alarm_bits() { return get_alarm_info_t(); }

const CloudLinks kBuiltin = {
    nullptr,  // get_imei: LTE module
    nullptr,  // get_iccid: LTE module
    nullptr,  // get_lte_data_status: LTE module
    nullptr,  // set_dial_mqtt_success: LTE module
    nullptr,  // release_lte: LTE module
    nullptr,  // network_set_airplane_on: network supervision
    nullptr,  // network_set_airplane_off: network supervision
    nullptr,  // wan_ipv4_valid: WWAN data-call service (KS_WWAN_GetIPAddr)
    nullptr,  // get_ctrl_lock_info: bike-bus link
    nullptr,  // get_ctrl_light_info: bike-bus link
    nullptr,  // get_ctrl_ecu_info: bike-bus link
    nullptr,  // get_BikeOnStatus: bike state
    nullptr,  // get_extra_motor_info_t: bike state
    nullptr,  // get_extra_display_info_t: bike state
    nullptr,  // get_extra_gd_info_t: bike state
    nullptr,  // get_extra_ble_info_t: bike state
    gps_fix,
    nullptr,  // get_lte_cellinfo: LTE module
    nullptr,  // get_lte_csq: network supervision
    nullptr,  // get_bike_values: bike state (mc_info, battery_info, iot_battery, Bits_Field8)
    alarm_bits, clear_alarm_info_t,
    nullptr,  // set_net_led: factory port LED control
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
