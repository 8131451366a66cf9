// The session against a real mosquitto, with the cloud played through the console's code.
#include "support/broker.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "cloud/cloud_frame.h"
#include "cloud/mqtt.h"
#include "cloud/queue.h"
#include "cloud/telemetry.h"
#include "cloud_fixture.h"
#include "core/devtable.h"
#include "iot-cloud/console.h"
#include "support/wait.h"

namespace {

using namespace std::chrono;

using iottest::eventually;

// TCP_NODELAY of every socket of this process whose peer is the loopback port: -1 none found,
// 0 some without it, 1 all with it. Read here from the kernel, apart from the session's code.
int nodelay_to(int port) {
  // Both tests call this before the console's Link connects, because a socket of that Link to the
  // same port would be counted too.
  DIR* d = opendir("/proc/self/fd");
  int found = 0, with = 0;
  while (dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // atoi turns the entries "." and ".." into 0, so the test for fd <= 2 drops them along with
    // the standard streams. getpeername fails for descriptors that are not connected sockets.
    if (fd <= 2 || getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET)
      continue;
    if (ntohs(a.sin_port) != port) continue;
    int v = 0;
    socklen_t vl = sizeof v;
    // If the option cannot be read, v stays 0 and the socket counts as one without it.
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &vl);
    ++found;
    with += v != 0 ? 1 : 0;
  }
  closedir(d);
  return found == 0 ? -1 : with == found ? 1 : 0;
}

class BrokerSession : public cloudtest::LiveSessionTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    ASSERT_TRUE(broker_.start());
    load_config("MqttHost=127.0.0.1\nMqttOfficialHost=127.0.0.1\nMqttPort=" + std::to_string(broker_.port()) +
                "\nMqttPing=10\nMqttUserName=unit\nMqttUserPass=secret\nReportingInterval=30\n");
    open_session(session_links());
  }
  // Supervision passes until the session is usable.
  bool dial() {
    return eventually(
        [] {
          check_mqqt_connected();
          return get_mqqt_connected() == 1;
        },
        milliseconds(15000));
  }
  // The cloud sends an echo request; the unit's receive thread is played by draining here.
  bool echo(iotcloud::Link& cloud, const std::string& id) {
    std::string resp = iotcloud::topic_of(cloud::kTopicCmdResp, cloudtest::kImei, id);
    if (!cloud.subscribe(resp)) return false;
    iotcloud::Bytes body = {0xCA, 0xFE};
    const std::string req = iotcloud::request_topic(cloud::kTopicCmdReq, cloudtest::kImei, id);
    if (!cloud.publish(req, iotcloud::hex(iotcloud::cmd_frame(7, 6, cloud::kCmdDiagnosis, body))))
      return false;
    auto end = steady_clock::now() + seconds(10);
    while (steady_clock::now() < end) {
      handle_cloud_recv_task();
      iotcloud::Message m;
      if (cloud.next(&m, steady_clock::now() + milliseconds(20)) && m.topic == resp) {
        return iotcloud::confirmed(m, cloud::kCmdDiagnosis, body);
      }
    }
    return false;
  }
};

TEST_F(BrokerSession, ConnectsWithNodelayAnswersAndPublishesTelemetry) {
  ASSERT_TRUE(dial());
  EXPECT_EQ(nodelay_to(broker_.port()), 1) << "the library's socket to the broker has TCP_NODELAY";

  iotcloud::Link cloud;
  ASSERT_TRUE(cloud.connect("127.0.0.1", broker_.port())) << cloud.error();
  EXPECT_TRUE(echo(cloud, "e1"));

  // Subscribed only after the echo and before the post, so the next message is the telemetry.
  ASSERT_TRUE(cloud.subscribe(iotcloud::topic_of(cloud::kTopicCommonData, cloudtest::kImei)));
  EXPECT_EQ(post_iot_common_data_message(), 1);
  iotcloud::Message m;
  ASSERT_TRUE(cloud.next(&m, steady_clock::now() + seconds(5)));
  // The payload is hex text, two characters to a byte: 216 characters are 108 bytes, and the 20
  // compared below are the first 10.
  EXPECT_EQ(m.payload.size(), 216u);
  EXPECT_EQ(m.payload.substr(0, 20), "01020305FFFFFFFF6200");
  EXPECT_NE(iotcloud::to_json(m).find("\"kind\":\"telemetry\""), std::string::npos);
  EXPECT_NE(iotcloud::to_json(m).find("\"report_interval_s\":30"), std::string::npos);
}

// The restart of a broker that a fleet of units on this host shares: the unit's own new socket
// gets TCP_NODELAY however many of the others' connections the host's table lists first.
TEST_F(BrokerSession, BrokerRestartIsFollowedByANewSessionWithItsSubscriptions) {
  ASSERT_TRUE(dial());
  int port = broker_.port();
  broker_.stop();
  ASSERT_TRUE(eventually([] { return get_mqtt_subscribel() == 0; }, milliseconds(10000)));
  check_mqqt_connected();  // the loss forces a redial at once
  ASSERT_TRUE(broker_.start(port));
  iottest::PeerConnections fleet;
  ASSERT_TRUE(fleet.start_loopback(port, 150));
  ASSERT_TRUE(dial());
  EXPECT_EQ(nodelay_to(port), 1);
  iotcloud::Link cloud;
  ASSERT_TRUE(cloud.connect("127.0.0.1", port)) << cloud.error();
  EXPECT_TRUE(echo(cloud, "after-restart")) << "the request topics were subscribed again";
}

// A broker gone for good: the redial after the loss lands on the next broker of MqttHostList
// (the first is tried and refused within the same connect), subscribes there, and answers.
TEST_F(BrokerSession, BrokerGoneForGoodTheNextOfTheListTakesTheSession) {
  iottest::Broker second;
  ASSERT_TRUE(second.start());
  load_config("MqttHost=127.0.0.1\nMqttOfficialHost=127.0.0.1\nMqttPort=" + std::to_string(broker_.port()) +
              "\nMqttHostList=127.0.0.1:" + std::to_string(second.port()) +
              "\nMqttPing=10\nMqttUserName=unit\nMqttUserPass=secret\nReportingInterval=30\n");
  ASSERT_TRUE(dial());
  EXPECT_EQ(nodelay_to(broker_.port()), 1) << "the first of the list while it is there";
  EXPECT_EQ(nodelay_to(second.port()), -1);

  ASSERT_EQ(::kill(broker_.pid(), SIGKILL), 0);
  broker_.stop();  // reaped
  ASSERT_TRUE(eventually([] { return get_mqtt_subscribel() == 0; }, milliseconds(10000)));
  // passes a second apart, as the supervision makes them (the library needs a moment to give
  // up on the first address; passes at test speed would reach the 21-pass redial before that)
  int most_redials = 0;  // redials since the session was last usable, at its highest
  auto until = steady_clock::now() + seconds(20);
  while (get_mqqt_connected() != 1 && steady_clock::now() < until) {
    check_mqqt_connected();
    most_redials = std::max(most_redials, mqtt_retry_count_for_test());
    std::this_thread::sleep_for(milliseconds(1000));
  }
  ASSERT_EQ(get_mqqt_connected(), 1);
  EXPECT_EQ(most_redials, 1) << "subscribed on the second broker within the redial the loss forced";
  EXPECT_EQ(nodelay_to(second.port()), 1);
  iotcloud::Link cloud;
  ASSERT_TRUE(cloud.connect("127.0.0.1", second.port())) << cloud.error();
  EXPECT_TRUE(echo(cloud, "on-the-second"));
  free_mqtt();
  second.stop();
}

}  // namespace
