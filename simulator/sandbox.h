// The sandbox root: the directories and files the unit expects under "/" (the Parts' paths),
// laid out in a directory of the machine. Existing files are kept (a sandbox can be reused and
// its configuration edited); the library files are installed afresh each time.
#pragma once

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

// What the layout makes, for tests: directories (unit paths ending in '/', null-terminated) and
// the plain files standing for sysfs nodes with their power-on values ({null, null}-terminated).
extern const char* const kSandboxDirs[];
struct SandboxNode {
  const char* path;
  const char* value;
};
extern const SandboxNode kSandboxNodes[];

}  // namespace sim
