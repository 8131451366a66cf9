// Signal dispositions, the crash log and the start-up sequence, each in a child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/entry.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "support/temp_root.h"

extern "C" int init_success;

namespace {

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

TEST(Signals, IgnoredSignalsUserSignalsAndLogSilencing) {
  iottest::TempRoot root;
  auto r = iottest::run_child(
      [] {
        init_platform_sig();
        raise(SIGTERM);
        raise(SIGPIPE);
        raise(SIGQUIT);
        mLogInit(2, 1);
        std::printf("before:%d\n", mlog(0, "err one\n"));
        raise(SIGUSR1);
        std::printf("after-usr1:%d\n", mlog(0, "err two\n"));
        raise(SIGUSR2);
        std::printf("after-usr2:%d\n", mlog(0, "err three\n"));
        std::printf("alive\n");
      },
      10000);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "alive")) << r.output;
  EXPECT_TRUE(contains(r.output, "before:1"));
  EXPECT_TRUE(contains(r.output, "136user_sig_handler sig_num:10\n")) << r.output;
  EXPECT_TRUE(contains(r.output, "after-usr1:1"));
  EXPECT_TRUE(contains(r.output, "136user_sig_handler sig_num:12\n"));
  EXPECT_TRUE(contains(r.output, "after-usr2:0"));
  EXPECT_FALSE(contains(r.output, "err three"));
}

TEST(Signals, SegfaultWritesTheCrashLogAndExitsWithOne) {
  iottest::TempRoot root;
  for (int round = 0; round < 2; ++round) {  // the crash log is appended, never replaced
    auto r = iottest::run_child(
        [] {
          init_platform_sig();
          raise(SIGSEGV);
        },
        10000);
    EXPECT_EQ(r.exit_code, 1) << r.output;
  }
  std::string log = root.read("/iot/log/iot_seg.txt");
  size_t first = log.find("\n--- QX413.482R.v1.2.2.1.2023.11.21 ---\n");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("\n--- QX413.482R.v1.2.2.1.2023.11.21 ---\n", first + 1), std::string::npos);
  EXPECT_TRUE(contains(log, "--- sigsegv_handler ---entry---\n"));
  EXPECT_TRUE(contains(log, "--- sigsegv_handler ---end---\n"));
  // header: ctime line (24 characters and a newline), then " --- <seconds> "
  size_t ctime_start = first + std::strlen("\n--- QX413.482R.v1.2.2.1.2023.11.21 ---\n");
  ASSERT_GT(log.size(), ctime_start + 25);
  EXPECT_EQ(log[ctime_start + 24], '\n');
  EXPECT_EQ(log.compare(ctime_start + 25, 5, " --- "), 0) << log.substr(ctime_start, 60);
  // at least one frame between entry and end
  size_t entry = log.find("---entry---\n");
  size_t end = log.find("--- sigsegv_handler ---end---");
  EXPECT_GT(end, entry + std::strlen("---entry---\n"));
}

// Each call keeps a frame alive that the compiler cannot drop or turn into a loop; the flag is
// never cleared, so the recursion ends only at the stack's guard page.
volatile bool g_deeper = true;
int overflow(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (!g_deeper) return frame[0];
  return overflow(depth + 1) + frame[0];
}

void* overflow_thread(void*) {
  overflow(0);
  return nullptr;
}

// A stack overflow still leaves its crash log: the handler runs on a stack of its own, on the
// thread that installed the handlers and on every thread the service starts.
TEST(Signals, StackOverflowWritesTheCrashLog) {
  struct Case {
    const char* where;
    void (*crash)();
  } cases[] = {
      {"installing thread", [] { overflow(0); }},
      {"service thread",
       [] {
         platform::start_thread("overflow", overflow_thread);
         for (;;) ::pause();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    iottest::TempRoot root;
    auto r = iottest::run_child(
        [&c] {
          init_platform_sig();
          c.crash();
        },
        10000);
    EXPECT_EQ(r.signal, 0) << r.output;
    EXPECT_EQ(r.exit_code, 1) << r.output;
    std::string log = root.read("/iot/log/iot_seg.txt");
    EXPECT_TRUE(contains(log, "--- sigsegv_handler ---entry---\n")) << log;
    EXPECT_TRUE(contains(log, "--- sigsegv_handler ---end---\n")) << log;
  }
}

TEST(Signals, CrashLogClockTextMatchesCtime) {
  // The handler formats local time without localtime(); compare with ctime for a known second.
  iottest::TempRoot root;
  auto r = iottest::run_child(
      [] {
        init_platform_sig();
        raise(SIGSEGV);
      },
      10000);
  ASSERT_EQ(r.exit_code, 1);
  std::string log = root.read("/iot/log/iot_seg.txt");
  size_t p = log.find(" ---\n") + 5;
  std::string ctime_text = log.substr(p, 25);
  long secs = std::stol(log.substr(p + 25 + 5));
  time_t t = secs;
  char buf[32];
  ctime_r(&t, buf);
  EXPECT_EQ(ctime_text, std::string(buf));
}

TEST(StartUp, CalibrationHoldStopsAfterTheConfiguration) {
  iottest::TempRoot root;
  root.write("iot/conf/iot.ini", "[IotCfg]\nReportingInterval=30\n", 0600);
  root.write("/media/ram/iotdebug.ini", "1");
  const std::string hold_line = " \r\n----------lte calibration ...\r";
  auto passes = [&hold_line](const std::string& out) {
    int n = 0;
    for (size_t at = out.find(hold_line); at != std::string::npos; at = out.find(hold_line, at + 1)) ++n;
    return n;
  };
  // ended after five passes of the hold (a loaded machine takes its time to get there)
  auto r = iottest::run_child(
      [] {
        platform::set_clock_scale_for_test(10);
        all_init();
        std::printf("returned\n");
      },
      30000, [&passes](const std::string& out) { return passes(out) >= 5; });
  EXPECT_EQ(r.signal, SIGKILL) << "the hold never ends by itself";
  EXPECT_GE(passes(r.output), 5) << r.output;
  EXPECT_FALSE(contains(r.output, "returned"));
  EXPECT_FALSE(root.exists("/run/commands.log")) << "no later step may run";
}

TEST(StartUp, SequenceRunsToItsEnd) {
  iottest::TempRoot root;
  root.write("iot/conf/iot.ini", "[IotCfg]\nReportingInterval=30\n", 0600);
  root.write("/iot/conf/auth.bin", "secret-bytes");
  auto r = iottest::run_child(
      [] {
        platform::set_clock_scale_for_test(20);  // the modem layer's pauses between attempts
        all_init();
        std::printf("init_success=%d\n", init_success);
      },
      // no modem here: the modem layer's client creation takes its pauses between attempts
      30000);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "IoT Version:QX413.482R.v1.2.2.1.2023.11.21\r\nLoad ...\r\n"));
  EXPECT_TRUE(contains(r.output, "factory test init"));
  EXPECT_TRUE(contains(r.output, "init_success=1"));
  // the out-of-memory exemption is recorded, not run, under the simulator
  std::string cmds = root.read("/run/commands.log");
  EXPECT_TRUE(contains(cmds, "oom_adj /proc/")) << cmds;
  EXPECT_TRUE(contains(cmds, "/oom_adj -17\n")) << cmds;
  // the auth file's presence is logged to the hour file, its bytes are not
  char day[64];
  iot_get_day_dir(day, 0);
  bool found = false;
  for (int h = 0; h < 24 && !found; ++h) {
    char hour[96];
    std::snprintf(hour, sizeof hour, "%s/%02d.log", day, h);
    std::string text = root.read(hour);
    if (contains(text, "restore auth from file")) {
      found = true;
      EXPECT_TRUE(contains(text, "IOT-TRACE-"));
      EXPECT_FALSE(contains(text, "secret-bytes"));
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
