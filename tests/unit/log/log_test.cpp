// The leveled loggers: prefixes, filters, destinations, hour and day files, hex dump layouts.
#include "log/log.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_root.h"
#include "support/wall_at.h"

namespace {

using iottest::run_child;
using iottest::TempRoot;
using iottest::WallAt;

constexpr time_t kJan10Late = 1704931199;  // 2024-01-10 23:59:59 UTC (ctest sets TZ=UTC)
// Hour file for that second, as the loggers name it; TempRoot maps the path into the test's own
// directory.
constexpr const char kHour23[] = "/iot/log/20240110/23.log";

// Puts both loggers back to their load-time settings after each test.
class LogTest : public ::testing::Test {
 protected:
  // The loggers keep thresholds, destinations and the sink outside the fixture, so a value left
  // set would reach the next test. Clearing the sink matters as well, because it points at a
  // function in this file that writes test globals.
  void TearDown() override {
    mLogInit(0, 1);
    iot_log_init(0, 0);
    logger_set_info_level(0);
    KS_OL_Liblog_Level_Set(KS_OL_LOG_NONE, nullptr);
  }
  TempRoot root;
};

enum class Which { kService, kModule };

// Sets the clock back right before the call, because the faked time keeps running and is one
// second short of midnight: a slow row would otherwise be stamped 1704931200 and land in 00.log.
// The text goes through "%s", so a percent sign in it is not read as a format.
int log_text(Which w, unsigned level, const char* text) {
  WallAt::set(kJan10Late);
  return w == Which::kService ? mlog(level, "%s", text) : kesto_log(level, "%s", text);
}

// mLogInit takes its threshold as an int, so UINT_MAX arrives there as -1. The row that expects
// level 9 to pass holds only if the logger compares it as unsigned again.
void set_logger(Which w, unsigned threshold, int dest) {
  if (w == Which::kService) {
    mLogInit(static_cast<int>(threshold), dest);
  } else {
    iot_log_init(threshold, dest);
  }
}

TEST_F(LogTest, PrefixAndLevelFilterToHourFile) {
  WallAt clock(kJan10Late);
  struct Case {
    Which which;
    unsigned threshold;
    unsigned level;
    const char* expect;  // "" when filtered
  } cases[] = {
      {Which::kService, 2, 0, "IOT-ERROR-1704931199- m\n"},
      {Which::kService, 2, 1, "IOT-DEBUG-1704931199- m\n"},
      {Which::kService, 2, 2, "IOT-TRACE-1704931199- m\n"},
      {Which::kService, 2, 3, ""},
      {Which::kService, 3, 3, "IOT-1704931199- m\n"},
      {Which::kService, 0, 1, ""},
      // unsigned comparison: a huge level never passes a small threshold, a huge threshold
      // passes everything
      {Which::kService, 2, UINT_MAX, ""},
      {Which::kService, UINT_MAX, 9, "IOT-1704931199- m\n"},
      {Which::kModule, 2, 0, "SDK-ERROR-1704931199- m\n"},
      {Which::kModule, 2, 1, "SDK-DEBUG-1704931199- m\n"},
      {Which::kModule, 2, 2, "SDK-TRACE-1704931199- m\n"},
      {Which::kModule, 2, 3, ""},
      {Which::kModule, 7, 7, "SDK-1704931199- m\n"},
  };
  // The loggers append, so the hour file is removed for each row and the expected text can be
  // compared with the whole file.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.which == Which::kService ? "mlog" : "kesto_log") + " threshold " +
                 std::to_string(c.threshold) + " level " + std::to_string(c.level));
    ::remove(root.path(kHour23).c_str());
    set_logger(c.which, c.threshold, 2);
    int r = log_text(c.which, c.level, "m\n");
    EXPECT_EQ(root.read(kHour23), c.expect);
    // The two loggers differ in their result: mlog gives 1 for a line written and 0 for a filtered
    // one, while kesto_log is expected to give 0 in both cases.
    int written = c.expect[0] != '\0' ? 1 : 0;
    EXPECT_EQ(r, c.which == Which::kService ? written : 0);
  }
}

// Destination 0 silences even errors, 2 is the file only, anything else the console only.
TEST_F(LogTest, Destinations) {
  WallAt clock(kJan10Late);
  struct Case {
    Which which;
    int dest;
    bool console;
    bool file;
  } cases[] = {
      {Which::kService, 0, false, false}, {Which::kService, 1, true, false},
      {Which::kService, 2, false, true},  {Which::kService, 5, true, false},
      {Which::kModule, 0, false, false},  {Which::kModule, 1, true, false},
      {Which::kModule, 2, false, true},   {Which::kModule, -1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dest));
    ::remove(root.path(kHour23).c_str());
    set_logger(c.which, 2, c.dest);
    // The call runs in a child so that its console text can be captured. The hour file it may
    // write lies under the same temporary root, so it can be read from here afterwards.
    auto out = run_child([&] { log_text(c.which, 0, "e\r\n"); }, 5000);
    std::string line = std::string(c.which == Which::kService ? "IOT" : "SDK") + "-ERROR-1704931199- e\r\n";
    EXPECT_EQ(out.output, c.console ? line : "");
    EXPECT_EQ(root.read(kHour23), c.file ? line : "");
  }
}

// Neither logger adds a line end, and each call adds its prefix without looking at what the file
// ends with. Both append to the same hour file, so the second prefix follows "part " directly.
TEST_F(LogTest, TextWithoutLineEndRunsIntoNextPrefix) {
  WallAt clock(kJan10Late);
  mLogInit(2, 2);
  iot_log_init(2, 2);
  log_text(Which::kService, 1, "part ");
  log_text(Which::kModule, 2, "rest\n");
  EXPECT_EQ(root.read(kHour23), "IOT-DEBUG-1704931199- part SDK-TRACE-1704931199- rest\n");
}

// 23:59:59 and 00:00:00 land in different day directories; the second line creates its own.
TEST_F(LogTest, DayAndHourFilesAcrossMidnight) {
  WallAt clock(kJan10Late);
  mLogInit(2, 2);
  iot_log_init(2, 2);
  EXPECT_EQ(mlog(1, "a\n"), 1);
  // The new day's directory must not exist yet, otherwise the next line would not prove that the
  // logger creates it.
  ASSERT_FALSE(root.exists("/iot/log/20240111"));
  WallAt::set(kJan10Late + 1);
  kesto_log(1, "b\n");
  // 1704931200 + 9 * 3600 + 1800 = 1704965400, the stamp expected below. The file is named after
  // the hour alone, so half past nine goes to 09.log.
  WallAt::set(kJan10Late + 1 + 9 * 3600 + 1800);  // 09:30 the same day
  EXPECT_EQ(mlog(1, "c\n"), 1);
  EXPECT_EQ(root.read(kHour23), "IOT-DEBUG-1704931199- a\n");
  EXPECT_EQ(root.read("/iot/log/20240111/00.log"), "SDK-DEBUG-1704931200- b\n");
  EXPECT_EQ(root.read("/iot/log/20240111/09.log"), "IOT-DEBUG-1704965400- c\n");
}

TEST_F(LogTest, MissingLogRootIsCreatedAndUnwritableFileDropsTheLine) {
  WallAt clock(kJan10Late);
  mLogInit(2, 2);
  // rmdir removes only an empty directory, so this has to come before the first line is logged.
  ASSERT_EQ(::rmdir(root.path("/iot/log").c_str()), 0);
  EXPECT_EQ(mlog(0, "x\n"), 1);
  EXPECT_EQ(root.read(kHour23), "IOT-ERROR-1704931199- x\n");
  // a directory where the hour file should be: the open fails and the line is dropped
  ::remove(root.path(kHour23).c_str());
  // Opening a directory for writing fails even for root, so the failure does not depend on which
  // user runs the test, as permission bits would.
  root.mkdir(kHour23);
  EXPECT_EQ(mlog(0, "y\n"), 0);
  EXPECT_EQ(mlogHex(0, "z", 1), 0);
}

TEST_F(LogTest, LongLineIsCutToTheLineBuffer) {
  WallAt clock(kJan10Late);
  mLogInit(2, 2);
  std::string text(3 * kLogLineMax, 'x');
  EXPECT_EQ(mlog(0, "%s", text.c_str()), 1);
  std::string got = root.read(kHour23);
  std::string prefix = "IOT-ERROR-1704931199- ";
  // The limit covers prefix and text together, with one byte kept for the terminator. The prefix
  // is 22 characters, so kLogLineMax - 23 of the x characters are left.
  ASSERT_EQ(got.size(), static_cast<size_t>(kLogLineMax - 1));
  EXPECT_EQ(got.substr(0, prefix.size()), prefix);
  EXPECT_EQ(got.find_first_not_of('x', prefix.size()), std::string::npos);
}

// Lines from many threads arrive whole: each one leaves in a single write.
TEST_F(LogTest, ConcurrentLinesStayWhole) {
  WallAt clock(kJan10Late);
  mLogInit(2, 2);
  iot_log_init(2, 2);
  constexpr int kThreads = 6;
  constexpr int kLines = 150;
  // The long filler gives every line over 300 characters, so a line written in pieces would have
  // room to be split by another thread and fail the pattern.
  std::string filler(300, 'f');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Even threads use one logger and odd threads the other, so lines have to stay whole
        // across the two loggers and not just within one.
        if (t % 2 == 0) {
          mlog(1, "t%d i%d %s\n", t, i, filler.c_str());
        } else {
          kesto_log(1, "t%d i%d %s\n", t, i, filler.c_str());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // every line is one whole line as formatted (the clock may pass midnight: read both files)
  std::string all = root.read(kHour23) + root.read("/iot/log/20240111/00.log");
  std::istringstream in(all);
  std::regex line_re("(IOT|SDK)-DEBUG-[0-9]+- t([0-9]+) i([0-9]+) f{300}");
  std::vector<int> seen(kThreads, 0);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line.substr(0, 60);
    int t = std::stoi(m[2].str());
    ASSERT_EQ(m[1].str(), t % 2 == 0 ? "IOT" : "SDK");
    // seen[t] holds the next number due from thread t, so a lost or repeated line fails here as
    // well as one out of order.
    ASSERT_EQ(std::stoi(m[3].str()), seen[static_cast<size_t>(t)]++);  // in order within a thread
  }
  // 6 * 150 = 900. The order check cannot notice lines missing from the end of a thread's run; the
  // total does.
  EXPECT_EQ(lines, kThreads * kLines);
}

// --- hex dumps --------------------------------------------------------------------------------

const std::string kDash35(35, '-');
// File dumps are framed by 31 dashes and console dumps by 35, so one frame cannot serve both.
const std::string kDash31(31, '-');

// Counts up from 0, so the first byte is a null and a dump that stopped at a terminator would come
// out empty. Byte 16 prints as 10, the lone value on the second row.
std::string bytes_of(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// 16 bytes: two groups of 8, the gap after each, a line end after the row and one after the last
// byte (so an empty line); 17: the last byte alone on the second row.
std::string console_body(int n) {
  if (n == 0) return "";
  std::string row1 = "00 01 02 03 04 05 06 07    08 09 0a 0b 0c 0d 0e 0f    \r\n";
  // Valid only for the lengths 0, 16 and 17 used below: any other n would get the text for 17.
  return n == 16 ? row1 + "\r\n" : row1 + "10 \r\n";
}
// Same layout as on the console, but the gap after each group of 8 is three spaces instead of
// four.
std::string file_body(int n) {
  if (n == 0) return "";
  std::string row1 = "00 01 02 03 04 05 06 07   08 09 0a 0b 0c 0d 0e 0f   \r\n";
  return n == 16 ? row1 + "\r\n" : row1 + "10 \r\n";
}

TEST_F(LogTest, HexDumpLayouts) {
  WallAt clock(kJan10Late);
  for (int n : {0, 16, 17}) {
    SCOPED_TRACE(n);
    std::string data = bytes_of(n);
    struct Case {
      const char* name;
      // Each row makes its own settings inside the call, just before the dump. The display_hex and
      // dhex rows make none and are still expected to print on the console.
      std::function<void()> call;
      std::string console;
      std::string file;
    } cases[] = {
        {"mlogHex console", [&] { mLogInit(2, 1), mlogHex(1, data.data(), n); },
         kDash35 + "\r\n" + console_body(n) + kDash35 + "\r\n", ""},
        {"kesto_logHex console", [&] { iot_log_init(2, 1), kesto_logHex(1, data.data(), n); },
         "\r\n" + kDash35 + "\r\n" + console_body(n) + kDash35 + "\r\n", ""},
        {"mlogHex file", [&] { mLogInit(2, 2), mlogHex(1, data.data(), n); }, "",
         kDash31 + "\r\n" + file_body(n) + kDash31 + "\r\n"},
        {"kesto_logHex file", [&] { iot_log_init(2, 2), kesto_logHex(1, data.data(), n); }, "",
         kDash31 + "\r\n" + file_body(n) + kDash31 + "\r\n"},
        {"display_hex", [&] { display_hex("T", data.data(), n); },
         "\r\n-----------T------------------------\r\n" + console_body(n) + kDash35 + "\r\n", ""},
        {"dhex",
         [&] {
           // The dhex title holds the time in seconds, so the clock is set back just before the
           // call.
           WallAt::set(kJan10Late);
           dhex("T", data.data(), n);
         },
         "\r\n-[1704931199l[----------T------------------------\r\n" + console_body(n) + kDash35 + "\r\n",
         ""},
        {"filtered", [&] { mLogInit(0, 1), mlogHex(1, data.data(), n); }, "", ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ::remove(root.path(kHour23).c_str());
      // One run checks both outputs, so a dump meant for the file must also leave the console
      // empty, and the other way round.
      auto out = run_child(c.call, 5000);
      EXPECT_EQ(out.output, c.console);
      EXPECT_EQ(root.read(kHour23), c.file);
    }
  }
}

// A dump larger than the line buffer still comes out whole, row after row.
TEST_F(LogTest, LongHexDumpIsComplete) {
  WallAt clock(kJan10Late);
  mLogInit(2, 2);
  constexpr int kLen = 4000;
  // The byte has its top bit set: where char is signed, printing it without going through an
  // unsigned type would give ffffffab instead of ab.
  std::string data(kLen, '\xab');
  EXPECT_EQ(mlogHex(0, data.data(), kLen), 1);
  std::string row;
  // The last byte of each group, at index 7 and 15, carries the wider file gap.
  for (int i = 0; i < 16; ++i) row += i == 7 || i == 15 ? "ab   " : "ab ";
  row += "\r\n";
  std::string want = kDash31 + "\r\n";
  for (int i = 0; i < kLen / 16; ++i) want += row;
  // 4000 / 16 = 250 full rows and no remainder, so the line end after the last byte leaves an
  // empty line before the closing dashes, as for 16 bytes.
  want += "\r\n" + kDash31 + "\r\n";
  EXPECT_EQ(root.read(kHour23), want);
}

// --- console helpers, crash log, DFU logger ---------------------------------------------------

TEST_F(LogTest, ConsoleMessagePrefixes) {
  WallAt clock(kJan10Late);
  for (auto [fn, sep] : {std::pair{&dmsg, "- "}, std::pair{&display_msg, ": "}}) {
    // The capture copies fn under its own name because a structured binding cannot be captured
    // directly before C++20.
    auto out = run_child(
        [fn = fn] {
          // 7 ms into the second: the milliseconds are printed without padding
          WallAt::set(kJan10Late, 7000000);
          fn("v=%d\n", 5);
        },
        5000);
    std::string head = "01/10 23:59:59.";
    ASSERT_EQ(out.output.substr(0, head.size()), head);
    size_t end = out.output.find(sep, head.size());
    ASSERT_NE(end, std::string::npos);
    std::string ms = out.output.substr(head.size(), end - head.size());
    // The clock starts at 7 ms and runs on, so the exact value is unknown. Padded output such as
    // 007 would begin with 0 and fail here.
    EXPECT_NE(ms[0], '0');
    EXPECT_GE(std::stoi(ms), 7);
    EXPECT_EQ(out.output.substr(end), std::string(sep) + "v=5\n");
  }
}

TEST_F(LogTest, CrashLogHeaderAndAppend) {
  WallAt clock(kJan10Late);
  WallAt::set(kJan10Late);
  // A first argument of 1 writes the header with version, date and seconds before the text; 0
  // appends the text alone, so one report can be built from several calls.
  EXPECT_EQ(mlog_seg(1, "sig %d\n", 11), 0);
  EXPECT_EQ(mlog_seg(0, "frame %s\n", "f0"), 0);
  EXPECT_EQ(root.read("/iot/log/iot_seg.txt"),
            std::string("\n--- ") + kIotVersion +
                " ---\nWed Jan 10 23:59:59 2024\n --- 1704931199 \nsig 11\nframe f0\n");
  // the crash log cannot be opened: nothing is written, the result is 0
  ASSERT_EQ(::remove(root.path("/iot/log/iot_seg.txt").c_str()), 0);
  root.mkdir("/iot/log/iot_seg.txt");
  // The successful calls above also give 0, so the result does not tell a lost line from a written
  // one.
  EXPECT_EQ(mlog_seg(1, "lost\n"), 0);
}

// Errors print even at level 0, and level n lets logger_info_1 up to logger_info_n through. These
// functions add the line end themselves, unlike mlog.
TEST_F(LogTest, DfuLoggerLevels) {
  struct Case {
    int level;
    std::string expect;
  } cases[] = {
      {0, "E\n"},
      {1, "E\n1\n"},
      {2, "E\n1\n2\n"},
      {3, "E\n1\n2\n3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    logger_set_info_level(c.level);
    EXPECT_EQ(logger_get_info_level(), c.level);
    auto out = run_child(
        [] {
          logger_error("%s", "E");
          logger_info_1("%d", 1);
          logger_info_2("%d", 2);
          logger_info_3("%d", 3);
        },
        5000);
    EXPECT_EQ(out.output, c.expect);
  }
}

// --- modem services layer sink ----------------------------------------------------------------

unsigned g_sink_level;
std::string g_sink_line;
int g_sink_calls;
void sink(unsigned level, const char* line) {
  g_sink_level = level;
  g_sink_line = line;
  ++g_sink_calls;
}

TEST_F(LogTest, ModemLayerSinkMaskAndLineCut) {
  struct Case {
    unsigned mask;
    KS_Liblog_CB cb;
    unsigned level;
    bool called;
  } cases[] = {
      {KS_OL_LOG_DEBUG, sink, KS_OL_LOG_ERROR, true},
      {KS_OL_LOG_ERROR, sink, KS_OL_LOG_ERROR, true},
      {KS_OL_LOG_ERROR, sink, KS_OL_LOG_INFO, false},
      {KS_OL_LOG_NONE, sink, KS_OL_LOG_EMERGENCY, false},
      {KS_OL_LOG_DEBUG, nullptr, KS_OL_LOG_ERROR, false},
      // every bit of the level must be in the mask
      {0x0f0, sink, 0x0f1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    g_sink_calls = 0;
    KS_OL_Liblog_Level_Set(c.mask, c.cb);
    // The path is reduced to its last part, the line number is padded to three digits (7 gives
    // 007) and a line end is added, as the expected text below shows.
    ks_ol_log(c.level, "/src/modem/nw/ks_nw.c", "ks_nw_get", 7, "rssi %d", -70);
    ASSERT_EQ(g_sink_calls, c.called ? 1 : 0);
    if (c.called) {
      EXPECT_EQ(g_sink_level, c.level);
      EXPECT_EQ(g_sink_line, "[ks_nw.c]ks_nw_get|007::rssi -70\n");
    }
  }
  KS_OL_Liblog_Level_Set(KS_OL_LOG_DEBUG, sink);
  // Backslashes separate path parts too, and a four-digit line number is printed in full.
  ks_ol_log(KS_OL_LOG_INFO, "C:\\x\\wds.c", "f", 1234, "%s", std::string(3000, 'y').c_str());
  ASSERT_EQ(g_sink_line.size(), static_cast<size_t>(kKsLogLineSize - 1));
  EXPECT_EQ(g_sink_line.substr(0, 14), "[wds.c]f|1234:");
  // The cut takes text and not the line end: the last character stays a newline with a y right
  // before it.
  EXPECT_EQ(g_sink_line.back(), '\n');
  EXPECT_EQ(g_sink_line[g_sink_line.size() - 2], 'y');
}

// --- helpers ----------------------------------------------------------------------------------

TEST_F(LogTest, DayDirectoryNames) {
  WallAt clock(kJan10Late);
  struct Case {
    // Days to go back from the faked date; a negative value goes forward. Ten days back from 10
    // January crosses into the previous year.
    int back;
    const char* dir;
  } cases[] = {{0, "/iot/log/20240110"},
               {1, "/iot/log/20240109"},
               {10, "/iot/log/20231231"},
               {-1, "/iot/log/20240111"}};
  for (const Case& c : cases) {
    char buf[64];
    char date[16];
    WallAt::set(kJan10Late);
    EXPECT_STREQ(iot_get_day_dir(buf, c.back), c.dir);
    EXPECT_STREQ(get_day_dir(buf, c.back), c.dir);
    // "/iot/log/" is 9 characters, so dir + 9 is the bare date.
    EXPECT_STREQ(iot_get_day_date(date, c.back), c.dir + 9);
  }
}

TEST_F(LogTest, MkdirsCreatesParents) {
  EXPECT_EQ(iot_mkdirs("/iot/log/a/b/c"), 0);
  EXPECT_TRUE(root.exists("/iot/log/a/b/c"));
  EXPECT_EQ(mkdirs("/iot/log/a/b/c"), 0);  // exists already
  root.write("/iot/log/file", "");
  EXPECT_EQ(iot_mkdirs("/iot/log/file/sub"), -1);  // a file in the way: the last attempt fails
  // One name of 600 characters is longer than the 255 bytes Linux file systems commonly allow, so
  // the call has to fail and not create a shortened path.
  EXPECT_EQ(iot_mkdirs(std::string(600, 'd').insert(0, "/").c_str()), -1);
}

}  // namespace
