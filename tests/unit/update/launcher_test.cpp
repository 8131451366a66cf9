// The launcher's side of a self-update: starts of a library on trial counted, three starts
// without confirmation go back, a library that does not load is given up at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_root.h"
#include "update/trial.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // under user-mode qemu (the armhf test run) a test cannot start another ARM program
    const auto probe = iottest::run_child(
        [] {
          execl(IOT_LAUNCHER, IOT_LAUNCHER, "--usage", static_cast<char*>(nullptr));
          _exit(127);
        },
        30000);
    if (probe.exit_code == 127) GTEST_SKIP() << "cannot run " << IOT_LAUNCHER << " from here";
    root_.mkdir("/iot/conf");
    root_.mkdir("/iot/lib");
    root_.write("/iot/lib/libIotSvr.so", slurp(IOT_TINY_LIB), 0755);
  }
  iottest::ChildResult start() {
    const std::string dir = root_.dir();
    return iottest::run_child(
        [dir] {
          // a sanitized launcher reports the library's crash and exits; the unit's dies of it
          setenv("ASAN_OPTIONS", "handle_segv=0", 1);
          setenv("TSAN_OPTIONS", "handle_segv=0", 1);
          iottest::exec_built_program(IOT_LAUNCHER, {"--root", dir.c_str()});
        },
        30000);
  }
  void on_trial(const char* lib_content_path, int starts) {
    root_.write("/iot/lib/libIotSvrEx.so", slurp(lib_content_path), 0755);
    root_.write("/iot/conf/libiot.ini", "/iot/lib/libIotSvrEx.so");
    LibTrial t;
    std::snprintf(t.previous, sizeof t.previous, "/iot/lib/libIotSvr.so");
    t.starts = starts;
    ASSERT_TRUE(lib_trial_write(root_.path(kLibTrialPath).c_str(), t));
  }
  int starts() {
    LibTrial t;
    return lib_trial_read(root_.path(kLibTrialPath).c_str(), &t) ? t.starts : -1;
  }
  iottest::TempRoot root_;
};

TEST_F(Launcher, CountsStartsOnTrialThenGoesBack) {
  on_trial(IOT_CRASH_LIB, 0);
  for (int n = 1; n <= 3; ++n) {
    const auto r = start();
    EXPECT_EQ(r.signal, SIGSEGV) << r.output;
    EXPECT_NE(r.output.find("on trial, start " + std::to_string(n) + " of 3"), std::string::npos) << r.output;
    EXPECT_EQ(starts(), n);
  }
  const auto r = start();  // the fourth start: three did not confirm
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("did not confirm, back to /iot/lib/libIotSvr.so"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("tiny: running " + root_.dir() + "/iot/lib/libIotSvr.so"), std::string::npos)
      << r.output;
  EXPECT_EQ(root_.read("/iot/conf/libiot.ini"), "/iot/lib/libIotSvr.so");
  EXPECT_FALSE(root_.exists(kLibTrialPath));
}

TEST_F(Launcher, LibraryThatDoesNotLoadIsGivenUpAtOnce) {
  for (const char* broken : {"not a library", ""}) {
    on_trial(IOT_TINY_LIB, 0);
    if (broken[0] != '\0') {
      root_.write("/iot/lib/libIotSvrEx.so", broken);
    } else {
      root_.write("/iot/lib/libIotSvrEx.so", slurp(IOT_NO_ENTRY_LIB), 0755);  // loads, no call_iotmain
    }
    const auto r = start();
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("does not load, back to /iot/lib/libIotSvr.so"), std::string::npos) << r.output;
    EXPECT_EQ(root_.read("/iot/conf/libiot.ini"), "/iot/lib/libIotSvr.so");
    EXPECT_FALSE(root_.exists(kLibTrialPath));
  }
}

TEST_F(Launcher, ConfirmedOrUnmarkedSelectionIsLoadedAsItIs) {
  root_.write("/iot/lib/libIotSvrEx.so", slurp(IOT_TINY_LIB), 0755);
  root_.write("/iot/conf/libiot.ini", "/iot/lib/libIotSvrEx.so");
  auto r = start();
  EXPECT_NE(r.output.find("tiny: running " + root_.dir() + "/iot/lib/libIotSvrEx.so"), std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("on trial"), std::string::npos) << r.output;
  // a trial naming the selection itself (an update cut between its two writes) marks nothing
  LibTrial t;
  std::snprintf(t.previous, sizeof t.previous, "/iot/lib/libIotSvrEx.so");
  ASSERT_TRUE(lib_trial_write(root_.path(kLibTrialPath).c_str(), t));
  r = start();
  EXPECT_EQ(r.output.find("on trial"), std::string::npos) << r.output;
  EXPECT_FALSE(root_.exists(kLibTrialPath));
}

}  // namespace
