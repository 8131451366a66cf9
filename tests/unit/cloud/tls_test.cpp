// The session over TLS against a real mosquitto whose TLS listener has a certificate from a CA
// made here with openssl; the cloud is played through the console on the broker's plain port.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "cloud/cloud_frame.h"
#include "cloud/mqtt.h"
#include "cloud/queue.h"
#include "cloud/telemetry.h"
#include "cloud_fixture.h"
#include "core/devtable.h"
#include "iot-cloud/console.h"

namespace {

using namespace std::chrono;

bool eventually(const std::function<bool()>& done, milliseconds timeout) {
  auto end = steady_clock::now() + timeout;
  while (steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return done();
}

// Runs a program to its end (it ends by itself); true when it exited 0.
bool run(std::vector<std::string> args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (std::freopen("/dev/null", "w", stdout) == nullptr ||
        std::freopen("/dev/null", "w", stderr) == nullptr) {
      ::_exit(126);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int st = 0;
  return pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// A CA (dir/NAME-ca.pem, its key) and certificates it signs for a subject alternative name.
struct Pki {
  std::string dir;
  bool ca(const std::string& name) {
    return run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", dir + "/" + name + "-ca.key", "-out", dir + "/" + name + "-ca.pem",
                "-days", "2", "-subj", "/CN=" + name + " test CA"});
  }
  bool cert(const std::string& ca_name, const std::string& name, const std::string& san) {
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
                "2", "-extfile", base + ".ext"});
  }
};

class TlsSession : public cloudtest::CloudTest {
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
    devtable_reset_for_test();
    dev_opencpu_register(&dev_opencpu);
    CloudLinks l = cloudtest::base_links();
    l.get_lte_data_status = [] { return 1; };
    cloud_links_set_for_test(&l);
    mqtt_set_ops_for_test(nullptr);
    mqtt_reset_for_test();
    init_mqtt();
    cloud_queue_init_for_test();
    opencpu_mqtt_recv_register(dev_yun_recv_handler);
  }
  void TearDown() override {
    free_mqtt();
    mqtt_reset_for_test();
    opencpu_mqtt_recv_register(nullptr);
    broker_.stop();
    CloudTest::TearDown();
  }
  // The broker with the given server certificate; the unit trusting the given CA.
  void start(const std::string& server, const std::string& unit_ca) {
    broker_.use_tls(pki_.dir + "/good-ca.pem", pki_.dir + "/" + server + ".pem",
                    pki_.dir + "/" + server + ".key");
    ASSERT_TRUE(broker_.start());
    load_config(
        "MqttHost=127.0.0.1\nMqttOfficialHost=127.0.0.1\nMqttPort=" + std::to_string(broker_.tls_port()) +
        "\nMqttPing=10\nMqttUserName=unit\nMqttUserPass=secret\nReportingInterval=30\nMqttTls=1\n"
        "MqttCaFile=/iot/conf/tls/" +
        unit_ca + "-ca.pem\nMqttCertFile=/iot/conf/tls/unit.pem\nMqttKeyFile=/iot/conf/tls/unit.key\n");
  }
  Pki pki_;
  cloudtest::Broker broker_;
};

TEST_F(TlsSession, VerifiedBrokerCarriesTelemetryAndCommands) {
  start("server", "good");
  ASSERT_TRUE(eventually(
      [] {
        check_mqqt_connected();
        return get_mqqt_connected() == 1;
      },
      milliseconds(20000)));

  iotcloud::Link cloud;
  ASSERT_TRUE(cloud.connect("127.0.0.1", broker_.port())) << cloud.error();
  ASSERT_TRUE(cloud.subscribe(iotcloud::topic_of(cloud::kTopicCommonData, cloudtest::kImei)));
  EXPECT_EQ(post_iot_common_data_message(), 1);
  iotcloud::Message m;
  ASSERT_TRUE(cloud.next(&m, steady_clock::now() + seconds(20)));
  EXPECT_EQ(m.payload.substr(0, 20), "01020305FFFFFFFF6200");

  std::string resp = iotcloud::topic_of(cloud::kTopicCmdResp, cloudtest::kImei, "t1");
  ASSERT_TRUE(cloud.subscribe(resp));
  iotcloud::Bytes body = {0xCA, 0xFE};
  std::string req = iotcloud::topic_of(cloud::kTopicCmdReq, cloudtest::kImei);
  req = req.substr(0, req.size() - 1) + "t1";
  ASSERT_TRUE(cloud.publish(req, iotcloud::hex(iotcloud::cmd_frame(7, 6, cloud::kCmdDiagnosis, body))));
  bool answered = false;
  auto end = steady_clock::now() + seconds(20);
  while (!answered && steady_clock::now() < end) {
    handle_cloud_recv_task();
    if (cloud.next(&m, steady_clock::now() + milliseconds(20)) && m.topic == resp) {
      answered = iotcloud::confirmed(m, cloud::kCmdDiagnosis, body);
    }
  }
  EXPECT_TRUE(answered);
}

// A broker whose certificate the unit cannot verify is refused: one from a CA it does not trust,
// one from its CA but for another host name.
TEST_F(TlsSession, UnverifiableBrokerIsRefused) {
  struct Case {
    const char* server;
    const char* unit_ca;
  } cases[] = {{"server", "other"}, {"elsewhere", "good"}};
  for (const Case& c : cases) {
    broker_.stop();
    mqtt_reset_for_test();
    start(c.server, c.unit_ca);
    check_mqqt_connected();  // dials
    EXPECT_TRUE(eventually([] { return mqtt_state() == MqttState::kLost; }, milliseconds(20000)))
        << c.server << " / " << c.unit_ca << ": the connect must fail";
    EXPECT_EQ(get_mqqt_connected(), 0);
    free_mqtt();
  }
}

}  // namespace
