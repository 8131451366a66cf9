// Test fixture: sets the unit's wall clock for a scope and gives the machine's time back after.
#pragma once

#include <ctime>

#include "platform/os.h"

namespace iottest {

class WallAt {
 public:
  explicit WallAt(time_t seconds, long nsec = 0) { set(seconds, nsec); }
  ~WallAt() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    platform::set_wall(now);
  }
  WallAt(const WallAt&) = delete;
  WallAt& operator=(const WallAt&) = delete;

  // Moves the clock again (set it right before the call that reads it).
  static void set(time_t seconds, long nsec = 0) { platform::set_wall(timespec{seconds, nsec}); }
};

}  // namespace iottest
