// Intel HEX images of the bike's devices: each file becomes a flat flash image in a process-wide
// buffer (filled with 0xFF, data records written at their flash addresses, a 32-bit CRC in its
// last four bytes where the device's bootloader finds it when it checks its flash).
//
//   image    file                      window (flash)           unit  CRC                stop on a
//   display  /iot/conf/TQ35_CAN.hex    0x08004000..0x0803FFFF   byte  CRCCCITT8bit       record outside:
//   skipped k20      /iot/conf/K20.hex         0x3E8000..0x3F5FFD       word  CRCCCITT           record
//   outside: stops, says so px40     /iot/conf/PX40.hex        0x08005000..0x0803BFFF   byte  CRCCCITT2
//   record outside: stops silently gd32     /iot/conf/GD32.hex        0x08004000..0x0801FFFF   byte
//   CRCCCITT8bit       stops silently on any error
//
// Every CRC starts at 0xFFFFFFFF with final XOR 0 and is stored little-endian in the image's last
// four bytes (for the K20 image: the low half in word 57342, the high half in word 57343).
//
// The loaders and buffers are used by one update at a time (the cloud receive thread); they hold
// no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "update/crc.h"

enum HexImage : int { kHexDisplay = 0, kHexK20 = 1, kHexPx40 = 2, kHexGd32 = 3, kHexImageCount = 4 };

// What a loader does with a data record outside its window.
enum HexOutside : int { kOutsideSkip, kOutsideStopLoud, kOutsideStopSilent };

struct HexImageParams {
  const char* name;       // "display", "k20", "px40", "gd32"
  const char* file;       // unit path of the image's HEX file
  uint32_t window_first;  // first flash address (bytes; words for the K20 image) accepted
  uint32_t window_last;   // last one accepted
  uint32_t image_base;    // flash address of image byte (word) 0
  bool words;             // addresses count 16-bit words (K20)
  size_t image_bytes;     // bytes of the image area (the CRC is in its last four)
  size_t buffer_bytes;    // bytes of the whole process-wide buffer
  size_t file_max;        // a longer HEX file is cut at this size
  HexOutside outside;     // record outside the window
  bool silent;            // prints none of the stop messages (GD32)
  bool pause_after_read;  // sleeps one second after reading the file
};

// Longest HEX line (with its line end) a loader takes.
inline constexpr int kHexLineMax = 200;
// Largest file buffer of the four (the display's).
inline constexpr size_t kHexFileMax = 716800;

const HexImageParams& hex_image_params(HexImage kind);

// Process-wide image buffers, with the names the update code gives them. The K20 image is 16-bit
// words in host (little-endian) order; the PX40 buffer is declared as words only so that its CRC
// can be fed as words, it is filled as bytes.
extern uint8_t WPRS18_firmware_bin_image[245760];
extern uint16_t controller_firmware_bin_image[114688];
extern uint16_t PX40_firmware_bin_image[225280];
extern uint8_t Nodo_GD32_firmware_bin_image[114688];

// The image of kind as bytes (the K20 words little-endian), hex_image_size(kind) long.
const uint8_t* hex_image_data(HexImage kind);
uint8_t* hex_image_data_mut(HexImage kind);
size_t hex_image_size(HexImage kind);
// The CRC stored in the image (its last four bytes, little-endian).
uint32_t hex_image_crc(HexImage kind);

// How a load ended.
enum HexEnd : int {
  kHexEndStopped = 0,  // stopped before any end (a file that could not be opened, a bad record,
                       // a record outside the window, a bad line end, a line too long)
  kHexEndRecord,       // its end record
  kHexEndUnreadable,   // a line that is not a record (a blank line, text, a bad field)
  kHexEndOfFile,       // the end of the file without an end record
};

// Outcome of one load.
struct HexLoadReport {
  int complete = 0;               // 1 when the image is whole: ended by its end record with at least one data
                                  // record inside the window; only then is the CRC stored
  int file_size = -1;             // bytes read from the file (-1: not opened)
  int open_errno = 0;             // why the file could not be opened (ENOENT: missing)
  int records = 0;                // lines that parsed as records
  int in_window = 0;              // data records placed inside the window
  int ended_by = kHexEndStopped;  // HexEnd
  int line = 0;                   // the line (from 1) the load ended or stopped on; 0: none read
  int crc_stored = 0;             // 1 when the CRC was stored (== complete)
  uint32_t crc = 0;               // the CRC stored (when complete)
  char reason[64] = {};           // why the image is not whole, in the loader's words (empty when complete)
};

// Loads the image of kind from its unit file (mapped through the platform root). 1 when the image
// is whole (see HexLoadReport::complete; CRC stored); 0 otherwise: the file could not be opened,
// the load stopped, or it ended some other way than by its end record with data in the window.
int hex_load_image(HexImage kind, HexLoadReport* report = nullptr);
// The same from a machine path (tools).
int hex_load_file(HexImage kind, const char* machine_path, HexLoadReport* report = nullptr);
// The same without the loaders' one-second pause after reading (a downloaded file checked before
// it replaces the image's file; tools).
int hex_check_file(HexImage kind, const char* machine_path, HexLoadReport* report = nullptr);
// The longest HEX file a download of kind may bring: what its window holds as HEX text (16 data
// bytes per record, CR LF ends, an extended address record per 64 Ki addresses, the end record),
// never more than the loader reads.
size_t hex_file_bound(HexImage kind);
// The line loop over a file already in memory (no file, no pause); the image is refilled first.
int hex_load_buffer(HexImage kind, const uint8_t* data, size_t size, HexLoadReport* report = nullptr);

// The four loaders as the update procedures call them; their outcome is printed only.
void OnOpenDisplayFirmwareButtonClick();
void OnOpenControllerFirmwareButtonClick();
void OnOpenPX40FirmwareButtonClick();
void OnOpenGd32FirmwareButtonClick();

// One HEX record of line_len characters (line end included). Data into data (capacity *count
// bytes; on success *count is LL). The type is written once it has been read; address and count
// only on success. 1 when the record is valid (fields hexadecimal, checksum right), else 0.
int hex8bit_parse(const char* line, int line_len, uint8_t* type, uint16_t* address, uint8_t* data,
                  uint16_t* count);
// The same with the data paired into 16-bit words (first byte high), capacity in words.
int hex_parse(const char* line, int line_len, uint8_t* type, uint16_t* address, uint16_t* data,
              uint16_t* count);
// digits (0..8) hexadecimal characters into *value; 1 when all are hexadecimal.
int AsciiHexToNum(const char* text, int digits, uint32_t* value);
