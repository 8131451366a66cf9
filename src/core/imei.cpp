// The cached IMEI, set from text by the "set_imei" command and read by getimei.
#include <atomic>
#include <cstdlib>

#include "core/entry.h"

namespace {
std::atomic<int64_t> gimei{0};
}

int64_t getimei() { return gimei.load(std::memory_order_relaxed); }

void set_imei(const char* text) {
  if (text == nullptr) return;
  gimei.store(std::strtoll(text, nullptr, 10), std::memory_order_relaxed);
}
