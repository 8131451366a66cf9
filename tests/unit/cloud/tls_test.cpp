// The session over TLS against a real mosquitto whose TLS listener has a certificate from a CA
// made here with openssl; the cloud is played through the console on the broker's plain port.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_frame.h"
#include "cloud/mqtt.h"
#include "cloud/queue.h"
#include "cloud/telemetry.h"
#include "cloud_fixture.h"
#include "core/devtable.h"
#include "iot-cloud/console.h"
#include "platform/clock.h"
#include "platform/tls_check.h"
#include "support/broker.h"
#include "support/child.h"
#include "support/ports.h"
#include "support/wait.h"

namespace {

using namespace std::chrono;

using iottest::eventually;

// Runs a program to its end (it ends by itself); true when it exited 0.
bool run(const std::vector<std::string>& args) { return iottest::run_quietly(args, seconds(60)); }

// A CA (dir/NAME-ca.pem, its key) and certificates it signs for a subject alternative name.
struct Pki {
  std::string dir;
  bool ca(const std::string& name) {
    return run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", dir + "/" + name + "-ca.key", "-out", dir + "/" + name + "-ca.pem",
                "-days", "2", "-subj", "/CN=" + name + " test CA"});
  }
  // days -1: a certificate that expired yesterday.
  bool cert(const std::string& ca_name, const std::string& name, const std::string& san,
            const std::string& days = "2") {
    const std::string base = dir + "/" + name;
    {
      FILE* f = std::fopen((base + ".ext").c_str(), "w");
      if (f == nullptr) return false;
      std::fprintf(f, "subjectAltName=%s\n", san.c_str());
      std::fclose(f);
    }
    return run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + name}) &&
           run({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", dir + "/" + ca_name + "-ca.pem",
                "-CAkey", dir + "/" + ca_name + "-ca.key", "-CAcreateserial", "-out", base + ".pem", "-days",
                days, "-extfile", base + ".ext"});
  }
};

class TlsSession : public cloudtest::LiveSessionTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    root_.mkdir("/iot/conf/tls");
    pki_.dir = root_.path("/iot/conf/tls");
    ASSERT_TRUE(pki_.ca("good"));
    ASSERT_TRUE(pki_.ca("other"));
    ASSERT_TRUE(pki_.cert("good", "server", "IP:127.0.0.1"));
    ASSERT_TRUE(pki_.cert("good", "elsewhere", "DNS:elsewhere.example"));
    ASSERT_TRUE(pki_.cert("good", "unit", "DNS:unit.example"));
    ASSERT_TRUE(pki_.cert("good", "expired", "IP:127.0.0.1", "-1"));
    CloudLinks l = session_links();
    g_radio_cycles = 0;
    l.release_lte = [] {
      ++g_radio_cycles;
      return 1;
    };
    open_session(l);
  }
  void TearDown() override {
    platform::set_clock_scale_for_test(1);
    LiveSessionTest::TearDown();
  }
  // The broker with the given server certificate; the unit trusting the given CA.
  void start(const std::string& server, const std::string& unit_ca, const std::string& more = "") {
    broker_.use_tls(pki_.dir + "/good-ca.pem", pki_.dir + "/" + server + ".pem",
                    pki_.dir + "/" + server + ".key");
    ASSERT_TRUE(broker_.start());
    configure(broker_.tls_port(), unit_ca, more);
  }
  void configure(int port, const std::string& unit_ca, const std::string& more) {
    load_config(more + "MqttHost=127.0.0.1\nMqttOfficialHost=127.0.0.1\nMqttPort=" + std::to_string(port) +
                "\nMqttPing=10\nMqttUserName=unit\nMqttUserPass=secret\nReportingInterval=30\nMqttTls=1\n"
                "MqttCaFile=/iot/conf/tls/" +
                unit_ca +
                "-ca.pem\nMqttCertFile=/iot/conf/tls/unit.pem\nMqttKeyFile=/iot/conf/tls/unit.key\n");
  }
  // Supervision passes until the connect of the client dialled last has failed.
  static bool refused() {
    return eventually([] { return mqtt_state() == MqttState::kLost; }, milliseconds(20000));
  }
  static inline std::atomic<int> g_radio_cycles{0};
  Pki pki_;
};

TEST_F(TlsSession, VerifiedBrokerCarriesTelemetryAndCommands) {
  start("server", "good");
  ASSERT_TRUE(eventually(
      [] {
        // Called on each round, so that the polling itself moves the connection along.
        check_mqqt_connected();
        return get_mqqt_connected() == 1;
      },
      milliseconds(20000)));

  iotcloud::Link cloud;
  ASSERT_TRUE(cloud.connect("127.0.0.1", broker_.port())) << cloud.error();
  // Subscribed before the record is posted, because a broker passes a message that is not retained
  // only to clients already subscribed.
  ASSERT_TRUE(cloud.subscribe(iotcloud::topic_of(cloud::kTopicCommonData, cloudtest::kImei)));
  EXPECT_EQ(post_iot_common_data_message(), 1);
  iotcloud::Message m;
  ASSERT_TRUE(cloud.next(&m, steady_clock::now() + seconds(20)));
  EXPECT_EQ(m.payload.substr(0, 20), "01020305FFFFFFFF6200");

  std::string resp = iotcloud::topic_of(cloud::kTopicCmdResp, cloudtest::kImei, "t1");
  ASSERT_TRUE(cloud.subscribe(resp));
  iotcloud::Bytes body = {0xCA, 0xFE};
  std::string req = iotcloud::topic_of(cloud::kTopicCmdReq, cloudtest::kImei);
  // The last character of the built topic gives way to "t1", the same id the response topic above
  // was built with.
  req = req.substr(0, req.size() - 1) + "t1";
  ASSERT_TRUE(cloud.publish(req, iotcloud::hex(iotcloud::cmd_frame(7, 6, cloud::kCmdDiagnosis, body))));
  bool answered = false;
  auto end = steady_clock::now() + seconds(20);
  // This thread plays both ends: the unit handles what it has received, then the cloud looks for
  // an answer for 20 ms. Waiting on the cloud alone would leave the unit no chance to reply.
  // Messages on other topics are passed over, and a response that does not confirm keeps the loop
  // going until the deadline.
  while (!answered && steady_clock::now() < end) {
    handle_cloud_recv_task();
    if (cloud.next(&m, steady_clock::now() + milliseconds(20)) && m.topic == resp) {
      answered = iotcloud::confirmed(m, cloud::kCmdDiagnosis, body);
    }
  }
  EXPECT_TRUE(answered);
}

// A broker whose certificate the unit cannot verify is refused, and each refusal names its
// cause: a CA the unit does not trust, its CA but another host name, an expired certificate.
// Redialling cannot mend a certificate and the broker was reached: the unit waits minutes (with
// the jitter) before the next dial instead of redialling every pass and cycling the radio at the
// fifth redial. The waits run on the test clock.
TEST_F(TlsSession, CertificateRefusalNamesItsCauseAndBacksOff) {
  struct Case {
    const char* server;
    const char* unit_ca;
    platform::TlsVerdict verdict;
  } cases[] = {{"server", "other", platform::TlsVerdict::kUnknownCa},
               {"elsewhere", "good", platform::TlsVerdict::kHostMismatch},
               {"expired", "good", platform::TlsVerdict::kExpired}};
  const int first = kMqttCertBackoffFirstS;
  const int jitter_s = 30;
  platform::freeze_clock_for_test();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + std::string(" / ") + c.unit_ca);
    broker_.stop();
    mqtt_reset_for_test();
    start(c.server, c.unit_ca, "MqttRedialJitterMs=" + std::to_string(jitter_s * 1000) + "\n");
    check_mqqt_connected();  // dials
    ASSERT_TRUE(refused());
    EXPECT_EQ(get_mqqt_connected(), 0);
    // Two refusals: the wait doubles.
    for (int wait : {first, 2 * first}) {
      check_mqqt_connected();  // the refusal is examined; no redial
      EXPECT_EQ(mqtt_last_tls_verdict(), c.verdict) << platform::tls_verdict_name(mqtt_last_tls_verdict());
      EXPECT_EQ(mqtt_state(), MqttState::kNoClient);
      for (int i = 0; i < 30; ++i) check_mqqt_connected();
      platform::advance_for_test(seconds(wait - 1));
      check_mqqt_connected();
      EXPECT_EQ(mqtt_state(), MqttState::kNoClient) << "no dial before " << wait << " s";
      platform::advance_for_test(seconds(1 + jitter_s));
      check_mqqt_connected();
      EXPECT_NE(mqtt_state(), MqttState::kNoClient) << "dialled again after " << wait << " s and the jitter";
      ASSERT_TRUE(refused());
    }
    check_mqqt_connected();  // the third refusal
    EXPECT_EQ(mqtt_retry_count_for_test(), 0);
    EXPECT_EQ(g_radio_cycles.load(), 0) << "a certificate refusal never cycles the radio";
    free_mqtt();
  }
}

// A TLS dial that fails for the network (nothing listens) is no certificate fault: the redial
// and radio rules stay, and the fifth redial cycles the radio.
TEST_F(TlsSession, NetworkFailureOverTlsKeepsTheRadioRule) {
  configure(iottest::pick_loopback_port(SOCK_STREAM), "good", "");
  for (int i = 0; i < 5; ++i) {
    check_mqqt_connected();  // redials (the check of the previous failure finds no handshake)
    ASSERT_TRUE(refused()) << i;
  }
  EXPECT_EQ(mqtt_last_tls_verdict(), platform::TlsVerdict::kNoHandshake);
  EXPECT_EQ(g_radio_cycles.load(), 1);
}

}  // namespace
