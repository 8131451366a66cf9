// The library on trial after a self-update, shared by the service (which marks and confirms) and
// the launcher (which counts starts and goes back). No dependency beyond libc: the launcher
// compiles this file too.
//
//   /iot/conf/libiot.ini     the selector: the library the launcher loads at the next start
//   /iot/conf/libiot.trial   present while the selected library is on trial:
//                              previous=/iot/lib/libIotSvr.so     the library to go back to
//                              starts=2                           starts of the new one so far
//
// States: no trial file (the selection is confirmed); trial with starts 0..2 (the launcher loads
// the selection and counts the start); trial with starts 3 (the next start goes back to
// `previous` and removes the trial); a selection that fails to load while on trial is given up at
// once. The service confirms (removes the trial file) once its start-up has finished and it has
// run for a minute from the selected file. A trial whose `previous` equals the selection marks
// nothing (a self-update interrupted between its two writes) and is removed.
#pragma once

#include <cstddef>

inline constexpr const char kLibTrialPath[] = "/iot/conf/libiot.trial";
// Starts of a library on trial that may end without confirmation before the launcher goes back.
inline constexpr int kTrialStarts = 3;
inline constexpr size_t kTrialPathMax = 64;

struct LibTrial {
  char previous[kTrialPathMax] = {};
  int starts = 0;
};

// Machine paths. Read: true with the record when the file exists and parses.
bool lib_trial_read(const char* file, LibTrial* out);
// Atomic (temporary file in the same directory, flushed, renamed). True on success.
bool lib_trial_write(const char* file, const LibTrial& t);
// True when the file is gone afterwards.
bool lib_trial_clear(const char* file);
// Writes len bytes to path through a temporary file in the same directory, flushed and renamed.
bool trial_write_atomic(const char* path, const char* data, size_t len);
