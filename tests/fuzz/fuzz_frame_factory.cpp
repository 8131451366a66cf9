// Frame assembly of the factory port's reader, fed in odd-sized chunks.
#include "frame_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_frame_assembly(kFactoryAssembly, data, size);
}
