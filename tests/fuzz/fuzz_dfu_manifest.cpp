// The update package's manifest: any text through the tokeniser and the shape patterns. A
// manifest taken must name as many images as it declares, each of a known kind, with names that
// fit their storage.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dfu/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> text(data, data + size);  // exactly size bytes: a read past them is caught
  dfu_manifest_t m;
  if (dfu_manifest_parse(text.data(), static_cast<uint32_t>(size), &m) != 0) return 0;
  if (m.declared < 1 || m.declared > 2 || m.found != m.declared) std::abort();
  for (int i = 0; i < m.found; ++i) {
    const dfu_object_t& o = m.objects[i];
    if (o.type < kDfuApplication || o.type > kDfuSoftDeviceBootloader) std::abort();
    if (std::memchr(o.bin_file, '\0', kDfuNameSize) == nullptr) std::abort();
    if (std::memchr(o.dat_file, '\0', kDfuNameSize) == nullptr) std::abort();
  }
  return 0;
}
