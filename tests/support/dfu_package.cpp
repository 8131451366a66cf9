/*
 * Builds update packages for tests as zip files. write_dfu_package() puts the manifest first, then
 * an image and an init packet per DfuImage, and leaves the writing to write_zip(). Manifest and
 * entries both take their file names from name_or(), so they agree.
 */
#include "support/dfu_package.h"

#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace iottest {

// The same n and seed give the same bytes, so a test can rebuild an image to compare. Bits 16 to
// 23 are taken because the low bits of such a generator repeat after a short period.
Bytes dfu_test_image(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// Plain text without a terminator: kind "application" and size 1000 give "iot-sim dfu init
// type=application size=1000".
Bytes dfu_init_packet(const std::string& kind, size_t size) {
  std::string s = "iot-sim dfu init type=" + kind + " size=" + std::to_string(size);
  return Bytes(s.begin(), s.end());
}

static std::string name_or(const std::string& name, const std::string& kind, const char* ext) {
  return name.empty() ? kind + ext : name;
}

std::string dfu_manifest(const std::vector<DfuImage>& images) {
  std::string s = "{\n  \"manifest\": {\n";
  for (size_t i = 0; i < images.size(); ++i) {
    const DfuImage& im = images[i];
    s += "    \"" + im.kind + "\": {\n";
    s += "      \"bin_file\": \"" + name_or(im.bin_name, im.kind, ".bin") + "\",\n";
    s += "      \"dat_file\": \"" + name_or(im.dat_name, im.kind, ".dat") + "\"";
    if (im.kind == "softdevice_bootloader") {
      s += ",\n      \"info_read_only_metadata\": {\n        \"bl_size\": 24576,\n        \"sd_size\": "
           "151016\n      }";
    }
    s += "\n    }";
    // JSON allows no comma after the last member, so of two images only the first gets one.
    s += i + 1 < images.size() ? ",\n" : "\n";
  }
  s += "  }\n}\n";
  return s;
}

uint32_t crc32_of(const Bytes& b) {
  return static_cast<uint32_t>(::crc32(0L, b.data(), static_cast<uInt>(b.size())));
}

bool write_zip(const std::string& path, const std::vector<std::pair<std::string, Bytes>>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) return false;
  for (const auto& [name, data] : entries) {
    // libzip keeps the buffer until zip_close: give it a copy it frees itself
    void* copy = std::malloc(data.empty() ? 1 : data.size());
    if (copy == nullptr) {
      zip_discard(z);
      return false;
    }
    if (!data.empty()) std::memcpy(copy, data.data(), data.size());
    zip_source_t* src = zip_source_buffer(z, copy, data.size(), 1);
    if (src == nullptr || zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
      // The archive owns the source only once zip_file_add() succeeds; until then it must be freed
      // here.
      if (src != nullptr) zip_source_free(src);
      zip_discard(z);
      return false;
    }
  }
  // libzip writes the file here, so a full disk or bad path may show up only now.
  return zip_close(z) == 0;
}

bool write_dfu_package(const std::string& path, const std::vector<DfuImage>& images) {
  std::string m = dfu_manifest(images);
  std::vector<std::pair<std::string, Bytes>> entries;
  entries.emplace_back("manifest.json", Bytes(m.begin(), m.end()));
  for (const DfuImage& im : images) {
    entries.emplace_back(name_or(im.bin_name, im.kind, ".bin"), im.bin);
    entries.emplace_back(name_or(im.dat_name, im.kind, ".dat"), dfu_init_packet(im.kind, im.bin.size()));
  }
  return write_zip(path, entries);
}

}  // namespace iottest
