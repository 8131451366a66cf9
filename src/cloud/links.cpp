#include "cloud/links.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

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
    nullptr,  // get_gps_fix: device facade (iot_get_gps_info)
    nullptr,  // get_lte_cellinfo: LTE module
    nullptr,  // get_lte_csq: network supervision
    nullptr,  // get_bike_values: bike state (mc_info, battery_info, iot_battery, Bits_Field8)
    nullptr,  // get_alarm_info_t: motion alarms
    nullptr,  // clear_alarm_info_t: motion alarms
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
