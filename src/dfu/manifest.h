// The update package's manifest ("manifest.json"): which images the package holds and which ZIP
// entries carry each image and its init packet. The text is tokenised with jsmn into at most
// kDfuJsonTokens tokens and walked against fixed shape patterns, so only manifests of exactly
// the expected shape are taken:
//
//   {"manifest": {"application": {"bin_file": "app.bin", "dat_file": "app.dat"}}}
//
// with one or two image members ("application", "bootloader", "softdevice",
// "softdevice_bootloader"; the last has a third member "info_read_only_metadata" with "bl_size"
// and "sd_size", read but not used). Keys in this order, no other members.
#pragma once

// jsmn defines its functions in every file that includes it without JSMN_HEADER: only
// manifest.cpp carries them.
#ifndef IOT_JSMN_IMPLEMENTATION
#define JSMN_HEADER
#endif
#include <jsmn.h>

#include <cstdint>

inline constexpr int kDfuJsonTokens = 30;
inline constexpr int kDfuObjectsMax = 3;
// Storage of an entry name in the found-image table (with its terminator). A longer name in a
// manifest is refused, never cut (a cut name could name another entry of the package).
inline constexpr int kDfuNameSize = 64;

// Image kinds, as stored in the found-image table.
enum DfuImageType : int {
  kDfuApplication = 1,
  kDfuBootloader = 2,
  kDfuSoftDevice = 3,
  kDfuSoftDeviceBootloader = 4,
};

// One found image: kind and the ZIP entry names of the image and its init packet.
struct dfu_object_t {
  int type;
  char bin_file[kDfuNameSize];
  char dat_file[kDfuNameSize];
};

// What a pattern entry's string means.
enum DfuTokenMeaning : uint8_t { kMeanNone = 0, kMeanImageName = 1, kMeanInitName = 2 };

// One step of a shape pattern: token kind and child count, the text a string must have (or
// null), and what the string is. A pattern ends with an entry of kind JSMN_UNDEFINED (0).
struct dfu_pattern_entry_t {
  jsmntype_t type;
  int size;
  const char* text;
  DfuTokenMeaning meaning;
};

struct dfu_pattern_tbl_entry_t {
  const dfu_pattern_entry_t* pattern;
  int type;
};

extern const dfu_pattern_entry_t dfu_root_pattern[];
extern const dfu_pattern_entry_t dfu_one_image_pattern[];
extern const dfu_pattern_entry_t dfu_two_images_pattern[];
// The images: application, bootloader, softdevice, softdevice_bootloader (with its metadata).
extern const dfu_pattern_entry_t* const dfu_app_pattern;
extern const dfu_pattern_entry_t* const dfu_bl_pattern;
extern const dfu_pattern_entry_t* const dfu_sd_pattern;
extern const dfu_pattern_entry_t* const dfu_sd_bl_pattern;
// The four image patterns in the order they are tried, with their kinds 1 to 4.
extern const dfu_pattern_tbl_entry_t dfu_pattern_tbl[4];

// Walks pattern and tokens side by side from tokens[0] (tok_count tokens left). Each token must
// have the entry's kind and child count; a string with an expected text must equal it; a file
// name is stored in obj (when obj is not null). The number of tokens walked when the pattern's
// end is reached; -1 on any difference, on running out of tokens, or on a name that does not fit
// (names already stored in obj are cleared then).
int map_jsmn_token_to_pattern(dfu_object_t* obj, const dfu_pattern_entry_t* pattern, const jsmntok_t* tokens,
                              int tok_count, const char* js);

// The result of reading a manifest.
struct dfu_manifest_t {
  int declared;  // images the manifest declares (1 or 2)
  int found;     // entries filled in objects
  dfu_object_t objects[kDfuObjectsMax];
};

// Tokenises and matches a manifest text of len bytes. 0 when it has exactly the expected shape
// (m filled); 1 otherwise, after one error line saying why.
int dfu_manifest_parse(const char* js, uint32_t len, dfu_manifest_t* m);
