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
// once; the launcher then tries the other library file and the default before it gives up, so a
// file cut short never stops a unit that holds a library that loads. The service confirms (removes the trial
// file) once its start-up has finished and it has run for a minute from the selected file. A trial whose
// `previous` equals the selection marks nothing (a self-update interrupted between its two writes) and is
// removed.
#pragma once

#include <cstddef>
#include <cstdint>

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
// Puts a finished file in place: flushes tmp, renames it over path (same directory) and flushes
// the directory. On failure tmp is removed and path stays as it was. Machine paths.
bool replace_file_atomic(const char* tmp, const char* path);

// A library the loader can map whole: an ELF shared object of this build's class and byte order
// whose program headers, segments and section headers all lie inside its len bytes. A file cut
// short fails here rather than in the loader, which maps segments past the end of a short file
// and dies of SIGBUS when it touches them. 1 whole; 0 with *why naming the fault.
int lib_image_whole(const uint8_t* img, size_t len, const char** why);
// The same for a file (machine path), mapped read-only.
int lib_file_whole(const char* file, const char** why);
