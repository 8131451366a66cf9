#include "dfu/zip_entry.h"

#include <zip.h>

#include <cstdlib>

struct dfu_zip {
  zip_t* z;
};

dfu_zip* zip_archive_open(const char* path) {
  int err = 0;
  zip_t* z = zip_open(path, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (z == nullptr) return nullptr;
  auto* h = static_cast<dfu_zip*>(std::malloc(sizeof(dfu_zip)));
  if (h == nullptr) {
    zip_discard(z);
    return nullptr;
  }
  h->z = z;
  return h;
}

void zip_archive_close(dfu_zip* zip) {
  if (zip == nullptr) return;
  zip_discard(zip->z);  // opened read-only: nothing to write back
  std::free(zip);
}

bool zip_entry_exists(dfu_zip* zip, const char* name) {
  return zip != nullptr && zip_name_locate(zip->z, name, 0) >= 0;
}

int zip_entry_read(dfu_zip* zip, const char* name, uint8_t** data, uint32_t* len) {
  *data = nullptr;
  *len = 0;
  if (zip == nullptr) return 1;
  zip_int64_t idx = zip_name_locate(zip->z, name, 0);
  if (idx < 0) return 1;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip->z, static_cast<zip_uint64_t>(idx), 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0)
    return 2;
  if (st.size > kZipEntryMax) return 1;
  zip_file_t* f = zip_fopen_index(zip->z, static_cast<zip_uint64_t>(idx), 0);
  if (f == nullptr) return 2;
  auto size = static_cast<uint32_t>(st.size);
  auto* buf = static_cast<uint8_t*>(std::malloc(size + 1));
  if (buf == nullptr) {
    zip_fclose(f);
    return 2;
  }
  uint32_t got = 0;
  while (got < size) {
    zip_int64_t r = zip_fread(f, buf + got, size - got);
    if (r <= 0) break;
    got += static_cast<uint32_t>(r);
  }
  // a damaged entry shows as a short read or as a CRC error at close
  // (libzip checks the CRC when the end is read: that read must give 0, not data or an error)
  uint8_t extra = 0;
  zip_int64_t tail = got == size ? zip_fread(f, &extra, 1) : -1;
  int close_err = zip_fclose(f);
  if (tail != 0 || close_err != 0) {
    std::free(buf);
    return 2;
  }
  buf[size] = 0;
  *data = buf;
  *len = size;
  return 0;
}

void zip_entry_free(uint8_t* data) { std::free(data); }
