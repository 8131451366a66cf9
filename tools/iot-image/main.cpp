// iot-image: checks a device's HEX file with exactly the loader the unit runs before it sends an
// image to that device's bootloader, and says whether the unit would take it.
//
//   iot-image [--out IMAGE.bin] TARGET FILE.hex      TARGET: display | k20 | px40 | gd32
//
// Prints one JSON object on stdout: the target, its flash window, the file's size, the records
// read and how many data records landed inside the window, how the load ended ("ended_by": "end
// record", "unreadable line N", "end of file", or null when it stopped on an error), the outcome
// ("complete": the unit would send it; "incomplete": it ended without being a whole image;
// "stopped": the loader gave up, "reason" in its own words) and the CRC stored in the image (what
// the device's check must find; null when none was stored). The loader's console lines go to
// stderr. --out writes the flat image (the bytes the unit sends), only for a complete load.
//
// Exit status: 0 complete; 1 not an image the unit would send; 2 usage error, a file that cannot
// be read, or an output that cannot be written.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "update/intel_hex.h"

namespace {

constexpr int kExitComplete = 0;
constexpr int kExitNotWhole = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: iot-image [--out IMAGE.bin] TARGET FILE.hex\n"
    "Loads FILE.hex with the unit's own loader for TARGET and prints the outcome as JSON.\n"
    "\n"
    "  TARGET              display, k20, px40 or gd32\n"
    "  -o, --out FILE      write the flat image the unit would send (only when complete)\n"
    "  -h, --help          this help\n"
    "  -V, --version       the version\n"
    "\n"
    "Exit status: 0 complete (ended by its end record with data inside the window), 1 not an\n"
    "image the unit would send, 2 usage error, unreadable FILE.hex or unwritable --out.\n";

int usage_error(const std::string& what) {
  std::fprintf(stderr, "iot-image: %s\nTry 'iot-image --help' for more information.\n", what.c_str());
  return kExitUsage;
}

const char* ended_by(const HexLoadReport& r, std::string* text) {
  switch (r.ended_by) {
    case kHexEndRecord:
      return "end record";
    case kHexEndOfFile:
      return "end of file";
    case kHexEndUnreadable:
      *text = "unreadable line " + std::to_string(r.line);
      return text->c_str();
    default:
      return nullptr;
  }
}

bool write_image(const char* out, HexImage image) {
  std::FILE* f = std::fopen(out, "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(hex_image_data(image), 1, hex_image_size(image), f) == hex_image_size(image);
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  const option longopts[] = {{"out", required_argument, nullptr, 'o'},
                             {"help", no_argument, nullptr, 'h'},
                             {"version", no_argument, nullptr, 'V'},
                             {nullptr, 0, nullptr, 0}};
  const char* out = nullptr;
  opterr = 0;  // the messages below name the option themselves
  for (int c; (c = getopt_long(argc, argv, ":o:hV", longopts, nullptr)) != -1;) {
    switch (c) {
      case 'o':
        out = optarg;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      case 'V':
        std::printf("iot-image %s\n", IOT_PROJECT_VERSION);
        return 0;
      case ':':
        return usage_error(std::string("option '") + argv[optind - 1] + "' needs a value");
      default:
        return usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
    }
  }
  if (argc - optind != 2)
    return usage_error(argc - optind < 2 ? "TARGET and FILE.hex needed" : "too many arguments");
  const char* target = argv[optind];
  const char* file = argv[optind + 1];
  int kind = -1;
  for (int k = 0; k < kHexImageCount; ++k) {
    if (std::strcmp(target, hex_image_params(static_cast<HexImage>(k)).name) == 0) kind = k;
  }
  if (kind < 0)
    return usage_error(std::string("unknown target '") + target + "' (display, k20, px40 or gd32)");
  if (out != nullptr && out[0] == '\0') return usage_error("--out needs a file name");
  const HexImage image = static_cast<HexImage>(kind);
  const HexImageParams& p = hex_image_params(image);

  // the loader only says "fp == NULL": say what is wrong with the file, as every tool does
  if (std::FILE* f = std::fopen(file, "rb"); f == nullptr) {
    std::fprintf(stderr, "iot-image: %s: %s\n", file, std::strerror(errno));
    return kExitUsage;
  } else {
    std::fclose(f);
  }

  // the loader prints its console lines to stdout: send them to stderr while it runs
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  if (saved < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return kExitUsage;
  HexLoadReport report;
  const int complete = hex_check_file(image, file, &report);
  std::fflush(stdout);
  if (dup2(saved, STDOUT_FILENO) < 0) return kExitUsage;
  close(saved);
  if (report.file_size < 0) {
    std::fprintf(stderr, "iot-image: %s: %s\n", file, report.reason);
    return kExitUsage;
  }

  char hexbuf[16];
  auto hex32 = [&](uint32_t v) {
    std::snprintf(hexbuf, sizeof hexbuf, "0x%08X", v);
    return std::string(hexbuf);
  };
  std::string ended_text;
  const char* ended = ended_by(report, &ended_text);
  nlohmann::ordered_json j;
  j["target"] = p.name;
  j["window"] = {
      {"first", hex32(p.window_first)}, {"last", hex32(p.window_last)}, {"unit", p.words ? "word" : "byte"}};
  j["file"] = file;  // a name that is not UTF-8 is written with replacement characters (dump)
  j["file_size"] = report.file_size;
  j["records"] = report.records;
  j["data_records_in_window"] = report.in_window;
  j["ended_by"] = ended != nullptr ? nlohmann::ordered_json(ended) : nlohmann::ordered_json(nullptr);
  j["outcome"] = complete == 1 ? "complete" : ended != nullptr ? "incomplete" : "stopped";
  if (complete != 1) j["reason"] = report.reason;
  j["image_size"] = hex_image_size(image);
  j["crc"] =
      report.crc_stored == 1 ? nlohmann::ordered_json(hex32(report.crc)) : nlohmann::ordered_json(nullptr);
  std::puts(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());

  if (complete != 1) return kExitNotWhole;  // nothing the unit would send: no --out file
  if (out != nullptr && !write_image(out, image)) {
    std::fprintf(stderr, "iot-image: cannot write %s: %s\n", out, std::strerror(errno));
    return kExitUsage;
  }
  return kExitComplete;
}
