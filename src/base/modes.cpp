/*
 * Holds two independent flags as relaxed atomics: a reader gets a whole value, but no ordering of
 * other data written around the change.
 */
#include "base/modes.h"

#include <atomic>

namespace {
std::atomic<int> factory_test_status{0};
std::atomic<int> ota_mode_flag{0};
}  // namespace

int get_factory_mode() { return factory_test_status.load(std::memory_order_relaxed); }

int set_factory_mode(int value) {
  factory_test_status.store(value, std::memory_order_relaxed);
  return value;
}

int get_ota_mode() { return ota_mode_flag.load(std::memory_order_relaxed); }

int set_ota_mode(int value) {
  ota_mode_flag.store(value, std::memory_order_relaxed);
  return value;
}
