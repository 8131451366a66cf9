// The cloud road end to end: the unit (launcher and library under iot-sim) against a real
// mosquitto, the test acting as the cloud through the console's code and as the bike through
// the simulator's models.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "cloud/cloud_frame.h"
#include "iot-cloud/console.h"
#include "system/harness.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

std::string read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The value of "key N" in a model's state text.
long state_value(const std::string& state, const std::string& key) {
  size_t at = state.find(key + " ");
  return at == std::string::npos ? -1 : std::stol(state.substr(at + key.size() + 1));
}

class Cloud : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world.start()) << world.error();
    // The unit prints the IMEI it connects with; every topic carries it.
    ASSERT_TRUE(world.wait_until(
        [&] {
          std::string c = read_file(world.path("/run/console.log"));
          size_t at = c.find("#imei--> ");
          if (at == std::string::npos) return false;
          imei = c.substr(at + 9, 15);
          return imei.size() == 15;
        },
        60s))
        << world.logs_tail();
    ASSERT_TRUE(cloud.connect("127.0.0.1", world.broker_port())) << cloud.error();
  }
  void TearDown() override {
    cloud.close();
    if (HasFailure()) std::cerr << world.logs_tail();
  }
  // Sends a request and returns the matching response (empty topic when none came in time).
  iotcloud::Message ask(const char* req_pattern, const char* resp_pattern, const iotcloud::Bytes& frame,
                        seconds timeout = 20s) {
    std::string id = iotcloud::fresh_request_id();
    std::string resp = iotcloud::topic_of(resp_pattern, imei, id);
    EXPECT_TRUE(cloud.subscribe(resp));
    std::string req = iotcloud::topic_of(req_pattern, imei);
    req = req.substr(0, req.size() - 1) + id;
    auto end = steady_clock::now() + timeout;
    iotcloud::Message m;
    // The unit may still be subscribing: ask again every few seconds until it answers.
    while (steady_clock::now() < end) {
      EXPECT_TRUE(cloud.publish(req, iotcloud::hex(frame)));
      auto retry = std::min(end, steady_clock::now() + 5s);
      while (cloud.next(&m, retry)) {
        if (m.topic == resp) return m;
      }
    }
    return {};
  }
  iotcloud::Message command(const std::vector<std::string>& words) {
    uint16_t cmd = 0;
    iotcloud::Bytes body;
    std::string err;
    EXPECT_TRUE(iotcloud::command_from_words(words, &cmd, &body, &err)) << err;
    last_cmd = cmd;
    last_body = body;
    return ask(cloud::kTopicCmdReq, cloud::kTopicCmdResp,
               iotcloud::cmd_frame(iotcloud::fresh_message_id(), 6, cmd, body));
  }
  bool confirmed(const iotcloud::Message& m) { return iotcloud::confirmed(m, last_cmd, last_body); }
  std::string model(const std::string& req) { return world.ctl("model " + req); }

  iotsys::World world;
  iotcloud::Link cloud;
  std::string imei;
  uint16_t last_cmd = 0;
  iotcloud::Bytes last_body;
};

TEST_F(Cloud, EchoIntervalAndTelemetry) {
  auto echo = command({"echo", "0102030405"});
  ASSERT_FALSE(echo.topic.empty()) << "no answer to echo";
  EXPECT_TRUE(confirmed(echo)) << iotcloud::to_json(echo);

  // A short interval: telemetry every 2 s, carrying the interval and the bike's values. The
  // report thread raises intervals below 10 once, 15 s after it starts (before the IMEI line
  // above): the order is given after that.
  std::this_thread::sleep_for(16s);
  ASSERT_TRUE(confirmed(command({"interval", "2"})));
  model("gd32 ride 20");
  ASSERT_TRUE(cloud.subscribe(iotcloud::topic_of(cloud::kTopicCommonData, imei)));
  iotcloud::Message t;
  int records = 0;
  auto end = steady_clock::now() + 60s;
  std::string json;
  while (records < 3 && cloud.next(&t, end)) {
    if (t.topic != iotcloud::topic_of(cloud::kTopicCommonData, imei)) continue;
    json = iotcloud::to_json(t);
    if (json.find("\"report_interval_s\":2") != std::string::npos) ++records;
  }
  EXPECT_EQ(records, 3) << json;
  EXPECT_NE(json.find("\"constant_a\":1"), std::string::npos) << json;
}

TEST_F(Cloud, MotorLockRoadToTheSimulatedMotorAndBack) {
  if (world.status()["models"].find("gd32") == std::string::npos)
    GTEST_SKIP() << "iot-sim has no bike-bus model yet";
  // Motor lock: the cloud's order reaches the simulated motor, which confirms it.
  auto lock = command({"lock"});
  EXPECT_TRUE(confirmed(lock)) << iotcloud::to_json(lock);
  EXPECT_EQ(state_value(model("gd32 state"), "locked"), 1) << model("gd32 state");
  auto unlock = command({"unlock"});
  EXPECT_TRUE(confirmed(unlock)) << iotcloud::to_json(unlock);
  EXPECT_EQ(state_value(model("gd32 state"), "locked"), 0);
}

TEST_F(Cloud, ExtraDataWithTheBikeOnAndOff) {
  auto on = ask(cloud::kTopicExtraReq, cloud::kTopicExtraResp, iotcloud::extra_frame(1));
  ASSERT_FALSE(on.topic.empty());
  EXPECT_NE(iotcloud::to_json(on).find("\"unit_type\":\"Nodo20\""), std::string::npos)
      << iotcloud::to_json(on);
  model("gd32 power off");
  auto off = ask(cloud::kTopicExtraReq, cloud::kTopicExtraResp, iotcloud::extra_frame(2), 40s);
  ASSERT_FALSE(off.topic.empty());
  EXPECT_NE(iotcloud::to_json(off).find("\"motor_serial\":null"), std::string::npos)
      << iotcloud::to_json(off);
}

}  // namespace
