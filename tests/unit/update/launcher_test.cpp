// The launcher's side of a self-update: starts of a library on trial counted, three starts
// without confirmation go back, a library that does not load is given up at once, and the
// launcher's choice over every state of the selector, the trial and the two library files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_root.h"
#include "update/trial.h"

namespace {

using iottest::slurp;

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

// call_iotmain never returns: a library on trial whose entry does is no service, and it is given
// up at once, so the next start (the unit's supervisor does not restart an end with status 0)
// runs the way back rather than the same library twice more.
TEST_F(Launcher, LibraryOnTrialWhoseEntryReturnsIsGivenUpAtOnce) {
  on_trial(IOT_TINY_LIB, 0);
  const auto r = start();
  EXPECT_NE(r.output.find("tiny: running " + root_.dir() + "/iot/lib/libIotSvrEx.so"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("returned, back to /iot/lib/libIotSvr.so"), std::string::npos) << r.output;
  EXPECT_EQ(root_.read("/iot/conf/libiot.ini"), "/iot/lib/libIotSvr.so");
  EXPECT_FALSE(root_.exists(kLibTrialPath));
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

// --- the choice over every state ----------------------------------------------------------------

enum class Lib { kGood, kPartial, kMissing, kCrashing };
enum class Sel { kReadable, kMissing, kGarbage };
enum class Trial { kNone, kCounting, kExhausted };
const char* name(Lib l) {
  static const char* const n[] = {"good", "partial", "missing", "crashing"};
  return n[static_cast<int>(l)];
}
const char* name(Sel s) {
  static const char* const n[] = {"readable", "missing", "garbage"};
  return n[static_cast<int>(s)];
}
const char* name(Trial t) {
  static const char* const n[] = {"none", "counting", "exhausted"};
  return n[static_cast<int>(t)];
}

// What one start of the launcher did.
enum class Ran { kLib, kExLib, kGaveUp, kOther };
struct Start {
  Ran ran = Ran::kOther;
  bool crashed = false;  // the library it ran crashed at start
  std::string output;
};

class Choice : public Launcher {
 protected:
  // The unit's files: libIotSvr.so (the default, the way back of a trial) and libIotSvrEx.so
  // (named by a readable selector); the trial goes back to libIotSvr.so.
  void lay_out(Sel sel, Trial trial, Lib lib, Lib ex) {
    put("/iot/lib/libIotSvr.so", lib);
    put("/iot/lib/libIotSvrEx.so", ex);
    const std::string selector = root_.path("/iot/conf/libiot.ini");
    std::remove(selector.c_str());
    if (sel == Sel::kReadable) root_.write("/iot/conf/libiot.ini", "/iot/lib/libIotSvrEx.so");
    if (sel == Sel::kGarbage) root_.write("/iot/conf/libiot.ini", "/iot/lib/\xff\xfe\x01\x7f garbage");
    std::remove(root_.path(kLibTrialPath).c_str());
    if (trial != Trial::kNone) {
      LibTrial t;
      std::snprintf(t.previous, sizeof t.previous, "/iot/lib/libIotSvr.so");
      t.starts = trial == Trial::kCounting ? 1 : kTrialStarts;
      ASSERT_TRUE(lib_trial_write(root_.path(kLibTrialPath).c_str(), t));
    }
  }
  void put(const std::string& unit_path, Lib l) {
    std::remove(root_.path(unit_path).c_str());
    static const std::string tiny = slurp(IOT_TINY_LIB);
    static const std::string crash = slurp(IOT_CRASH_LIB);
    switch (l) {
      case Lib::kGood:
        root_.write(unit_path, tiny, 0755);
        break;
      case Lib::kPartial:  // a download cut short: the first half of a good library
        root_.write(unit_path, tiny.substr(0, tiny.size() / 2), 0755);
        break;
      case Lib::kMissing:
        break;
      case Lib::kCrashing:
        root_.write(unit_path, crash, 0755);
        break;
    }
  }
  Start once() {
    const auto r = start();
    Start s;
    s.output = (r.signal != 0 ? "[ended by signal " + std::to_string(r.signal)
                              : "[exit " + std::to_string(r.exit_code)) +
               "]\n" + r.output;
    const std::string lib = root_.dir() + "/iot/lib/libIotSvr.so";
    const std::string ex = root_.dir() + "/iot/lib/libIotSvrEx.so";
    if (r.exit_code == 0 && r.output.find("tiny: running " + lib + "\n") != std::string::npos) {
      s.ran = Ran::kLib;
    } else if (r.exit_code == 0 && r.output.find("tiny: running " + ex + "\n") != std::string::npos) {
      s.ran = Ran::kExLib;
    } else if (r.signal == SIGSEGV && r.output.find("crash: " + lib + " starts") != std::string::npos) {
      s.ran = Ran::kLib;
      s.crashed = true;
    } else if (r.signal == SIGSEGV && r.output.find("crash: " + ex + " starts") != std::string::npos) {
      s.ran = Ran::kExLib;
      s.crashed = true;
    } else if (r.exit_code == 1 && r.signal == 0) {
      s.ran = Ran::kGaveUp;
    }
    return s;
  }
};

bool loads(Lib l) { return l == Lib::kGood || l == Lib::kCrashing; }

// Every combination, one start: the launcher itself never dies of a file it was given, it gives
// up only when neither library loads, and what it runs is a file that loads.
TEST_F(Choice, EveryStateStartsALibraryThatLoadsWheneverOneIsOnDisk) {
  const Lib libs[] = {Lib::kGood, Lib::kPartial, Lib::kMissing, Lib::kCrashing};
  int combos = 0;
  for (Sel sel : {Sel::kReadable, Sel::kMissing, Sel::kGarbage}) {
    for (Trial trial : {Trial::kNone, Trial::kCounting, Trial::kExhausted}) {
      for (Lib lib : libs) {
        for (Lib ex : libs) {
          lay_out(sel, trial, lib, ex);
          const Start s = once();
          const std::string what = std::string("selector ") + name(sel) + ", trial " + name(trial) +
                                   ", libIotSvr.so " + name(lib) + ", libIotSvrEx.so " + name(ex);
          ++combos;
          if (!loads(lib) && !loads(ex)) {
            EXPECT_EQ(s.ran, Ran::kGaveUp) << what << "\n" << s.output;
            continue;
          }
          if (s.ran == Ran::kOther || s.ran == Ran::kGaveUp) {
            ADD_FAILURE() << "no library started: " << what << "\n" << s.output;
            continue;
          }
          EXPECT_TRUE(loads(s.ran == Ran::kLib ? lib : ex)) << what << "\n" << s.output;
          // a good library on disk is preferred to a crashing one on trial that has had its starts
          if (trial == Trial::kExhausted && sel == Sel::kReadable && lib == Lib::kGood) {
            EXPECT_EQ(s.ran, Ran::kLib) << what << "\n" << s.output;
          }
        }
      }
    }
  }
  EXPECT_EQ(combos, 3 * 3 * 4 * 4);
}

// The rows that matter, started four times as the unit's supervisor would after four kills: what
// the first start runs, what the unit settles on, and the selector it leaves.
TEST_F(Choice, RowsStartedAgainSettleOnALoadableLibrary) {
  struct Row {
    Sel sel;
    Trial trial;
    Lib lib, ex;
    Ran first, settled;          // kGaveUp: exits 1 every time
    const char* selector_after;  // nullptr: no selector file
    bool trial_after;
  } const rows[] = {
      // a confirmed selection
      {Sel::kReadable, Trial::kNone, Lib::kGood, Lib::kGood, Ran::kExLib, Ran::kExLib,
       "/iot/lib/libIotSvrEx.so", false},
      {Sel::kReadable, Trial::kNone, Lib::kGood, Lib::kPartial, Ran::kLib, Ran::kLib,
       "/iot/lib/libIotSvrEx.so", false},
      {Sel::kReadable, Trial::kNone, Lib::kGood, Lib::kMissing, Ran::kLib, Ran::kLib,
       "/iot/lib/libIotSvrEx.so", false},
      {Sel::kReadable, Trial::kNone, Lib::kMissing, Lib::kPartial, Ran::kGaveUp, Ran::kGaveUp,
       "/iot/lib/libIotSvrEx.so", false},
      // on trial: a library that crashes goes back after its starts; the way back cut short
      // (a failed download during the trial) leaves the library on trial running
      {Sel::kReadable, Trial::kCounting, Lib::kGood, Lib::kCrashing, Ran::kExLib, Ran::kLib,
       "/iot/lib/libIotSvr.so", false},
      {Sel::kReadable, Trial::kCounting, Lib::kPartial, Lib::kGood, Ran::kExLib, Ran::kExLib,
       "/iot/lib/libIotSvr.so", false},
      {Sel::kReadable, Trial::kCounting, Lib::kGood, Lib::kPartial, Ran::kLib, Ran::kLib,
       "/iot/lib/libIotSvr.so", false},
      {Sel::kReadable, Trial::kExhausted, Lib::kMissing, Lib::kGood, Ran::kExLib, Ran::kExLib,
       "/iot/lib/libIotSvr.so", false},
      {Sel::kReadable, Trial::kExhausted, Lib::kGood, Lib::kCrashing, Ran::kLib, Ran::kLib,
       "/iot/lib/libIotSvr.so", false},
      // no selector: the default, else the other file; a trial without a selection marks nothing
      {Sel::kMissing, Trial::kNone, Lib::kPartial, Lib::kGood, Ran::kExLib, Ran::kExLib, nullptr, false},
      {Sel::kMissing, Trial::kCounting, Lib::kGood, Lib::kGood, Ran::kLib, Ran::kLib, nullptr, false},
      {Sel::kGarbage, Trial::kNone, Lib::kGood, Lib::kGood, Ran::kLib, Ran::kLib,
       "/iot/lib/\xff\xfe\x01\x7f garbage", false},
      {Sel::kGarbage, Trial::kNone, Lib::kMissing, Lib::kGood, Ran::kExLib, Ran::kExLib,
       "/iot/lib/\xff\xfe\x01\x7f garbage", false},
      {Sel::kGarbage, Trial::kCounting, Lib::kPartial, Lib::kCrashing, Ran::kExLib, Ran::kExLib,
       "/iot/lib/libIotSvr.so", false},
  };
  for (const Row& row : rows) {
    lay_out(row.sel, row.trial, row.lib, row.ex);
    const std::string what = std::string("selector ") + name(row.sel) + ", trial " + name(row.trial) +
                             ", libIotSvr.so " + name(row.lib) + ", libIotSvrEx.so " + name(row.ex);
    Start s = once();
    EXPECT_EQ(s.ran, row.first) << what << "\n" << s.output;
    // the stand-in never confirms: each end is a start that did not confirm (a crash, or the
    // unit killed within its first minute), and the supervisor starts it again
    for (int n = 1; n < kTrialStarts + 1; ++n) s = once();
    EXPECT_EQ(s.ran, row.settled) << what << "\n" << s.output;
    if (row.settled == Ran::kLib || row.settled == Ran::kExLib) {
      EXPECT_EQ(s.crashed, (row.settled == Ran::kLib ? row.lib : row.ex) == Lib::kCrashing) << what;
    }
    if (row.selector_after == nullptr) {
      EXPECT_FALSE(root_.exists("/iot/conf/libiot.ini")) << what;
    } else {
      EXPECT_EQ(root_.read("/iot/conf/libiot.ini"), row.selector_after) << what;
    }
    EXPECT_EQ(root_.exists(kLibTrialPath), row.trial_after) << what;
    // and it stays there
    const Start again = once();
    EXPECT_EQ(again.ran, s.ran) << what << "\n" << again.output;
  }
}

}  // namespace
