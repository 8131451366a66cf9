#include "devops/devops.h"

#include <atomic>

namespace {
// Written once by the entry before any other thread exists; atomic so later readers on other
// threads are race-free without a lock.
std::atomic<const dev_opencpu_t*> g_table{nullptr};

template <auto Slot, typename... Args>
int forward(Args... args) {
  const dev_opencpu_t* t = g_table.load(std::memory_order_acquire);
  if (t == nullptr || t->*Slot == nullptr) return 0;
  return (t->*Slot)(args...);
}
}  // namespace

const dev_opencpu_t* devops_table() { return g_table.load(std::memory_order_acquire); }

void devtable_reset_for_test() { g_table.store(nullptr, std::memory_order_release); }

extern "C" {

int dev_opencpu_register(const dev_opencpu_t* table) {
  const dev_opencpu_t* expected = nullptr;
  return g_table.compare_exchange_strong(expected, table, std::memory_order_acq_rel) ? 1 : 0;
}

int dev_opencpu_unregister() {
  const dev_opencpu_t* t = g_table.load(std::memory_order_acquire);
  if (t != nullptr) {
    if (t->deinit != nullptr) t->deinit();
    g_table.store(nullptr, std::memory_order_release);
  }
  return 1;
}

int dev_opencpu_init() { return forward<&dev_opencpu_t::init>(); }
int dev_opencpu_deinit() { return forward<&dev_opencpu_t::deinit>(); }
int dev_mqtt_connect(mqtt_conf* conf) { return forward<&dev_opencpu_t::mqtt_connect>(conf); }
int dev_mqtt_disconnect() { return forward<&dev_opencpu_t::mqtt_disconnect>(); }
int dev_mqtt_pub(const uint8_t* data, int len) { return forward<&dev_opencpu_t::mqtt_pub>(data, len); }
int dev_mqtt_post(const char* topic, const uint8_t* data, int len) {
  return forward<&dev_opencpu_t::mqtt_post>(topic, data, len);
}
int dev_mqtt_recv_register(cloud_msg_handler h) { return forward<&dev_opencpu_t::mqtt_recv_register>(h); }
int dev_send_to_bluetooth(const uint8_t* data, int len) {
  return forward<&dev_opencpu_t::send_to_bluetooth>(data, len);
}
int dev_send_to_GD32(const uint8_t* data, int len) {
  return forward<&dev_opencpu_t::send_to_GD32>(data, len);
}
int dev_send_to_ECU(const uint8_t* data, int len) { return forward<&dev_opencpu_t::send_to_ECU>(data, len); }
int dev_bluetooth_recv_register(frame_handler h) {
  return forward<&dev_opencpu_t::bluetooth_recv_register>(h);
}
int dev_GD32_recv_register(frame_handler h) { return forward<&dev_opencpu_t::GD32_recv_register>(h); }
int dev_ECU_recv_register(frame_handler h) { return forward<&dev_opencpu_t::ECU_recv_register>(h); }
int dev_get_gsensor_info(iot_gsensor_info* out) { return forward<&dev_opencpu_t::get_gsensor_info>(out); }
int dev_get_gyroscope_info(iot_gyroscope_info* out) {
  return forward<&dev_opencpu_t::get_gyroscope_info>(out);
}

}  // extern "C"
