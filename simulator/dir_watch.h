// Directory watches for the device models: one inotify instance for the whole of iot-sim. A
// fleet runs hundreds of iot-sims under one user, and inotify instances are counted per user
// (fs.inotify.max_user_instances), so each model opening its own would stop a fleet early.
// Callbacks run on the event loop.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

inline constexpr size_t kMaxDirWatches = 16;

// name: the entry of the directory the event is about ("" for the directory itself); mask: the
// inotify event bits.
using DirWatchFn = void (*)(const char* name, uint32_t mask, void* ctx);

// Watches the machine directory dir for the inotify events in mask. 0, or -1 (errno kept) when
// the instance cannot be made, the directory cannot be watched or the table is full.
int dir_watch_add(const char* dir, uint32_t mask, DirWatchFn fn, void* ctx);
// Why the last dir_watch_add failed, naming the call, the error and the limit it met (for
// example "inotify_init1: Too many open files (fs.inotify.max_user_instances, or the open-file
// limit)"); "" before any failure.
const char* dir_watch_error();
// Ends every watch and the instance (iot-sim is ending).
void dir_watch_close();

}  // namespace sim
