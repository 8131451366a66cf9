// The unit coming online in the sandbox: identities, APN, data call, route and DNS, signal
// polls; a dropped call redialled, a registration loss, an NV correction ending in a reboot.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lte/lte.h"
#include "platform/os.h"
#include "system/harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char kRoute[] = "ip route add default via 10.64.12.7 dev rmnet_data0";

class Modem : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << world.logs_tail();
  }
  std::map<std::string, std::string> modem() {
    std::map<std::string, std::string> m;
    std::istringstream in(world.ctl("model modem status"));
    std::string line;
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
  }
  bool modem_has(const std::string& key, const std::string& value, std::chrono::milliseconds t) {
    return world.wait_until([&] { return modem()[key] == value; }, t);
  }
  void ctl_ok(const std::string& req) {
    int rc = -1;
    world.ctl(req, &rc);
    ASSERT_EQ(rc, 0) << req;
  }
  iotsys::World world;
};

TEST_F(Modem, BringUpToADataCall) {
  auto t0 = Clock::now();
  ASSERT_TRUE(world.start()) << world.error();
  ASSERT_TRUE(world.wait_for_text("/run/commands.log", kRoute, 30s));
  auto up = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  std::printf("figure: iot-sim start to route installed: %lld ms\n", static_cast<long long>(up.count()));
  EXPECT_TRUE(
      world.wait_for_text("/etc/resolv.conf", "nameserver 211.136.17.107\nnameserver 211.136.20.203\n", 20s));
  EXPECT_TRUE(world.wait_for_text("/run/console.log", "KS_WWAN_StartDataCall ret=0!", 20s));
  // IMSI 46000...: the first row's APN, no credentials
  auto m = modem();
  EXPECT_EQ(m["apn"], "cmnet");
  EXPECT_EQ(m["connected"], "1");
  EXPECT_TRUE(world.wait_for_text("/iot/conf/sn_list.txt",
                                  "89860012345678901234;MG2307150012345;861234567890123;", 30s));
  // the signal is polled by AT+CSQ
  EXPECT_TRUE(world.wait_for_port_bytes("smd7", "AT+CSQ\r\n", 0, 20s));
}

TEST_F(Modem, DroppedCallIsRedialledAndRegistrationLossReleasesIt) {
  ASSERT_TRUE(world.start()) << world.error();
  ASSERT_TRUE(world.wait_for_text("/run/commands.log", kRoute, 30s));
  ASSERT_TRUE(modem_has("connected", "1", 30s));
  int starts = std::stoi(modem()["starts"]);
  ctl_ok("model modem drop");
  // the supervision redials at its fourth cycle without a call; the new call replaces the route
  EXPECT_TRUE(modem_has("starts", std::to_string(starts + 1), 40s));
  EXPECT_TRUE(world.wait_for_text("/run/commands.log", std::string("ip route del default\n") + kRoute, 40s));
  EXPECT_TRUE(modem_has("connected", "1", 30s));

  auto stops = modem()["stops"];
  ctl_ok("model modem reg searching");
  EXPECT_TRUE(world.wait_until([&] { return modem()["stops"] != stops; }, 5s)) << "released at once";
  ctl_ok("model modem reg home");
  EXPECT_TRUE(modem_has("connected", "1", 40s));
}

TEST_F(Modem, NvCorrectionEndsInARebootAfterWhichAllIsCorrect) {
  ASSERT_TRUE(world.start()) << world.error();
  // the modem's item is wrong before the unit's check reads it (5 s after its start-up)
  ctl_ok("unit stop");
  ctl_ok("model modem nv 850 0002");
  ctl_ok("unit start");
  ASSERT_TRUE(world.wait_for_status("starts", "2", 30s));
  // written, read back, and the unit restarts 5 s after the last item; iot-sim starts it again
  EXPECT_TRUE(world.wait_for_status("starts", "3", 60s));
  EXPECT_EQ(modem()["nv850"], "0001");
  EXPECT_TRUE(world.wait_for_text("/run/console.log", "check  NV success, don't need reboot system.", 40s));
  EXPECT_EQ(world.status()["starts"], "3");
}

// A service taken down by a scenario stays down only until "up" or the unit's next start: the
// restarted unit dials again over a modem whose services run.
TEST_F(Modem, ServiceDownIsUndoneByUpOrAUnitRestart) {
  ASSERT_TRUE(world.start()) << world.error();
  ASSERT_TRUE(modem_has("connected", "1", 30s));
  ctl_ok("model modem down dms");
  EXPECT_EQ(modem()["down"], "dms");
  ctl_ok("model modem up dms");
  EXPECT_EQ(modem()["down"], "");

  ctl_ok("model modem down wds");
  EXPECT_EQ(modem()["down"], "wds");
  int starts = std::stoi(modem()["starts"]);
  ctl_ok("unit stop");
  ASSERT_TRUE(world.wait_for_status("unit_running", "0", 20s));
  ctl_ok("unit start");
  EXPECT_TRUE(modem_has("starts", std::to_string(starts + 1), 40s)) << "the restarted unit dials again";
  EXPECT_TRUE(modem_has("connected", "1", 30s));
  EXPECT_EQ(modem()["down"], "");
}

// Units side by side need identities of their own: the modem answers with the ones derived
// from --imei, and the unit files and uses them.
TEST_F(Modem, UnitTakesTheIdentitiesDerivedFromItsImei) {
  iotsys::SimOptions opt;
  opt.sim_args = {"--imei", "861234567890999"};
  ASSERT_TRUE(world.start(opt)) << world.error();
  EXPECT_TRUE(world.wait_for_text("/iot/conf/sn_list.txt",
                                  "89860861234567890999;MG1234567890999;861234567890999;", 30s));
  EXPECT_TRUE(world.wait_for_text("/run/console.log", "861234567890999", 30s));
}

// The AT channel against the simulator's interpreter (echo, then the answer 30 ms later): the
// exchange time is printed as a figure, the replies are checked.
TEST_F(Modem, AtExchangesWithTheSimulatedModem) {
  iotsys::SimOptions opt;
  opt.unit = false;
  opt.broker = false;
  ASSERT_TRUE(world.start(opt)) << world.error();
  platform::set_root(world.root().c_str());
  std::vector<long long> us;
  for (int i = 0; i < 21; ++i) {
    char reply[128] = {};
    auto t0 = Clock::now();
    int r = exec_at("AT+CSQ\r\n", reply, 124);
    us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
    ASSERT_GT(r, 0);
    EXPECT_NE(std::string(reply).find("AT+CSQ\r\n\r\n+CSQ: 23,99"), std::string::npos) << reply;
  }
  std::sort(us.begin(), us.end());
  std::printf("figure: AT exchange with the simulated modem, median of %zu: %lld us (min %lld, max %lld)\n",
              us.size(), us[us.size() / 2], us.front(), us.back());
  platform::set_root("");
}

}  // namespace
