// Log retention: the daily clean-up of /iot/log and the free-space guard.
#pragma once

#include <cstdint>

// Free-space threshold of the guard, bytes.
inline constexpr uint64_t kMinFreeBytes = 5242880;
// Before this wall-clock second the clock is taken as not yet set.
inline constexpr int64_t kClockSaneSeconds = 1616223269;
// The guard checks on every kGuardPeriod-th call (about once a minute).
inline constexpr int kGuardPeriod = 61;

// Keeps the day directories of today and the three days before; removes every other directory
// directly under /iot/log. Does nothing while the clock is not set.
void clean_dir_log();
// Called once a second; every 61st call checks the free space of "/" and, below 5 MiB, removes
// the oldest day directory.
void check_disk_statfs();
void check_root_disk();
// Free bytes of "/" (0 on failure).
uint64_t get_free_size();
// Removes the day directory with the smallest number (names without digits first).
void force_clean_log();
// Empties dir/name (not recursively) and removes it. 0 when it is gone.
int remove_files(const char* dir, const char* name);

// Test hook: resets the guard's call counter.
void storage_reset_for_test();
