// Log retention: the four-day rule, the clock-sanity stop and the free-space guard.
#include "sys/storage.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/temp_root.h"
#include "support/wall_at.h"

namespace {

using iottest::run_child;
using iottest::TempRoot;
using iottest::WallAt;

// On this date the directories 20240101 to 20240110 are nine to zero days old, and 20240107 is the
// oldest that the daily clean keeps.
constexpr time_t kJan10Morning = 1704879000;  // 2024-01-10 09:30:00 UTC (ctest sets TZ=UTC)

// Each test gets its own TempRoot, so what one test leaves under /iot/log can't reach another. The
// module's own state lives in the process instead, which is why it is reset both before and after
// each test.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_reset_for_test();
    mLogInit(0, 1);  // load-time settings: errors on the console
  }
  void TearDown() override { storage_reset_for_test(); }

  // Both ends are included. Each directory holds one file, so removing it works only if it is
  // emptied first.
  void day_dirs(int from, int to) const {
    for (int d = from; d <= to; ++d) file("/iot/log/202401" + two(d) + "/09.log", "x");
  }
  // Pads to two digits, 7 to "07" and 10 to "10", so that a day name always has eight characters.
  static std::string two(int d) { return (d < 10 ? "0" : "") + std::to_string(d); }
  // TempRoot::write wants the directory to exist
  void file(const std::string& unit_path, const std::string& content) const {
    // The parent is everything before the last slash: /iot/log/d2/sub for /iot/log/d2/sub/c.log.
    root.mkdir(unit_path.substr(0, unit_path.rfind('/')));
    root.write(unit_path, content);
  }
  bool has(const std::string& name) const { return root.exists("/iot/log/" + name); }
  // The guard's free-space figure comes from this file, as decimal text. Zero stands for a failed
  // reading.
  void free_bytes(uint64_t n) const { root.write("/run/free_space", std::to_string(n)); }

  TempRoot root;
};

TEST_F(StorageTest, DailyCleanKeepsFourDays) {
  WallAt clock(kJan10Morning);
  day_dirs(1, 10);
  root.mkdir("/iot/log/backup");
  root.mkdir("/iot/log/20240110-old");  // first eight characters are today's date
  root.write("/iot/log/iot_seg.txt", "crash");
  // The name starts with an expired date, but only directories are candidates, so it has to
  // survive.
  file("/iot/log/20240101.txt", "a file, not a day directory");
  // not emptied (removal is not recursive), so its day directory stays
  file("/iot/log/20240102/sub/keep.log", "k");
  // a link is not a directory: the directory it points to is never emptied
  file("/outside/precious", "p");
  // symlink() is a plain system call that knows nothing of the test root, so both ends are
  // translated with root.path() first.
  ASSERT_EQ(::symlink(root.path("/outside").c_str(), root.path("/iot/log/20230101").c_str()), 0);

  // The clean runs in a child so that its console output can be checked. Its deletions happen in
  // the shared file system, where this process looks at them afterwards.
  auto out = run_child(
      [] {
        WallAt::set(kJan10Morning);
        clean_dir_log();
      },
      10000);

  for (int d = 1; d <= 10; ++d) {
    std::string name = "202401" + two(d);
    SCOPED_TRACE(name);
    // Days 7 to 10 are the four kept, today included. Day 2 has expired as well, but its
    // subdirectory blocks the removal.
    EXPECT_EQ(has(name), d >= 7 || d == 2);
  }
  // Files directly inside are deleted before the directory itself is tried, so a failed removal
  // still loses them.
  EXPECT_FALSE(has("20240102/09.log"));
  EXPECT_TRUE(has("20240102/sub/keep.log"));
  EXPECT_FALSE(has("backup"));
  EXPECT_TRUE(has("20240110-old"));
  EXPECT_EQ(root.read("/iot/log/iot_seg.txt"), "crash");
  EXPECT_TRUE(has("20240101.txt"));
  EXPECT_TRUE(has("20230101"));
  EXPECT_EQ(root.read("/outside/precious"), "p");
  EXPECT_NE(out.output.find("IOT-ERROR-"), std::string::npos) << out.output;
  // The "delete file" lines end in CR LF and the two "remove" lines below in LF alone. The
  // searches include the line ends, so a change to either shows here.
  EXPECT_NE(out.output.find("delete file: 20240101\r\n"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("delete file: backup\r\n"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("--remove file failed: 20240102\n"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("### remove:/iot/log/20240101\n"), std::string::npos) << out.output;
}

// An unset clock would make every directory look old.
TEST_F(StorageTest, UnsetClockRemovesNothing) {
  // The limit itself counts as a set clock; one second less does not.
  struct Case {
    time_t now;
    bool cleans;
  } cases[] = {{0, false}, {kClockSaneSeconds - 1, false}, {kClockSaneSeconds, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    // Made anew for each case, because a case with an accepted clock removes it.
    root.mkdir("/iot/log/20240101");
    WallAt clock(c.now);
    auto out = run_child(
        [&] {
          WallAt::set(c.now);
          clean_dir_log();
        },
        10000);
    EXPECT_EQ(has("20240101"), !c.cleans);
    // The message and the removal exclude each other: a refused clock prints it and deletes
    // nothing, an accepted one does the reverse.
    EXPECT_EQ(out.output.find("clean_dir_log Date error return\n") != std::string::npos, !c.cleans)
        << out.output;
  }
}

TEST_F(StorageTest, MissingLogRootIsNothingToDo) {
  // rmdir() succeeds only on an empty directory, so this also confirms that the test starts
  // without logs.
  ASSERT_EQ(::rmdir(root.path("/iot/log").c_str()), 0);
  WallAt clock(kJan10Morning);
  clean_dir_log();
  force_clean_log();
  // An empty name asks for the log root itself: neither call may create it again.
  EXPECT_FALSE(has(""));
}

// The guard looks every 61st call and then removes at most the one oldest directory.
TEST_F(StorageTest, GuardRemovesOldestOncePerPeriodWhenShort) {
  // The limit is 5242880 bytes, 5 MiB. Exactly that much is still enough; one byte less triggers a
  // removal.
  struct Case {
    uint64_t free;
    bool cleans;
  } cases[] = {{4 * 1024 * 1024, true},
               {kMinFreeBytes - 1, true},
               {kMinFreeBytes, false},
               {6 * 1024 * 1024, false},
               // a failed reading counts as a full disk
               {0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.free);
    // Restarts the call count. Calls left over from the previous case would otherwise move the
    // look away from the 61st.
    storage_reset_for_test();
    day_dirs(8, 10);
    free_bytes(c.free);
    auto out = run_child(
        [] {
          // Starting at 1 gives 60 calls, one short of a period. The markers printed between the
          // calls show which call produced which output.
          for (int i = 1; i < kGuardPeriod; ++i) check_disk_statfs();
          std::printf("<60>\n");
          check_disk_statfs();
          std::printf("<61>\n");
          for (int i = 1; i < kGuardPeriod; ++i) check_disk_statfs();
          std::printf("<121>\n");
          check_disk_statfs();
        },
        10000);
    // Call 61 removes 20240108 and call 122 removes 20240109. With one directory per look,
    // 20240110 is still there at the end.
    EXPECT_EQ(has("20240108"), !c.cleans);
    EXPECT_EQ(has("20240109"), !c.cleans);
    EXPECT_TRUE(has("20240110"));
    std::string report = "+++ check_root_disk: " + std::to_string(c.free) + " / 5242880\n";
    // The expected text begins with the marker and is compared from the start of the output, so
    // the first 60 calls must print nothing.
    std::string want = "<60>\n" + std::string(c.free == 0 ? "get_free_size statfs failed.\n" : "") +
                       (c.cleans ? "force_clean_log entry ...\n" : "") +
                       (c.cleans ? "force_clean_log remove_id:20240108/20240108\n" : "");
    ASSERT_EQ(out.output.substr(0, want.size()), want) << out.output;
    EXPECT_EQ(out.output.substr(out.output.size() - report.size()), report);
    // The first report has to end exactly where <61> begins, which ties it to the 61st call.
    EXPECT_EQ(out.output.find(report), out.output.find("<61>") - report.size());
    for (int d = 8; d <= 10; ++d) std::filesystem::remove_all(root.path("/iot/log/202401" + two(d)));
  }
}

// The smallest leading number goes first; a name without digits counts as the smallest of all.
TEST_F(StorageTest, OldestDirectoryChoice) {
  // Only leading digits count, so "log2" is treated like "backup". The message shows 1 for such a
  // name, yet it goes before a directory really called "1". A number too long to hold never wins.
  struct Case {
    std::vector<std::string> dirs;
    std::string removed;
    std::string id;
  } cases[] = {
      {{"20240105", "20240103", "20240104"}, "20240103", "20240103"},
      {{"20240101", "backup"}, "backup", "1"},
      {{"7x", "20240101"}, "7x", "7"},
      {{"1", "log2"}, "log2", "1"},
      {{"99999999999999999999999", "20240101"}, "20240101", "20240101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed);
    for (const auto& d : c.dirs) file("/iot/log/" + d + "/00.log", "x");
    // Its leading number 0 would beat the numbered directories if files were considered.
    root.write("/iot/log/0.txt", "a file is never chosen");
    auto out = run_child([] { force_clean_log(); }, 10000);
    for (const auto& d : c.dirs) EXPECT_EQ(has(d), d != c.removed) << d;
    EXPECT_TRUE(has("0.txt"));
    EXPECT_NE(out.output.find("remove_id:" + c.removed + "/" + c.id + "\n"), std::string::npos) << out.output;
    for (const auto& d : c.dirs) std::filesystem::remove_all(root.path("/iot/log/" + d));
  }
}

// Ties: among equal numbers the first listed goes, among names without digits the last listed.
TEST_F(StorageTest, OldestDirectoryTiesFollowListingOrder) {
  // The three tied names rank ahead of the fourth directory, so only the choice among them is
  // open.
  struct Case {
    std::vector<std::string> dirs;
    bool last_wins;
  } cases[] = {{{"20240101a", "20240101b", "20240101c", "20240102"}, false},
               {{"backup", "logs", "x", "20240101"}, true}};
  for (const Case& c : cases) {
    for (const auto& d : c.dirs) root.mkdir("/iot/log/" + d);
    // the order the file system lists them in
    std::vector<std::string> listed;
    // Listing order depends on the file system and need not be sorted, so the expected name is
    // found at run time. Nothing changes the directory between this listing and the removal.
    DIR* dir = ::opendir(root.path("/iot/log").c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* e = ::readdir(dir)) {
      std::string n = e->d_name;
      if (n != "20240102" && n != "20240101" && n[0] != '.') listed.push_back(n);
    }
    ::closedir(dir);
    ASSERT_EQ(listed.size(), 3u);
    std::string want = c.last_wins ? listed.back() : listed.front();
    SCOPED_TRACE(want);
    run_child([] { force_clean_log(); }, 10000);
    for (const auto& d : c.dirs) EXPECT_EQ(has(d), d != want) << d;
    for (const auto& d : c.dirs) std::filesystem::remove_all(root.path("/iot/log/" + d));
  }
}

// The guard chooses "backup" first; the daily clean removes it as well (shown above).
TEST_F(StorageTest, GuardChoosesBackupFirst) {
  day_dirs(9, 10);
  root.mkdir("/iot/log/backup");
  free_bytes(4 * 1024 * 1024);
  // Only the last of these calls looks at the disk, so one directory goes and 20240109 is spared.
  for (int i = 0; i < kGuardPeriod; ++i) check_disk_statfs();
  EXPECT_FALSE(has("backup"));
  EXPECT_TRUE(has("20240109"));
}

// Zero means the directory itself is gone. A nonzero result does not mean nothing happened: d2
// loses a.log although its subdirectory keeps it in place.
TEST_F(StorageTest, RemoveFilesIsNotRecursive) {
  file("/iot/log/d1/a.log", "a");
  file("/iot/log/d1/b.log", "b");
  EXPECT_EQ(remove_files("/iot/log", "d1"), 0);
  EXPECT_FALSE(has("d1"));
  file("/iot/log/d2/a.log", "a");
  file("/iot/log/d2/sub/c.log", "c");
  EXPECT_NE(remove_files("/iot/log", "d2"), 0);
  EXPECT_FALSE(has("d2/a.log"));
  EXPECT_TRUE(has("d2/sub/c.log"));
  EXPECT_NE(remove_files("/iot/log", "missing"), 0);
  EXPECT_NE(remove_files("/iot/log", std::string(600, 'n').c_str()), 0);
}

}  // namespace
