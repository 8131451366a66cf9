// Control requests as iot-sim receives them: split into words, then every word taken as a unit
// path, as hex bytes and as a number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "simulator/control.h"
#include "simulator/ctl_parse.h"

namespace {
char g_line[sim::kCtlMaxRequest + 1];
uint8_t g_bytes[64];
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > sim::kCtlMaxRequest) size = sim::kCtlMaxRequest;
  std::memcpy(g_line, data, size);
  g_line[size] = '\0';
  char* argv[sim::kCtlMaxArgs + 1];
  int argc = sim::ctl_split(g_line, argv, static_cast<int>(sim::kCtlMaxArgs));
  if (argc < 0 || argc > static_cast<int>(sim::kCtlMaxArgs) || argv[argc] != nullptr) std::abort();
  for (int i = 0; i < argc; ++i) {
    if (argv[i][0] == '\0') std::abort();  // no empty words
    if (sim::ctl_unit_path_ok(argv[i]) && (argv[i][0] != '/' || std::strstr(argv[i], "/../") != nullptr ||
                                           std::strstr(argv[i], "//") != nullptr)) {
      std::abort();
    }
    long n = sim::ctl_from_hex(argv[i], g_bytes, sizeof g_bytes);
    if (n > static_cast<long>(sizeof g_bytes)) std::abort();
    uint64_t v = 0;
    sim::ctl_parse_u64(argv[i], &v);
  }
  return 0;
}
