#define IOT_JSMN_IMPLEMENTATION  // the one translation unit that carries jsmn's functions
#include "dfu/manifest.h"

#include <array>
#include <cstring>

#include "log/log.h"

namespace {
constexpr dfu_pattern_entry_t kEnd{JSMN_UNDEFINED, 0, nullptr, kMeanNone};

// An image: its key, an object of `members` members that names bin_file before dat_file (the
// other order is refused), then the object's further members `more`, then the end.
template <size_t N = 0>
constexpr std::array<dfu_pattern_entry_t, 7 + N> image_pattern(const char* key, int members = 2,
                                                               std::array<dfu_pattern_entry_t, N> more = {}) {
  std::array<dfu_pattern_entry_t, 7 + N> p{{
      {JSMN_STRING, 1, key, kMeanNone},
      {JSMN_OBJECT, members, nullptr, kMeanNone},
      {JSMN_STRING, 1, "bin_file", kMeanNone},
      {JSMN_STRING, 0, nullptr, kMeanImageName},
      {JSMN_STRING, 1, "dat_file", kMeanNone},
      {JSMN_STRING, 0, nullptr, kMeanInitName},
  }};
  for (size_t i = 0; i < N; ++i) p[6 + i] = more[i];
  p[6 + N] = kEnd;
  return p;
}

constexpr auto kAppPattern = image_pattern("application");
constexpr auto kBlPattern = image_pattern("bootloader");
constexpr auto kSdPattern = image_pattern("softdevice");
constexpr auto kSdBlPattern = image_pattern<6>("softdevice_bootloader", 3,
                                               {{
                                                   {JSMN_STRING, 1, "info_read_only_metadata", kMeanNone},
                                                   {JSMN_OBJECT, 2, nullptr, kMeanNone},
                                                   {JSMN_STRING, 1, "bl_size", kMeanNone},
                                                   {JSMN_PRIMITIVE, 0, nullptr, kMeanNone},
                                                   {JSMN_STRING, 1, "sd_size", kMeanNone},
                                                   {JSMN_PRIMITIVE, 0, nullptr, kMeanNone},
                                               }});
}  // namespace

const dfu_pattern_entry_t dfu_root_pattern[] = {
    {JSMN_OBJECT, 1, nullptr, kMeanNone},
    {JSMN_STRING, 1, "manifest", kMeanNone},
    kEnd,
};

const dfu_pattern_entry_t dfu_one_image_pattern[] = {{JSMN_OBJECT, 1, nullptr, kMeanNone}, kEnd};
const dfu_pattern_entry_t dfu_two_images_pattern[] = {{JSMN_OBJECT, 2, nullptr, kMeanNone}, kEnd};

const dfu_pattern_entry_t* const dfu_app_pattern = kAppPattern.data();
const dfu_pattern_entry_t* const dfu_bl_pattern = kBlPattern.data();
const dfu_pattern_entry_t* const dfu_sd_pattern = kSdPattern.data();
const dfu_pattern_entry_t* const dfu_sd_bl_pattern = kSdBlPattern.data();

const dfu_pattern_tbl_entry_t dfu_pattern_tbl[4] = {
    {kAppPattern.data(), kDfuApplication},
    {kBlPattern.data(), kDfuBootloader},
    {kSdPattern.data(), kDfuSoftDevice},
    {kSdBlPattern.data(), kDfuSoftDeviceBootloader},
};

int map_jsmn_token_to_pattern(dfu_object_t* obj, const dfu_pattern_entry_t* pattern, const jsmntok_t* tokens,
                              int tok_count, const char* js) {
  int i = 0;
  for (; pattern[i].type != JSMN_UNDEFINED; ++i) {
    // The count is tested first, so a short token list fails without a read past its end. jsmn
    // gives a key size 1 and its string value size 0, which keeps keys and file names apart.
    bool ok = i < tok_count && tokens[i].type == pattern[i].type && tokens[i].size == pattern[i].size;
    if (ok && tokens[i].type == JSMN_STRING) {
      int len = tokens[i].end - tokens[i].start;
      const char* s = js + tokens[i].start;
      if (pattern[i].text != nullptr) {
        // Comparing lengths first keeps "softdevice" (10) from matching the start of
        // "softdevice_bootloader" (21).
        ok = static_cast<size_t>(len) == std::strlen(pattern[i].text) &&
             std::memcmp(s, pattern[i].text, static_cast<size_t>(len)) == 0;
      } else if (pattern[i].meaning != kMeanNone && obj != nullptr) {
        char* dst = pattern[i].meaning == kMeanImageName ? obj->bin_file : obj->dat_file;
        // A name of 63 bytes fits with its terminator at dst[63]; 64 is refused. A NUL inside
        // would end the stored name early, so it is refused too.
        ok = len < kDfuNameSize && std::memchr(s, '\0', static_cast<size_t>(len)) == nullptr;
        if (ok) {
          std::memcpy(dst, s, static_cast<size_t>(len));
          dst[len] = '\0';
        } else {
          logger_error("DFU image name longer than %d bytes!", kDfuNameSize - 1);
        }
      }
    }
    if (!ok) {
      // The caller tries the next pattern on the same entry, so a bin_file stored before a later
      // mismatch must not stay.
      if (obj != nullptr) {
        obj->bin_file[0] = '\0';
        obj->dat_file[0] = '\0';
      }
      return -1;
    }
  }
  return i;
}

int dfu_manifest_parse(const char* js, uint32_t len, dfu_manifest_t* m) {
  std::memset(m, 0, sizeof *m);
  jsmntok_t tokens[kDfuJsonTokens];
  jsmn_parser parser;
  jsmn_init(&parser);
  int count = jsmn_parse(&parser, js, len, tokens, kDfuJsonTokens);
  // Negative covers malformed or cut-off JSON and more than 30 tokens. A count of 0 passes here
  // and fails at the root pattern.
  if (count < 0) {
    logger_error("Cannot parse package manifest json (%d)!", count);
    return 1;
  }
  int pos = map_jsmn_token_to_pattern(nullptr, dfu_root_pattern, tokens, count, js);
  if (pos < 0) {
    logger_error("Cannot get json manifest object!");
    return 1;
  }
  int n = map_jsmn_token_to_pattern(nullptr, dfu_one_image_pattern, tokens + pos, count - pos, js);
  m->declared = 1;
  if (n < 0) {
    n = map_jsmn_token_to_pattern(nullptr, dfu_two_images_pattern, tokens + pos, count - pos, js);
    m->declared = 2;
  }
  if (n < 0) {
    logger_error("Cannot get json number of DFU images!");
    m->declared = 0;
    return 1;
  }
  pos += n;
  // With a single application image count is 9: the root walked 2 tokens and the image count 1, so
  // pos starts at 3 and the 6 tokens of the application pattern bring it to 9.
  while (pos < count) {
    if (m->found >= kDfuObjectsMax) {
      logger_error("No data storage for json DFU image object!");
      return 1;
    }
    dfu_object_t* obj = &m->objects[m->found];
    int used = -1;
    for (const dfu_pattern_tbl_entry_t& p : dfu_pattern_tbl) {
      used = map_jsmn_token_to_pattern(obj, p.pattern, tokens + pos, count - pos, js);
      if (used > 0) {
        obj->type = p.type;
        break;
      }
    }
    if (used <= 0) {
      logger_error("Cannot find json DFU image object!");
      return 1;
    }
    ++m->found;
    pos += used;
  }
  // Every token may have matched and the number of images still differ from the declared one.
  // Entries already filled stay in m, so its contents count only after a return of 0.
  if (pos != count || m->found != m->declared) {
    logger_error("Incoherent json object structure detected!");
    return 1;
  }
  return 0;
}
