// Wake-event ids as the power-management daemon writes them into the pipe: every read of at most
// four bytes goes through the parser and the dispatcher (no handler registered here).
#include <cstddef>
#include <cstdint>

#include "modem/lpm/ks_lpm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  for (size_t at = 0; at < size; at += kWakeEventMaxBytes) {
    const size_t n = size - at < static_cast<size_t>(kWakeEventMaxBytes) ? size - at : kWakeEventMaxBytes;
    const int id = ks_lpm_parse_event(text + at, static_cast<int>(n));
    if (id < -9999 || id > 9999) __builtin_trap();
    ks_lpm_event_name(id);
  }
  ks_lpm_parse_event(text, static_cast<int>(size > 64 ? 64 : size));
  return 0;
}
