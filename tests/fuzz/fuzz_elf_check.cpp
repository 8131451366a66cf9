// A downloaded or pushed library image (any bytes) through the ELF checks: never a read outside
// the image, a refusal always names its reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "update/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* why = nullptr;
  if (ota_check_elf(data, size, &why) == 0 && why == nullptr) std::abort();
  return 0;
}
