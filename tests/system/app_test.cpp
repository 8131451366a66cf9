// The phone app behind the MCU, against the whole unit under iot-sim on its paced ptys: queries
// the unit answers itself, queries it relays to the MCU and back, the app's control frame
// reaching the motor, and the server address moving the unit to another broker.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_frame.h"
#include "iot-cloud/console.h"
#include "link/frame.h"
#include "support/files.h"
#include "support/link_frame.h"
#include "system/cloud_ask.h"
#include "system/harness.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

using iotsys::kBrokerWait;

using iottest::slurp;

using iotsys::hex_text;

using iottest::frame;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

class App : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world.start()) << world.error();
    ASSERT_TRUE(world.wait_for_imei(&imei, 60s)) << world.logs_tail();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << world.logs_tail();
  }

  // The app sends the frame (again every few seconds while nothing came back) until the unit
  // sends it `want`; true when it did.
  bool ask(const Bytes& q, const Bytes& want, seconds timeout = 30s) {
    int refused = 0;
    const bool answered = world.app_asks(q, want, timeout, &refused);
    EXPECT_EQ(refused, 0) << "the simulator refused the app's frame";
    return answered;
  }

  iotsys::World world;
  std::string imei;
};

TEST_F(App, QueriesAreAnsweredByTheUnitOrThroughTheMcu) {
  // answered by the unit itself
  ASSERT_TRUE(ask(frame(ADDR_UNIT, ADDR_APP, MSG_IMEI), frame(ADDR_APP, ADDR_UNIT, MSG_IMEI, text(imei))))
      << world.ctl("model app rx");
  EXPECT_TRUE(ask(frame(ADDR_UNIT, ADDR_APP, MSG_APP_VERSION),
                  frame(ADDR_APP, ADDR_UNIT, MSG_APP_VERSION, {0x01, 0x02, 0x03, 0x05})));
  // relayed to the MCU, whose answer the unit passes back from itself: the MAC as it is, the
  // backup voltage (3950 mV, big-endian from the MCU) swapped for the app
  EXPECT_TRUE(ask(frame(ADDR_UNIT, ADDR_APP, MSG_BLE_MAC),
                  frame(ADDR_APP, ADDR_UNIT, MSG_BLE_MAC, {0xC0, 0xFF, 0xEE, 0x20, 0x24, 0x05})))
      << world.ctl("model app rx");
  EXPECT_TRUE(ask(frame(ADDR_UNIT, ADDR_APP, MSG_BATTERY_VOLTAGE),
                  frame(ADDR_APP, ADDR_UNIT, MSG_BATTERY_VOLTAGE, {0x6E, 0x0F})))
      << world.ctl("model app rx");
  // relayed to the GD32 board on the bike bus; the board's answer comes back from the unit
  EXPECT_TRUE(ask(frame(ADDR_UNIT, ADDR_APP, MSG_GD32_APP_VERSION),
                  frame(ADDR_APP, ADDR_UNIT, MSG_GD32_APP_VERSION, {3, 0, 1, 2})))
      << world.ctl("model app rx");
}

TEST_F(App, TheAppsControlFrameReachesTheMotorAsDisplayControl) {
  const std::string want = "01 06 F105 ";
  bool seen = false;
  auto end = steady_clock::now() + 30s;
  while (!seen && steady_clock::now() < end) {
    world.ctl("model app send " +
              hex_text(frame(ADDR_DISPLAY, ADDR_APP, MSG_APP_CONTROL, {0x02, 0x00, 0x00, 0x00})));
    seen = world.wait_until([&] { return world.ctl("model gd32 rx").find(want) != std::string::npos; }, 5s);
  }
  EXPECT_TRUE(seen) << world.ctl("model gd32 rx");
  // and nothing of it went to the display as the app's own id
  EXPECT_EQ(world.ctl("model gd32 rx").find("03 04 F103 "), std::string::npos);
}

TEST_F(App, ServerAddressMovesTheUnitToASecondBrokerAfterItsRestart) {
  int second = world.start_second_broker();
  ASSERT_NE(second, 0) << world.error();
  const int starts = std::atoi(world.status()["starts"].c_str());
  const std::string address = "127.0.0.1:" + std::to_string(second);
  // the unit echoes the new address, then restarts
  ASSERT_TRUE(ask(frame(ADDR_UNIT, ADDR_APP, MSG_SERVER_ADDRESS, text(address)),
                  frame(ADDR_APP, ADDR_UNIT, MSG_SERVER_ADDRESS, text(address))))
      << world.ctl("model app rx");
  ASSERT_TRUE(world.wait_until([&] { return std::atoi(world.status()["reboots"].c_str()) >= 1; }, 30s))
      << world.logs_tail();
  ASSERT_TRUE(world.wait_until([&] { return std::atoi(world.status()["starts"].c_str()) > starts; }, 30s));
  const std::string ini = slurp(world.path("/iot/conf/iot.ini"));
  EXPECT_NE(ini.find("MqttOfficialPort=" + std::to_string(second)), std::string::npos) << ini;

  // the restarted unit answers a command on the second broker
  iotcloud::Link moved;
  ASSERT_TRUE(moved.connect("127.0.0.1", second, "", "", kBrokerWait)) << moved.error();
  uint16_t cmd = 0;
  iotcloud::Bytes body;
  std::string err;
  ASSERT_TRUE(iotcloud::command_from_words({"echo", "5A"}, &cmd, &body, &err)) << err;
  const std::string payload = iotcloud::hex(iotcloud::cmd_frame(iotcloud::fresh_message_id(), 6, cmd, body));
  const iotcloud::Message m =
      iotsys::ask_unit(world, moved, imei,
                       {cloud::kTopicCmdReq,
                        cloud::kTopicCmdResp,
                        payload,
                        60s,
                        [&](const iotcloud::Message& r) { return iotcloud::confirmed(r, cmd, body); },
                        {}});
  EXPECT_FALSE(m.topic.empty()) << "the unit never answered on the second broker";
  moved.close();
}

// Anyone within BLE range can send the app's frames. A server address whose host is not a listed
// broker (the sandbox lists its official host, 127.0.0.1; "localhost" reaches the same machine
// under another name) is refused: the unit stays on its broker and the other one never sees it.
TEST_F(App, TheAppCannotMoveTheUnitToAnUnlistedBroker) {
  int second = world.start_second_broker();
  ASSERT_NE(second, 0) << world.error();
  const std::string before = slurp(world.path("/iot/conf/iot.ini"));
  ASSERT_TRUE(ask(frame(ADDR_UNIT, ADDR_APP, MSG_SERVER_ADDRESS, text("localhost:" + std::to_string(second))),
                  frame(ADDR_APP, ADDR_UNIT, MSG_SERVER_ADDRESS, {0x02, 0x00})))
      << world.ctl("model app rx");
  EXPECT_EQ(slurp(world.path("/iot/conf/iot.ini")), before);
  EXPECT_EQ(world.status()["reboots"], "0");
  EXPECT_EQ(slurp(world.dir() + "/mosquitto2.log").find(imei), std::string::npos);
  // still on its own broker: it answers a command there
  ASSERT_TRUE(world.subscribe("ar/ebike/devices/" + imei + "/cmd/response/#"));
  const std::string payload =
      iotcloud::hex(iotcloud::cmd_frame(iotcloud::fresh_message_id(), 6, cloud::kCmdDiagnosis, {0x5A}));
  bool answered = false;
  auto end = steady_clock::now() + 60s;
  while (!answered && steady_clock::now() < end) {
    EXPECT_TRUE(world.publish("ar/ebike/devices/" + imei + "/cmd/request/stay1", payload));
    answered = world.wait_for_mqtt("cmd/response/stay1 ", 5s);
  }
  EXPECT_TRUE(answered) << world.logs_tail();
}

TEST_F(App, AnUnusableServerAddressChangesNothing) {
  const std::string before = slurp(world.path("/iot/conf/iot.ini"));
  ASSERT_TRUE(ask(frame(ADDR_UNIT, ADDR_APP, MSG_SERVER_ADDRESS, text("127.0.0.1:0")),
                  frame(ADDR_APP, ADDR_UNIT, MSG_SERVER_ADDRESS, {0x02, 0x00})))
      << world.ctl("model app rx");
  EXPECT_EQ(slurp(world.path("/iot/conf/iot.ini")), before);
  EXPECT_EQ(world.status()["reboots"], "0");
}

// A unit whose broker setting names a host off its allow-list (here the list names another host
// than the sandbox's broker) never opens a session there: no client with its IMEI, user name and
// password is ever made.
TEST(AppBroker, AUnitNeverLogsInToAnUnlistedBroker) {
  iotsys::World world;
  iotsys::SimOptions opt;
  opt.sim_args = {"--ini", "MqttHostAllow=mqtt.ebike.example"};
  ASSERT_TRUE(world.start(opt)) << world.error();
  // the unit's first dial: refused by the unit, or (were it not) a login at the broker
  const std::string console = world.path("/run/console.log");
  ASSERT_TRUE(world.wait_until(
      [&] {
        std::string c = slurp(console);
        return c.find("is not an allowed broker") != std::string::npos ||
               c.find("#service--> ") != std::string::npos;
      },
      60s))
      << world.logs_tail();
  EXPECT_EQ(slurp(console).find("#service--> "), std::string::npos) << world.logs_tail();
  EXPECT_EQ(world.status()["reboots"], "0");
}

}  // namespace
