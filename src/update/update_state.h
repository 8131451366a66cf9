// The highest version installed per update target, so that an older signed image (still
// validly signed, but with a fault since mended) is never installed again.
//
//   /iot/conf/update.state     one line per target installed with a signed image:
//                                service=12
//                                display=3
//
// Written through a temporary file beside it, flushed and renamed (a power cut leaves the old
// file or the new one). A line that does not read as NAME=N is ignored with a log line; a
// missing file means nothing signed was installed yet.
#pragma once

#include <cstddef>
#include <cstdint>

#include "update/minisign.h"

inline constexpr const char kUpdateStatePath[] = "/iot/conf/update.state";
inline constexpr size_t kUpdateStateMax = 512;  // the file is read up to this many bytes

// Parses the text of a state file into versions (all targets; absent ones 0).
void update_state_parse(const char* text, size_t len, uint32_t versions[kUpdateTargetCount]);
// The highest version installed for t (0 when none).
uint32_t update_installed_version(UpdateTarget t);
// Records version as installed for t when it is above what the file holds. True when the file
// holds at least version afterwards.
bool update_record_version(UpdateTarget t, uint32_t version);
