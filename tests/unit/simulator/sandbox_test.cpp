// The sample iot.ini the simulator lays out, and why a model's start failed.
#include "simulator/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "simulator/dir_watch.h"
#include "simulator/root_lock.h"
#include "support/files.h"
#include "support/temp_root.h"

namespace {

using iottest::count_of;

// The unit reads the first line of a key: a setting given for a key of the sample must be the
// only line of that key, or it has no effect.
TEST(SandboxIni, AGivenKeyReplacesTheSamplesLineAndNewKeysFollow) {
  iottest::TempRoot root;
  ASSERT_EQ(sim::sandbox_ini_add("ReportingInterval=5"), 0);
  ASSERT_EQ(sim::sandbox_ini_add("MqttOfflineStore=1"), 0);
  ASSERT_EQ(sim::sandbox_ini_add("MqttOfflineStore=0"), 0);  // given twice: the later one holds
  ASSERT_EQ(sim::sandbox_ini_add("MqttPort=18830"), 0);
  EXPECT_NE(sim::sandbox_ini_add("Bad=two\nlines"), 0);
  sim::SandboxOptions o;
  o.root = root.dir().c_str();
  ASSERT_EQ(sim::sandbox_layout(o), 0);
  const std::string ini = root.read("/iot/conf/iot.ini");
  EXPECT_EQ(count_of(ini, "\nReportingInterval="), 1u) << ini;
  EXPECT_NE(ini.find("\nReportingInterval=5\n"), std::string::npos) << ini;
  EXPECT_EQ(count_of(ini, "\nMqttPort="), 1u) << ini;
  EXPECT_NE(ini.find("\nMqttPort=18830\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("\nMqttTestPort=1883\n"), std::string::npos) << "other keys keep the sample's value";
  EXPECT_EQ(count_of(ini, "\nMqttOfflineStore="), 1u) << ini;
  EXPECT_NE(ini.find("\nMqttOfflineStore=0\n"), std::string::npos) << ini;
  EXPECT_LT(ini.find("\nchecknv=1\n"), ini.find("\nMqttOfflineStore=")) << "new keys after the sample";
}

// A failed watch says which call failed, with the error and the limit to raise.
TEST(DirWatch, AFailureNamesTheCallTheErrorAndTheLimit) {
  // no descriptor left for the process: inotify_init1 fails as it does at the user's limit
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe);  // every descriptor from here on is refused
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const int rc = sim::dir_watch_add(
      "/tmp", 0x8, [](const char*, uint32_t, void*) {}, nullptr);
  const int err = errno;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, EMFILE);
  EXPECT_EQ(std::string(sim::dir_watch_error()),
            "inotify_init1: Too many open files (fs.inotify.max_user_instances, or the open-file limit)");
  sim::dir_watch_close();
}

// The lock on a root is exclusive between open files, so a second holder in this very process
// is refused just as a second iot-sim is, and told who holds it.
TEST(RootLock, ASecondHolderIsRefusedAndToldThePid) {
  iottest::TempRoot root;
  pid_t holder = -2;
  const int first = sim::root_lock(root.dir().c_str(), &holder);
  ASSERT_GE(first, 0);
  EXPECT_EQ(root.read("/run/iot-sim.lock"), std::to_string(getpid()) + "\n");
  EXPECT_EQ(sim::root_lock(root.dir().c_str(), &holder), -1);
  EXPECT_EQ(holder, getpid());
  ::close(first);  // the holder ended: the root is free again
  const int again = sim::root_lock(root.dir().c_str(), &holder);
  EXPECT_GE(again, 0);
  if (again >= 0) ::close(again);
  EXPECT_EQ(sim::root_lock("/proc/no-such-root", &holder), -1);
  EXPECT_EQ(holder, -1) << "not held: could not be made";
}

}  // namespace
