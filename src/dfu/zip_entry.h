// The small ZIP reader under the BLE chip's update package: open an archive, read one entry by
// its name into memory, close. libzip does the work; nothing else of it is visible outside.
#pragma once

#include <cstdint>

struct dfu_zip;  // an open archive (libzip's handle)

// Largest entry read into memory: the BLE chip's flash is far smaller, so a bigger entry is a
// broken or hostile package.
inline constexpr uint32_t kZipEntryMax = 1024 * 1024;

// Opens the archive at a machine path for reading: the archive, or null.
dfu_zip* zip_archive_open(const char* path);
void zip_archive_close(dfu_zip* zip);

// Whether an entry of that exact name exists.
bool zip_entry_exists(dfu_zip* zip, const char* name);

// Reads the whole entry into a new buffer (freed with zip_entry_free) with one 0 byte after its
// data (a manifest can be handled as text). 0 success; 1 no such entry (or larger than
// kZipEntryMax); 2 it cannot be read (damaged data, bad CRC, short read).
int zip_entry_read(dfu_zip* zip, const char* name, uint8_t** data, uint32_t* len);
void zip_entry_free(uint8_t* data);
