// iot-image: checks a device's HEX file with exactly the loader the unit runs before it sends an
// image to that device's bootloader.
//
//   iot-image TARGET FILE.hex [--out IMAGE.bin]      TARGET: display | k20 | px40 | gd32
//
// Prints one JSON object on stdout: the target, its flash window, the file's size, the records
// read, the outcome (complete, or stopped and why in the loader's own words) and the CRC stored in
// the image (what the device's check must find). The loader's console lines go to stderr.
// --out writes the flat image (the bytes the unit sends). Exit status 0 only when the load
// completed; 1 when it stopped; 2 on a usage or output error.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "update/hex.h"

namespace {

int usage(const char* argv0) {
  std::fprintf(stderr, "usage: %s display|k20|px40|gd32 FILE.hex [--out IMAGE.bin]\n", argv0);
  return 2;
}

// The text as a JSON string body (the loader's words and file names are plain ASCII; anything
// else is escaped).
void json_string(const char* s) {
  std::putchar('"');
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p != 0; ++p) {
    if (*p == '"' || *p == '\\') {
      std::printf("\\%c", *p);
    } else if (*p < 0x20 || *p >= 0x7F) {
      std::printf("\\u%04x", *p);
    } else {
      std::putchar(*p);
    }
  }
  std::putchar('"');
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) return usage(argv[0]);
  const char* out = nullptr;
  if (argc == 5) {
    if (std::strcmp(argv[3], "--out") != 0) return usage(argv[0]);
    out = argv[4];
  }
  int kind = -1;
  for (int k = 0; k < kHexImageCount; ++k) {
    if (std::strcmp(argv[1], hex_image_params(static_cast<HexImage>(k)).name) == 0) kind = k;
  }
  if (kind < 0) return usage(argv[0]);
  const HexImage image = static_cast<HexImage>(kind);
  const HexImageParams& p = hex_image_params(image);

  // the loader prints its console lines to stdout: send them to stderr while it runs
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  if (saved < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 2;
  HexLoadReport report;
  const int complete = hex_load_file(image, argv[2], &report);
  std::fflush(stdout);
  if (dup2(saved, STDOUT_FILENO) < 0) return 2;
  close(saved);

  std::printf("{\"target\":\"%s\",\"window\":{\"first\":\"0x%08X\",\"last\":\"0x%08X\",\"unit\":\"%s\"},",
              p.name, p.window_first, p.window_last, p.words ? "word" : "byte");
  std::printf("\"file\":");
  json_string(argv[2]);
  std::printf(",\"file_size\":%d,\"records\":%d,\"outcome\":\"%s\"", report.file_size, report.records,
              complete == 1 ? "complete" : "stopped");
  if (complete != 1) {
    std::printf(",\"reason\":");
    json_string(report.reason);
  }
  std::printf(",\"image_size\":%zu,\"crc\":\"0x%08X\"}\n", hex_image_size(image), hex_image_crc(image));

  if (out != nullptr && report.file_size >= 0) {
    std::FILE* f = std::fopen(out, "wb");
    if (f == nullptr ||
        std::fwrite(hex_image_data(image), 1, hex_image_size(image), f) != hex_image_size(image)) {
      std::fprintf(stderr, "iot-image: cannot write %s\n", out);
      if (f != nullptr) std::fclose(f);
      return 2;
    }
    if (std::fclose(f) != 0) return 2;
  }
  return complete == 1 ? 0 : 1;
}
