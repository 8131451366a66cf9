// The sandbox root: the directories and files the unit expects under "/" (its fixed paths),
// laid out in a directory of the machine. Existing files are kept (a sandbox can be reused and
// its configuration edited); the library files are installed afresh each time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

struct SandboxOptions {
  const char* root = nullptr;       // absolute path; created when missing
  const char* library = nullptr;    // built libIotSvr.so to install, or null
  bool both_library_names = false;  // also as libIotSvrEx.so
  const char* broker_host = "127.0.0.1";
  uint16_t broker_port = 1883;
};

// 0, or -1 with a message on stderr.
int sandbox_layout(const SandboxOptions& opt);

// A "Key=value" line for the sample iot.ini of the next layout (a model's prepare step names the
// socket it serves; --ini). A key the sample has gets this value in the sample's place; a key
// given twice keeps the later value. Like the rest of the file it is only written when iot.ini is
// absent. 0, or -1 when the line has a line break, is longer than kSandboxIniLineMax - 1, or
// kSandboxIniLines keys are taken.
inline constexpr size_t kSandboxIniLines = 16;
inline constexpr size_t kSandboxIniLineMax = 128;
int sandbox_ini_add(const char* line);

// What the layout makes, for tests: directories (unit paths ending in '/', null-terminated) and
// the plain files standing for sysfs nodes with their power-on values ({null, null}-terminated).
extern const char* const kSandboxDirs[];
struct SandboxNode {
  const char* path;
  const char* value;
};
extern const SandboxNode kSandboxNodes[];

}  // namespace sim
