// The unit's clock set by the simulator's time responder: the sample iot.ini names it, and an
// offset given to it moves the unit's clock, as seen in the hour logs the unit writes.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "simulator/ctl_client.h"
#include "support/files.h"
#include "system/harness.h"

namespace {

using namespace std::chrono_literals;

using iottest::slurp;

// "/iot/log/YYYYMMDD/HH.log" of a wall-clock second, in the local time the unit uses.
std::string hour_log(time_t t) {
  tm lt{};
  ::localtime_r(&t, &lt);
  char p[64];
  std::strftime(p, sizeof p, "/iot/log/%Y%m%d/%H.log", &lt);
  return p;
}

TEST(TimeResponder, OffsetMovesTheUnitsClock) {
  iotsys::World world;
  ASSERT_TRUE(world.start()) << world.error();
  const std::string ini = slurp(world.path("/iot/conf/iot.ini"));
  const std::string port = world.ctl("model ntp status");
  ASSERT_NE(port.find("port="), std::string::npos) << port;
  const std::string named = "NtpServer1=127.0.0.1:" + port.substr(5, port.find('\n') - 5) + "\n";
  EXPECT_NE(ini.find("\n" + named), std::string::npos) << ini;

  // The unit syncs once at start: stopped, the offset set, started again.
  world.ctl("unit stop");
  ASSERT_TRUE(world.wait_for_status("unit_running", "0", 20s));
  int rc = 0;
  world.ctl("model ntp offset 3600", &rc);
  ASSERT_EQ(rc, simctl::kOk);
  world.ctl("unit start");
  // Lines written after the sync land in the hour log an hour ahead of the machine's clock.
  auto ahead_log = [&] {
    const time_t now = ::time(nullptr);
    for (time_t t : {now + 3600 - 1, now + 3600, now + 3600 + 1}) {
      if (!slurp(world.path(hour_log(t))).empty()) return true;
    }
    return false;
  };
  EXPECT_TRUE(world.wait_until(ahead_log, 60s)) << "no " << hour_log(::time(nullptr) + 3600) << "; files:\n"
                                                << world.ctl("files /iot/log") << world.logs_tail();
  const std::string st = world.ctl("model ntp status");
  EXPECT_NE(st.find("\noffset=3600\n"), std::string::npos) << st;
  EXPECT_EQ(st.find("\nanswered=0\n"), std::string::npos) << st;
}

}  // namespace
