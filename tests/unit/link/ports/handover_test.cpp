// Closing, reopening and restarting the MCU port's reader while it waits on the line: no byte
// may go to another file or to a reader that is on its way out, and a port works whatever
// descriptor numbers the host left free.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "link/frame.h"
#include "link/mcu.h"
#include "port_env.h"

namespace porttest {
namespace {

using std::chrono::milliseconds;

// Descriptors of this process that are open on the given device path.
std::set<int> fds_open_on(const std::string& path) {
  std::set<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    char target[256];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (path == target) out.insert(std::atoi(e->d_name));
  }
  ::closedir(d);
  return out;
}

Bytes battery_frame(uint8_t n) { return frame(ADDR_UNIT, ADDR_MCU, MSG_BATTERY_VOLTAGE, {n, 0}); }

// The port still carries frames both ways.
void expect_port_works(uint8_t marker) {
  mcu_seen_clear();
  mcu_line().write(battery_frame(marker));
  ASSERT_TRUE(mcu_wait_frames(1, 5000));
  {
    std::lock_guard<std::mutex> lk(mcu_seen().m);
    EXPECT_EQ(mcu_seen().frames.back()[kOffPayload], marker);
  }
  mcu_line().read_for(300, 300);
  set_power_key_line(1);
  EXPECT_FALSE(await_frame(mcu_line(), MSG_ACC_IO_STATUS, 3000).empty());
  mcu_seen_clear();
}

TEST(PortHandover, CloseWhileTheReaderWaitsLosesNoByteOfTheNextFile) {
  std::set<int> before = fds_open_on(mcu_line().slave_path());
  std::this_thread::sleep_for(milliseconds(200));  // the reader is back waiting on an idle line
  CloseMCUCom();
  std::set<int> after = fds_open_on(mcu_line().slave_path());
  std::vector<int> gone;
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
  ASSERT_EQ(gone.size(), 1U);
  // the next file to take the number: a pipe with one byte in it
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  int next = gone[0];
  if (p[1] == next) {  // the write end took it: move that end out of the way
    p[1] = ::fcntl(next, F_DUPFD_CLOEXEC, next + 1);
    ASSERT_GE(p[1], 0);
  }
  if (p[0] != next) {
    ASSERT_EQ(::dup3(p[0], next, O_CLOEXEC), next);
  }
  const char mark = 'X';
  ASSERT_EQ(::write(p[1], &mark, 1), 1);
  // the MCU talks on the closed line meanwhile
  mcu_line().write(battery_frame(0x51));
  std::this_thread::sleep_for(milliseconds(500));
  char got = 0;
  EXPECT_EQ(::read(next, &got, 1), 1);
  EXPECT_EQ(got, mark);
  ::close(next);
  if (p[0] != next) ::close(p[0]);
  ::close(p[1]);
  ASSERT_EQ(OpenMCUCom(), 1);
  expect_port_works(0x52);
}

// The old reader and the new one would race for the first bytes; a few rounds make a stolen
// byte show.
TEST(PortHandover, ReaderRestartedAtOnceHandlesEveryFrame) {
  for (int round = 0; round < 5; ++round) {
    mcu_seen_clear();
    std::this_thread::sleep_for(milliseconds(200));  // the reader waits on an idle line
    ble_recv_thread_destroy();
    ble_recv_thread_create();
    Bytes burst;
    for (uint8_t i = 0; i < 20; ++i) {
      Bytes f = battery_frame(i);
      burst.insert(burst.end(), f.begin(), f.end());
    }
    mcu_line().write(burst);
    EXPECT_TRUE(mcu_wait_frames(20, 5000)) << "round " << round;
    std::this_thread::sleep_for(milliseconds(200));
    std::vector<int> seen;
    {
      std::lock_guard<std::mutex> lk(mcu_seen().m);
      for (const Bytes& f : mcu_seen().frames) seen.push_back(f[kOffPayload]);
    }
    std::sort(seen.begin(), seen.end());
    std::vector<int> want(20);
    for (int i = 0; i < 20; ++i) want[static_cast<size_t>(i)] = i;
    ASSERT_EQ(seen, want) << "round " << round;
  }
  mcu_seen_clear();
}

TEST(PortHandover, PortOpenedWhileStdinIsClosedWorks) {
  CloseMCUCom();
  int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved, 3);
  ::close(0);
  ASSERT_EQ(OpenMCUCom(), 1);
  expect_port_works(0x61);
  CloseMCUCom();
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_EQ(OpenMCUCom(), 1);
  expect_port_works(0x62);
}

}  // namespace
}  // namespace porttest
