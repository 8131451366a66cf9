// A library file as the launcher finds it (any bytes, also cut short anywhere) through the check
// that comes before the loader: never a read outside the image, a refusal always names its
// reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "update/trial.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* why = nullptr;
  if (lib_image_whole(data, size, &why) == 0 && why == nullptr) std::abort();
  return 0;
}
