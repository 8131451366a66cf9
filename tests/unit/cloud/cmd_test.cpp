#include "cloud/cmd.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "cloud/queue.h"
#include "cloud_fixture.h"
#include "config/config.h"
#include "iotsvr.h"
#include "platform/os.h"
#include "support/cloud_frames.h"
#include "support/temp_root.h"

namespace {

using cloudtest::hex;
using cloudtest::published;
using cloudtest::unhex;

const std::string kRespTopic = std::string("ar/ebike/devices/") + cloudtest::kImei + "/cmd/response/";

constexpr uint8_t kTarget = 0x5A;

// A request: version, message id 11 22 33 44, target 0x5A, command id, length, body.
std::vector<uint8_t> request(uint16_t cmd, const std::vector<uint8_t>& body, int claimed = -1) {
  return iottest::cloud_command(kTarget, cmd, body, claimed);
}

// The response the unit must send for a request of command cmd with the given body.
std::vector<uint8_t> response(uint16_t cmd, const std::vector<uint8_t>& body) {
  return iottest::cloud_command(kTarget, cmd, body);
}

struct BikeCall {
  char op;
  uint8_t c0, c1;
};
std::vector<BikeCall> g_bike;
uint16_t g_bike_result = 1;

// The letter is a template parameter, so each link gets a function of its own and the log shows
// which link was called.
template <char Op>
int bike_op(const uint8_t* c, uint16_t* result) {
  g_bike.push_back({Op, c[0], c[1]});
  *result = g_bike_result;
  // The outcome travels through the result pointer; the return value is 1 even when the test picks
  // outcome 0.
  return 1;
}

class Commands : public cloudtest::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    CloudLinks l = cloudtest::base_links();
    l.get_ctrl_lock_info = bike_op<'L'>;
    l.get_ctrl_light_info = bike_op<'F'>;
    l.get_ctrl_ecu_info = bike_op<'E'>;
    cloud_links_set_for_test(&l);
    load_config(
        "ReportingInterval=60\nMqttHost=old.example\nMqttPort=1883\nMqttPing=60\n"
        "MqttUserName=olduser\nMqttUserPass=oldpass\nMqttHostAllow=old.example,mask.example\n");
    g_bike.clear();
    g_bike_result = 1;
  }
  static void run(const std::string& id, const std::vector<uint8_t>& f) {
    iot_cmd_task_handle(id.c_str(), f.data(), static_cast<int>(f.size()));
  }
};

// The bike's outcome comes back as 16 bits, low byte first: 1 is answered as 01 00, or as just 01
// when the request body had one byte.
TEST_F(Commands, BikeCommandsPassTheBodyAndAnswerTheOutcome) {
  struct Case {
    uint16_t cmd;
    char op;
    std::vector<uint8_t> body;
    uint16_t bike;
    std::vector<uint8_t> want_body;
  } cases[] = {
      {2, 'L', {0x01, 0x00}, 1, {0x01, 0x00}},
      {2, 'L', {0x00, 0x00}, 0, {0x00, 0x00}},
      {3, 'F', {0x01, 0x02}, 1, {0x01, 0x00}},
      {1, 'E', {0x01}, 1, {0x01}},  // a 1-byte body gets the single byte
      {1, 'E', {0x00}, 0, {0x00}},
  };
  for (const Case& c : cases) {
    // Both logs are emptied for each case, so the size checks below count this case alone.
    cloudtest::clear_published();
    g_bike.clear();
    g_bike_result = c.bike;
    run("77", request(c.cmd, c.body));
    ASSERT_EQ(g_bike.size(), 1u) << c.cmd;
    EXPECT_EQ(g_bike[0].op, c.op);
    EXPECT_EQ(g_bike[0].c0, c.body[0]);
    // A 1-byte body has no second byte to compare with c1.
    if (c.body.size() > 1) {
      EXPECT_EQ(g_bike[0].c1, c.body[1]);
    }
    auto p = published();
    ASSERT_EQ(p.size(), 1u) << c.cmd;
    EXPECT_EQ(p[0].topic, kRespTopic + "77");
    EXPECT_EQ(p[0].payload, hex(response(c.cmd, c.want_body))) << c.cmd;
  }
  // The motor lock answer is 15 bytes: 30 characters.
  EXPECT_EQ(hex(response(2, {1, 0})).size(), 30u);
}

TEST_F(Commands, EchoIntervalAndSilentCommands) {
  run("1", request(1001, {0xDE, 0xAD, 0xBE, 0xEF, 0x01}));
  // 0x1E is 30, which replaces the 60 loaded in SetUp.
  run("2", request(1002, {0x1E}));
  EXPECT_EQ(get_mqtt_report_interval(), 30);
  run("3", request(4, {0x01}));    // speaker: log line only
  run("4", request(0, {0x01}));    // none
  run("5", request(777, {0x01}));  // unknown
  run("6", request(1001, {}));     // empty body: no action, no response
  run("7", request(2, {}));
  auto p = published();
  // Seven requests went in, and only ids 1 and 2 may have produced an answer.
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].topic, kRespTopic + "1");
  EXPECT_EQ(p[0].payload, hex(response(1001, {0xDE, 0xAD, 0xBE, 0xEF, 0x01})));
  EXPECT_EQ(p[1].payload, hex(response(1002, {0x01})));
  // Request 7 does name the motor lock, but with an empty body it must not reach the bike.
  EXPECT_TRUE(g_bike.empty());
}

TEST_F(Commands, LengthBeyondWhatArrivedIsRefusedWithoutAction) {
  // The whole frame has 15 bytes. The last case keeps 12 of them, which cuts off the high byte of
  // the length at offset 12.
  const std::vector<uint8_t> kLock = request(2, {0x01, 0x00});
  struct Case {
    std::vector<uint8_t> frame;
  } cases[] = {
      {request(2, {0x01, 0x00}, 3)},     // claims 3, holds 2
      {request(2, {0x01, 0x00}, 1012)},  // beyond the data area
      {request(1002, {0x05}, 0xFFFF)},
      {std::vector<uint8_t>(kLock.begin(), kLock.begin() + 12)},  // header cut short
  };
  for (const Case& c : cases) run("9", c.frame);
  EXPECT_TRUE(g_bike.empty());
  EXPECT_TRUE(published().empty());
  // Still the value from SetUp; had the third case been carried out, the interval would now be 5.
  EXPECT_EQ(get_mqtt_report_interval(), 60);
}

TEST_F(Commands, NoImeiMeansNoResponseButTheActionStands) {
  CloudLinks l = cloudtest::base_links();
  // The IMEI is part of the response topic, so without this link there is no topic to answer on,
  // though the lock call needs none.
  l.get_imei = nullptr;
  l.get_ctrl_lock_info = bike_op<'L'>;
  cloud_links_set_for_test(&l);
  run("1", request(2, {0x01, 0x00}));
  EXPECT_EQ(g_bike.size(), 1u);
  EXPECT_TRUE(published().empty());
}

// Broker settings text as the cloud sends it: reversed end for end.
std::vector<uint8_t> reversed(const std::string& s) { return std::vector<uint8_t>(s.rbegin(), s.rend()); }

std::string setting(const char* key) {
  char buf[80] = {};
  // With "" as the default, a missing key reads as empty. The 80-byte buffer has room for the
  // longest host stored here, 54 characters.
  iniGetString(kIniSection, key, buf, sizeof buf, "");
  return buf;
}

TEST_F(Commands, BrokerTextParsing) {
  struct Case {
    std::string text;
    int result;
    std::string host, port, user, pass;  // expected settings afterwards
  } cases[] = {
      {"broker.example:8883", 1, "broker.example", "8883", "olduser", "oldpass"},
      {"10.0.0.2:1884,alice,s3cret", 1, "10.0.0.2", "1884", "alice", "s3cret"},
      {"h:1,u", 1, "h", "1", "olduser", "oldpass"},  // no second comma: host and port
      {"h:1,u,p,x", 1, "h", "1", "u", "oldpass"},    // a third comma: no password
      {"h*st:1883", 0, "old.example", "1883", "olduser", "oldpass"},
      {"nocolon", 0, "old.example", "1883", "olduser", "oldpass"},
      {std::string(63, 'h') + ":1", 0, "old.example", "1883", "olduser", "oldpass"},
      {std::string(40, 'h') + ":1", 1, std::string(40, 'h'), "1", "olduser", "oldpass"},
      // The store keeps lines of at most 63 characters: "MqttHost=" leaves 54 for the host.
      {std::string(54, 'h') + ":1", 1, std::string(54, 'h'), "1", "olduser", "oldpass"},
      {std::string(55, 'h') + ":1", 0, "old.example", "1883", "olduser", "oldpass"},
      {std::string(62, 'h') + ":1", 0, "old.example", "1883", "olduser", "oldpass"},
      // What the reader would cut or strip cannot be read back either; one such setting
      // changes nothing at all, not even the settings that could be stored.
      {"ho;st:1883", 0, "old.example", "1883", "olduser", "oldpass"},
      {"h:1,u,p#w", 0, "old.example", "1883", "olduser", "oldpass"},
      {"h:1,'u',p", 0, "old.example", "1883", "olduser", "oldpass"},
      {"h:1,,p", 0, "old.example", "1883", "olduser", "oldpass"},
      {"h:70000", 0, "old.example", "1883", "olduser", "oldpass"},  // port beyond 16 bits
      {"h:1," + std::string(32, 'u') + ",p", 0, "old.example", "1883", "olduser", "oldpass"},
      {"h:1,u," + std::string(32, 'p'), 0, "old.example", "1883", "olduser", "oldpass"},
      {"h:1,u," + std::string(31, 'p'), 1, "h", "1", "u", std::string(31, 'p')},
  };
  for (const Case& c : cases) {
    // Written anew for each case, because an accepted text changes the file and the next case
    // expects the old settings.
    load_config(
        "MqttHost=old.example\nMqttPort=1883\nMqttPing=60\nMqttUserName=olduser\nMqttUserPass=oldpass\n");
    std::vector<uint8_t> text(c.text.begin(), c.text.end());
    // handle_mqtt_info takes the text in reading order; only the body of command 1004 carries it
    // reversed.
    EXPECT_EQ(handle_mqtt_info(text.data(), static_cast<int>(text.size())), c.result) << c.text;
    reload_config();  // what a restart reads
    EXPECT_EQ(setting("MqttHost"), c.host) << c.text;
    EXPECT_EQ(setting("MqttPort"), c.port) << c.text;
    EXPECT_EQ(setting("MqttUserName"), c.user) << c.text;
    EXPECT_EQ(setting("MqttUserPass"), c.pass) << c.text;
  }
}

TEST_F(Commands, SwitchServersAnswersThenRestartsOnlyWhenStored) {
  struct Case {
    std::string text;
    const char* want_body;
    bool restarts;
    const char* host_after;
  } cases[] = {{"new.example:8883,bob,pw", "0100", true, "new.example"},
               {"bad*host:1883", "0000", false, "old.example"},
               // a broker off the list would get the unit's credentials after the restart
               {"evil.example:1883,bob,pw", "0000", false, "old.example"},
               {"new.example.evil:1883", "0000", false, "old.example"}};
  for (const Case& c : cases) {
    load_config("MqttHost=old.example\nMqttPort=1883\nMqttHostAllow=old.example,new.example\n");
    auto child = iottest::run_child([&] { run("55", request(1004, reversed(c.text))); }, 10000);
    std::string want = "POST " + kRespTopic + "55 " + hex(response(1004, unhex(c.want_body))) + "\n";
    EXPECT_NE(child.output.find(want), std::string::npos) << child.output;
    // The simulated unit restarts by ending with the reboot status; the answer was out first.
    EXPECT_EQ(child.exit_code, c.restarts ? platform::kRebootExitCode : 0) << c.text;
    reload_config();
    EXPECT_EQ(setting("MqttHost"), c.host_after);
  }
}

// The broker password (and user) of a switch-server request never reaches the console: the
// receive dump and the body dump show the rest of the frame with the credentials masked.
TEST_F(Commands, SwitchServerDumpsMaskTheCredentials) {
  const std::string text = "mask.example:8883,Uq7user,Zq9Secret";
  auto child = iottest::run_child(
      [&] {
        // Here the order takes the whole path: hex text on the request topic goes into the receive
        // handler, and handle_cloud_recv_task then takes it up and runs it, so both dumps are
        // printed.
        cloud_queue_init_for_test();
        std::string payload = hex(request(1004, reversed(text)));
        std::string topic = std::string("ar/ebike/devices/") + cloudtest::kImei + "/cmd/request/9";
        dev_yun_recv_handler(topic.c_str(), reinterpret_cast<const uint8_t*>(payload.data()),
                             static_cast<int>(payload.size()));
        handle_cloud_recv_task();
      },
      10000);
  // Blanks, line ends and letter case are removed, so a byte string is found even where the dump
  // puts spaces between bytes or breaks the line.
  std::string flat;
  for (char c : child.output) {
    if (c != ' ' && c != '\r' && c != '\n')
      flat += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  auto lower_hex = [](const std::string& s, bool reverse) {
    std::string r = reverse ? std::string(s.rbegin(), s.rend()) : s;
    std::string h = hex(std::vector<uint8_t>(r.begin(), r.end()));
    for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return h;
  };
  // Proves that the dump was printed and could be searched. Without it, the checks below would
  // also pass on empty output.
  ASSERT_NE(flat.find(lower_hex("mask.example:8883", true)), std::string::npos) << "the dump is there";
  for (const char* secret : {"Zq9Secret", "Uq7user"}) {
    // Each credential is looked for in three forms: as reversed hex, the order it has in the
    // frame, as forward hex, and as plain text.
    EXPECT_EQ(flat.find(lower_hex(secret, true)), std::string::npos) << secret << "\n" << child.output;
    EXPECT_EQ(flat.find(lower_hex(secret, false)), std::string::npos) << secret;
    EXPECT_EQ(child.output.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(child.exit_code, platform::kRebootExitCode) << "the order itself still took effect";
}

}  // namespace
