// The supervisor's restart pause after crashes in a row.
#include "simulator/supervisor.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

TEST(CrashPause, DoublesPerCrashInARowUpToTheLimit) {
  struct Case {
    milliseconds base;
    int crashes;
    milliseconds pause;
  };
  // The fifth crash gives 1000 * 2^4 = 16000 ms, and the sixth would give 32000 but meets the
  // limit. A million crashes must not overflow the doubling, and a base above the limit is cut at
  // the first crash.
  const Case cases[] = {
      {milliseconds(1000), 1, milliseconds(1000)},        {milliseconds(1000), 2, milliseconds(2000)},
      {milliseconds(1000), 5, milliseconds(16000)},       {milliseconds(1000), 6, sim::kMaxCrashPause},
      {milliseconds(1000), 1000000, sim::kMaxCrashPause}, {milliseconds(10), 3, milliseconds(40)},
      {milliseconds(60000), 1, sim::kMaxCrashPause},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sim::crash_pause_for(c.base, c.crashes), c.pause) << c.base.count() << " ms, " << c.crashes;
  }
}

}  // namespace
