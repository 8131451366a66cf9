/*
 * Keeps the two host callbacks in atomics, so init_cb() can replace them while other threads send.
 */
#include "base/host.h"

#include <atomic>

#include "iotsvr.h"

namespace {
std::atomic<void (*)(const uint8_t*, int)> g_bt_cb{nullptr};
std::atomic<void (*)(const char*, const char*)> g_event_cb{nullptr};
}  // namespace

void cb_bt_msg(const uint8_t* data, int len) {
  // Loaded once, so the pointer tested is the one called even if init_cb() changes it in between.
  auto cb = g_bt_cb.load();
  if (data != nullptr && cb != nullptr) cb(data, len);
}

void cb_event_msg(const char* name, const char* value) {
  auto cb = g_event_cb.load();
  if (name != nullptr && value != nullptr && cb != nullptr) cb(name, value);
}

extern "C" int init_cb(const iot_cb_t* cb) {
  if (cb == nullptr) return 1;
  g_bt_cb.store(cb->bt_msg);
  g_event_cb.store(cb->event_msg);
  return 1;
}
