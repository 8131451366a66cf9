// The ARMv7 build on this machine: iot-sim runs the armhf launcher under qemu-arm as the unit,
// with the armhf library installed in its sandbox and a real broker beside it. The unit must get
// through its start-up sequence as on the module: the launcher's load line, the version banner,
// the last start-up command (the out-of-memory exemption) and an hour log file, and stay up.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>

#include "system/harness.h"

namespace {

using namespace std::chrono_literals;

// Emulation is several times slower than the machine and CI may have 2 cores: these bound a
// hang, they are not figures the test checks.
constexpr auto kLoadDeadline = 60s;
constexpr auto kStartUpDeadline = 120s;

const std::string kArmhfDir = IOT_ARMHF_DIR;

// Hour files "<root>/iot/log/YYYYMMDD/HH.log"; the last one found, or empty.
std::string find_hour_file(const std::string& log_dir) {
  static const std::regex day("^[0-9]{8}$");
  static const std::regex hour("^[0-9]{2}\\.log$");
  std::string found;
  DIR* d = opendir(log_dir.c_str());
  if (d == nullptr) return found;
  while (dirent* e = readdir(d)) {
    if (!std::regex_match(e->d_name, day)) continue;
    std::string sub = log_dir + "/" + e->d_name;
    DIR* h = opendir(sub.c_str());
    if (h == nullptr) continue;
    while (dirent* f = readdir(h)) {
      if (std::regex_match(f->d_name, hour)) found = sub + "/" + f->d_name;
    }
    closedir(h);
  }
  closedir(d);
  return found;
}

std::string exe_of(const std::string& pid) {
  char buf[512] = {};
  ssize_t n = readlink(("/proc/" + pid + "/exe").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(ArmhfSmoke, ArmhfUnitStartsUnderQemuAgainstTheSimulator) {
  iotsys::World world;
  // iot-sim starts its unit as "<launcher> --root DIR": a wrapper puts qemu-arm in front (no -L:
  // the armhf loader and libraries are found at their multiarch paths).
  const std::string wrapper = world.dir() + "/armhf-launcher";
  {
    std::ofstream w(wrapper);
    w << "#!/bin/sh\nexec " << IOT_QEMU_ARM << " " << kArmhfDir << "/iot-launcher \"$@\"\n";
  }
  ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
  iotsys::SimOptions opt;
  opt.launcher = wrapper;
  opt.lib = kArmhfDir + "/libIotSvr.so";
  ASSERT_TRUE(world.start(opt)) << world.error();

  EXPECT_TRUE(world.wait_for_text(
      "/run/console.log", "Runing lib:" + world.root() + "/iot/lib/libIotSvr.so,nt[1]", kLoadDeadline))
      << world.logs_tail();
  EXPECT_TRUE(world.wait_for_text("/run/console.log", "IoT Version:", kLoadDeadline)) << world.logs_tail();
  ASSERT_TRUE(world.wait_for_text("/run/commands.log", "oom_adj", kStartUpDeadline)) << world.logs_tail();

  // The MQTT library is loaded at the connect (the ARM build of the plain variant): the session
  // gets its subscriptions acknowledged by the broker.
  EXPECT_TRUE(world.wait_for_text("/run/console.log", "/onSubscribe_Success", kStartUpDeadline))
      << world.logs_tail();

  std::string hour_file = find_hour_file(world.path("/iot/log"));
  ASSERT_FALSE(hour_file.empty()) << "no hour log file under /iot/log";
  struct stat st {};
  ASSERT_EQ(stat(hour_file.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0) << hour_file;

  // The unit that started is the emulated ARM process, it is still up and it never crashed.
  auto status = world.status();
  EXPECT_EQ(status["unit_running"], "1");
  EXPECT_EQ(status["starts"], "1");
  EXPECT_EQ(status["crashes"], "0");
  EXPECT_EQ(exe_of(status["unit_pid"]), IOT_QEMU_ARM);
}

}  // namespace
