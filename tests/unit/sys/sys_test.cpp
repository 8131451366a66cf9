// Restart control.
#include "sys/sys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/clock.h"
#include "platform/os.h"
#include "support/temp_root.h"

namespace {

// Under the simulator a restart ends the process with the reboot exit code.
TEST(Sys, RebootNowEndsTheProcess) {
  iottest::TempRoot root;
  auto r = iottest::run_child([] { reboot_system_now(); }, 10000);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, platform::kRebootExitCode);
}

// The delayed restart returns to its caller at once and restarts from its own thread.
TEST(Sys, DelayedRebootRunsBesideTheCaller) {
  iottest::TempRoot root;
  auto r = iottest::run_child(
      [] {
        platform::set_clock_scale_for_test(50);  // the 5 s pause in 100 ms
        std::printf("started %d\n", reboot_system());
        for (;;) ::pause();
      },
      30000);
  EXPECT_EQ(r.output, "started 0\n");
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, platform::kRebootExitCode);
}

}  // namespace
