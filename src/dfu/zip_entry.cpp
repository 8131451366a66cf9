#include "dfu/zip_entry.h"

#include <zip.h>

#include <cstdlib>
#include <mutex>

#include "log/log.h"
#include "platform/dynlib.h"

struct dfu_zip {
  zip_t* z;
};

namespace {

// libzip is loaded on the first package opened, not with the service: it pulls in OpenSSL's
// libcrypto (its encrypted archives), about 400 kB of private memory that a unit otherwise
// carries for nothing.
constexpr const char kLibZip[] = "libzip.so.4";
struct ZipLib {
  decltype(&zip_open) open;
  decltype(&zip_discard) discard;
  decltype(&zip_name_locate) name_locate;
  decltype(&zip_stat_init) stat_init;
  decltype(&zip_stat_index) stat_index;
  decltype(&zip_fopen_index) fopen_index;
  decltype(&zip_fread) fread;
  decltype(&zip_fclose) fclose;
};

const ZipLib* zip_lib() {
  static ZipLib lib;
  static bool ok = false;
  static std::once_flag once;
  std::call_once(once, [] {
    using platform::find_symbol;
    void* h = platform::load_library(kLibZip);
    ok = h != nullptr && find_symbol(h, "zip_open", &lib.open) &&
         find_symbol(h, "zip_discard", &lib.discard) && find_symbol(h, "zip_name_locate", &lib.name_locate) &&
         find_symbol(h, "zip_stat_init", &lib.stat_init) &&
         find_symbol(h, "zip_stat_index", &lib.stat_index) &&
         find_symbol(h, "zip_fopen_index", &lib.fopen_index) && find_symbol(h, "zip_fread", &lib.fread) &&
         find_symbol(h, "zip_fclose", &lib.fclose);
    if (!ok) mlog(0, "%d/%s %s not usable: %s\n", __LINE__, __func__, kLibZip, platform::library_error());
  });
  return ok ? &lib : nullptr;
}

}  // namespace

dfu_zip* zip_archive_open(const char* path) {
  const ZipLib* lib = zip_lib();
  if (lib == nullptr) return nullptr;
  int err = 0;
  zip_t* z = lib->open(path, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (z == nullptr) return nullptr;
  auto* h = static_cast<dfu_zip*>(std::malloc(sizeof(dfu_zip)));
  if (h == nullptr) {
    lib->discard(z);
    return nullptr;
  }
  h->z = z;
  return h;
}

void zip_archive_close(dfu_zip* zip) {
  if (zip == nullptr) return;
  zip_lib()->discard(zip->z);  // opened read-only: nothing to write back
  std::free(zip);
}

bool zip_entry_exists(dfu_zip* zip, const char* name) {
  return zip != nullptr && zip_lib()->name_locate(zip->z, name, 0) >= 0;
}

int zip_entry_read(dfu_zip* zip, const char* name, uint8_t** data, uint32_t* len) {
  *data = nullptr;
  *len = 0;
  if (zip == nullptr) return 1;
  const ZipLib* lib = zip_lib();  // loaded: the archive is open
  zip_int64_t idx = lib->name_locate(zip->z, name, 0);
  if (idx < 0) return 1;
  zip_stat_t st;
  lib->stat_init(&st);
  if (lib->stat_index(zip->z, static_cast<zip_uint64_t>(idx), 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0)
    return 2;
  if (st.size > kZipEntryMax) return 1;
  zip_file_t* f = lib->fopen_index(zip->z, static_cast<zip_uint64_t>(idx), 0);
  if (f == nullptr) return 2;
  auto size = static_cast<uint32_t>(st.size);
  auto* buf = static_cast<uint8_t*>(std::malloc(size + 1));
  if (buf == nullptr) {
    lib->fclose(f);
    return 2;
  }
  uint32_t got = 0;
  while (got < size) {
    zip_int64_t r = lib->fread(f, buf + got, size - got);
    if (r <= 0) break;
    got += static_cast<uint32_t>(r);
  }
  // a damaged entry shows as a short read or as a CRC error at close
  // (libzip checks the CRC when the end is read: that read must give 0, not data or an error)
  uint8_t extra = 0;
  zip_int64_t tail = got == size ? lib->fread(f, &extra, 1) : -1;
  int close_err = lib->fclose(f);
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
