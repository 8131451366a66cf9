// Arbitrary text as the MqttHostList setting: every entry stored is a terminated host of the
// allowed characters with a port of 1..65535, and stored plus skipped entries account for every
// comma-separated piece.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char text[200] = {};
  std::memcpy(text, data, size < sizeof text - 1 ? size : sizeof text - 1);
  mqtt_broker out[kMaxBrokerList];
  std::memset(out, 0x55, sizeof out);
  int skipped = -1;
  const int n = parse_broker_list(text, out, kMaxBrokerList, &skipped);
  if (n < 0 || n > kMaxBrokerList || skipped < 0) std::abort();
  int pieces = 1;
  for (const char* p = text; *p != '\0'; ++p) pieces += *p == ',' ? 1 : 0;
  if (n + skipped != pieces) std::abort();
  for (int i = 0; i < n; ++i) {
    if (std::memchr(out[i].host, '\0', sizeof out[i].host) == nullptr) std::abort();
    if (out[i].port == 0 || out[i].host[0] == '\0') std::abort();
    for (const char* p = out[i].host; *p != '\0'; ++p) {
      if (*p == ',' || *p == ' ' || *p == '/' || *p == '\t') std::abort();
    }
  }
  return 0;
}
