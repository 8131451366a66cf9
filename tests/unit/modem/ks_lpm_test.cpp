// Wake events through the named pipe and wake timers on the boot-time clock.
#include "modem/lpm/ks_lpm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/wake_timer.h"
#include "support/temp_root.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int> g_last_event{0};
std::atomic<int> g_events{0};
void on_event(int id) {
  g_last_event.store(id);
  g_events.fetch_add(1);
}

using iottest::eventually;

int bytes_in(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

TEST(WakeEvents, ParseTakesTheDecimalValue) {
  struct Case {
    const char* text;
    int len;
    int value;
  };
  for (const Case& c :
       {Case{"6", 1, 6}, Case{"6\n", 2, 6}, Case{" 4", 2, 4}, Case{"9", 1, 9}, Case{"1234", 4, 1234},
        Case{"12345", 5, 1234}, Case{"-3", 2, -3}, Case{"x6", 2, 0}, Case{"", 0, 0}, Case{"66", 2, 66}}) {
    EXPECT_EQ(ks_lpm_parse_event(c.text, c.len), c.value) << c.text;
  }
  EXPECT_EQ(ks_lpm_parse_event(nullptr, 3), 0);
}

// Each id as the monitor hands it on: the handler for 1 to 6 only, and the event's line.
TEST(WakeEvents, DispatchLinesAndHandler) {
  struct Case {
    int id;
    const char* line;
  };
  static constexpr Case kCases[] = {{1, "read id is 1, event KS_MDM_WAKEUP_NEW_SMS.\n"},
                                    {2, "read id is 2, event KS_MDM_VOICE_NEW_CALL.\n"},
                                    {4, "read id is 4, event KS_MDM_MCU_GPIO_SUSPEND.\n"},
                                    {5, "read id is 5, event KS_MDM_MCU_GPIO_RESUME.\n"},
                                    {6, "read id is 6, event KS_MDM_RTC_ALARM.\n"},
                                    {0, "read id is default.\n"},
                                    {7, "read id is default.\n"},
                                    {9, "read id is default.\n"}};
  iottest::TempRoot root;
  root.mkdir("/tmp");
  // The monitor starts once per process: each test that starts it runs in a child of its own.
  const iottest::ChildResult r = iottest::run_child(
      [] {
        if (KS_Lpm_Init(on_event) != 0) _exit(10);
        int code = 0;
        for (const Case& c : kCases) {
          const int before = g_events.load();
          const bool handled = c.id >= 1 && c.id <= 6;
          if (ks_lpm_dispatch_event(c.id) != (handled ? 1 : 0)) code = 20 + c.id;
          if (g_events.load() - before != (handled ? 1 : 0) || (handled && g_last_event.load() != c.id))
            code = 40 + c.id;
        }
        _exit(code);
      },
      10000);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  for (const Case& c : kCases) EXPECT_NE(r.output.find(c.line), std::string::npos) << c.id;
}

// The monitor, end to end: the pipe made private, 9 ignored, 6 handed over.
TEST(WakeEvents, MonitorReadsThePipe) {
  iottest::TempRoot root;
  root.mkdir("/tmp");
  const iottest::ChildResult r = iottest::run_child(
      [&] {
        g_events.store(0);
        if (KS_Lpm_Init(on_event) != 0) _exit(10);
        struct stat st {};
        if (::stat(root.path(kWakeFifoPath).c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) _exit(11);
        if ((st.st_mode & 0777) != 0600) _exit(12);
        const int fd = ::open(root.path(kWakeFifoPath).c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) _exit(13);
        if (::write(fd, "9", 1) != 1) _exit(14);
        // Separate reads: the next id only once the monitor has taken this one.
        if (!eventually([&] { return bytes_in(fd) == 0; })) _exit(15);
        if (::write(fd, "6", 1) != 1) _exit(16);
        if (!eventually([] { return g_events.load() >= 1; })) _exit(17);
        // Events are handled in order: had 9 reached the handler, it would have come first.
        _exit(g_events.load() == 1 && g_last_event.load() == 6 ? 0 : 18);
      },
      30000);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("read id is default."), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("read id is 6, event KS_MDM_RTC_ALARM."), std::string::npos) << r.output;
}

TEST(WakeEvents, ExistingPathThatIsNoPipeIsRefused) {
  iottest::TempRoot root;
  root.write(kWakeFifoPath, "6");
  const iottest::ChildResult r =
      iottest::run_child([] { _exit(KS_Lpm_Init(on_event) == -1 ? 0 : 1); }, 10000);
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

std::atomic<int> g_fired{0};
std::atomic<int> g_value{0};
void on_timer(int value) {
  g_value.store(value);
  g_fired.fetch_add(1);
}

std::atomic<int> g_periodic{0};
void on_periodic(int value) {
  if (value == 7) g_periodic.fetch_add(1);
}

// Both on the same clock with the same interval: by the periodic timer's third expiry a one-shot
// timer would have fired three times too, had it repeated.
TEST(WakeTimer, OneShotOnceAndPeriodicEveryInterval) {
  g_fired.store(0);
  g_periodic.store(0);
  ks_timer_id_t once = -1;
  ks_timer_id_t every = -1;
  ASSERT_EQ(KS_Posix_Timer_Enable(&once, on_timer, 42, 1, 0), 0);
  ASSERT_EQ(KS_Posix_Timer_Enable(&every, on_periodic, 7, 1, 1), 0);
  EXPECT_NE(once, every);
  ASSERT_TRUE(eventually([] { return g_periodic.load() >= 3; }));
  EXPECT_EQ(g_fired.load(), 1);
  EXPECT_EQ(g_value.load(), 42);
  EXPECT_EQ(KS_Posix_Timer_Disable(every), 0);
  EXPECT_EQ(KS_Posix_Timer_Disable(every), -1);  // gone
  EXPECT_EQ(KS_Posix_Timer_Disable(once), 0);
}

TEST(WakeTimer, BadArgumentsCreateNoTimer) {
  const int before = platform::wake_timers_running();
  ks_timer_id_t id = -5;
  testing::internal::CaptureStdout();
  EXPECT_EQ(KS_Posix_Timer_Enable(&id, on_timer, 1, 1, 2), -1);
  EXPECT_EQ(KS_Posix_Timer_Enable(&id, nullptr, 1, 1, 0), -1);
  EXPECT_EQ(KS_Posix_Timer_Enable(nullptr, on_timer, 1, 1, 0), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(id, -5);
  EXPECT_EQ(platform::wake_timers_running(), before);
  EXPECT_NE(out.find("Param timer_id is Invalid, peridic"), std::string::npos);
  EXPECT_NE(out.find("Posix Time Param is NUll."), std::string::npos);
}

}  // namespace
