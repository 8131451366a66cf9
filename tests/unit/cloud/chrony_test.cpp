// The time exchange against a real NTP server: chronyd from Debian in the foreground on a
// loopback port, clock control off, serving its local clock; ended by its PID.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "cloud/sntp.h"
#include "cloud_fixture.h"
#include "platform/os.h"
#include "support/child.h"
#include "support/ports.h"

namespace {

class Chronyd {
 public:
  explicit Chronyd(const std::string& dir) : port_(iottest::pick_loopback_port(SOCK_DGRAM)) {
    std::string conf = dir + "/chrony.conf";
    std::ofstream(conf) << "port " << port_ << "\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 10\n"
                        << "cmdport 0\npidfile " << dir << "/chronyd.pid\n";
    std::string log = dir + "/chronyd.log";
    pid_ = iottest::spawn_logged({"/usr/sbin/chronyd", "-d", "-x", "-f", conf}, log);
  }
  ~Chronyd() { iottest::end_child(pid_); }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  pid_t pid_ = -1;
};

class ChronyPeer : public cloudtest::CloudTest {
 protected:
  void TearDown() override {
    sntp_set_wait_ms_for_test(1000);
    platform::set_wall(timespec{::time(nullptr), 0});
    CloudTest::TearDown();
  }
};

TEST_F(ChronyPeer, UnitClockIsSetFromChronydAndTheMachineClockIsNot) {
  if (::access("/usr/sbin/chronyd", X_OK) != 0)
    GTEST_SKIP() << "chronyd not installed: a test peer, installed by scripts/setup --peers (and in CI)";
  Chronyd peer(root_.dir());
  platform::set_wall(timespec{1000000, 0});  // the unit's clock far in the past
  sntp_set_wait_ms_for_test(500);
  bool set = false;
  // chronyd needs a moment before it listens; the unit's thread would simply try again.
  for (int i = 0; i < 50 && !set; ++i) {
    set = sntp_start(peer.server().c_str(), 0) == 1;
    if (!set) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(set);
  time_t machine = ::time(nullptr);
  EXPECT_LT(std::labs(static_cast<long>(platform::wall_seconds() - machine)), 5L)
      << "the unit's clock now reads chronyd's time";
  EXPECT_GT(machine, 1700000000) << "the machine's clock was never moved";
}

}  // namespace
