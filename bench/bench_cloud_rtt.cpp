// Command round trip through the real broker: the cloud (the console's code) publishes a
// diagnosis echo request, the unit's session, receive thread and command handler answer it,
// and the cloud receives the response. Prints median and p99 of N round trips, and the bare
// broker round trip (the console publishing to its own subscription) as the floor. A figure,
// never an assertion.
//
// With --tls 1 the unit dials the broker's TLS listener (a CA and a server certificate made
// here with openssl, verified by the unit) and the connect time (connect started to the
// broker's CONNACK, over --connects redials) is printed too; the console stays on the plain
// listener of the same broker, so the difference is the unit's leg.
//
//   bench_cloud_rtt [--count N] [--broker-nodelay 0|1] [--unit-nodelay 0|1] [--console-nodelay 0|1]
//                   [--tls 0|1] [--connects N]
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_frame.h"
#include "cloud/links.h"
#include "cloud/mqtt.h"
#include "cloud/queue.h"
#include "config/config.h"
#include "core/devtable.h"
#include "iot-cloud/console.h"
#include "percentile.h"
#include "platform/os.h"

namespace {

using namespace std::chrono;
constexpr char kImei[] = "861234567890123";

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

using iotbench::pct;

}  // namespace

int main(int argc, char** argv) {
  int count = 200;
  bool broker_nodelay = true, unit_nodelay = true, console_nodelay = true, tls = false;
  int connects = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--count") count = v;
    if (k == "--broker-nodelay") broker_nodelay = v != 0;
    if (k == "--unit-nodelay") unit_nodelay = v != 0;
    if (k == "--console-nodelay") console_nodelay = v != 0;
    if (k == "--tls") tls = v != 0;
    if (k == "--connects") connects = v;
  }
  char tmpl[] = "/tmp/iot-rtt.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  // The directory holds the broker's TLS key: gone on every way out of here.
  auto remove_dir = [&] {
    if (::chdir("/") != 0) std::perror("chdir");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  int port = free_port();
  int tls_port = free_port();
  if (tls) {
    // Test certificates: the unit verifies the broker's against this CA and the address.
    std::ofstream(dir + "/san.ext") << "subjectAltName=IP:127.0.0.1\n";
    const std::string d = dir;
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    std::string cmd =
        "cd " + d + " && openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca" +
        " && openssl req" + ec + "-keyout server.key -out server.csr -subj /CN=server" +
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem" +
        " -days 2 -extfile san.ext && chmod 0644 server.key";
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
      std::fprintf(stderr, "openssl failed\n");
      remove_dir();
      return 1;
    }
  }
  {
    std::ofstream conf(dir + "/mosquitto.conf");
    conf << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
         << "persistence false\nset_tcp_nodelay " << (broker_nodelay ? "true" : "false") << "\n";
    if (tls) {
      conf << "listener " << tls_port << " 127.0.0.1\ncafile " << dir << "/ca.pem\ncertfile " << dir
           << "/server.pem\nkeyfile " << dir << "/server.key\nuser root\n";
    }
  }
  pid_t broker = ::fork();
  if (broker == 0) {
    FILE* f = std::freopen("/dev/null", "w", stderr);
    (void)f;
    ::execl("/usr/sbin/mosquitto", "mosquitto", "-c", (dir + "/mosquitto.conf").c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto end_broker = [&] {
    ::kill(broker, SIGTERM);
    ::waitpid(broker, nullptr, 0);
    remove_dir();
  };
  std::this_thread::sleep_for(milliseconds(300));

  // The unit: configuration in a temporary root, its session and receive thread.
  platform::set_root(dir.c_str());
  if (::chdir(dir.c_str()) != 0) {
    end_broker();
    return 1;
  }
  ::mkdir((dir + "/iot").c_str(), 0755);
  ::mkdir((dir + "/iot/conf").c_str(), 0755);
  std::ofstream(dir + "/iot/conf/iot.ini")
      << "[IotCfg]\nMqttHost=127.0.0.1\nMqttOfficialHost=127.0.0.1\nMqttPort=" << (tls ? tls_port : port)
      << "\nMqttPing=30\nMqttUserName=unit\nMqttUserPass=x\n"
      << (tls ? "MqttTls=1\nMqttCaFile=/ca.pem\n" : "");
  init_iotconfig();
  CloudLinks l{};
  l.get_imei = [](char* out) {
    std::strcpy(out, kImei);
    return static_cast<int>(std::strlen(kImei));
  };
  l.get_lte_data_status = [] { return 1; };
  l.sleep_ms = [](int) {};
  cloud_links_set_for_test(&l);
  dev_opencpu_register(&dev_opencpu);
  dev_mqtt_recv_register(dev_yun_recv_handler);
  mqtt_set_nodelay_for_bench(unit_nodelay);
  init_mqtt();
  init_ardel_handle();
  auto dial_end = steady_clock::now() + seconds(10);
  while (get_mqqt_connected() != 1 && steady_clock::now() < dial_end) {
    check_mqqt_connected();
    std::this_thread::sleep_for(milliseconds(50));
  }
  if (get_mqqt_connected() != 1) {
    std::fprintf(stderr, "unit did not connect\n");
    end_broker();
    return 1;
  }

  // Connect time: from the started connect to the broker's CONNACK, redial after redial.
  std::vector<double> connect_ms;
  for (int i = 0; i < connects; ++i) {
    set_mqtt_Reregister(1);
    auto t0 = steady_clock::now();
    check_mqqt_connected();  // frees, dials (pauses are off here)
    while (mqtt_state() == MqttState::kConnecting && steady_clock::now() < t0 + seconds(10)) {
      std::this_thread::sleep_for(microseconds(200));
    }
    if (mqtt_state() == MqttState::kConnected)
      connect_ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
  }
  dial_end = steady_clock::now() + seconds(10);
  while (get_mqqt_connected() != 1 && steady_clock::now() < dial_end) {
    check_mqqt_connected();
    std::this_thread::sleep_for(milliseconds(5));
  }
  if (get_mqqt_connected() != 1) {
    std::fprintf(stderr, "unit did not connect again\n");
    end_broker();
    return 1;
  }

  iotcloud::Link cloud;
  cloud.set_nodelay(console_nodelay);
  if (!cloud.connect("127.0.0.1", port)) {
    end_broker();
    return 1;
  }
  std::string resp = iotcloud::topic_of(cloud::kTopicCmdResp, kImei, "b");
  std::string req = iotcloud::topic_of(cloud::kTopicCmdReq, kImei);
  req = req.substr(0, req.size() - 1) + "b";
  cloud.subscribe(resp);
  cloud.subscribe("bench/self");
  std::string frame = iotcloud::hex(iotcloud::cmd_frame(1, 6, cloud::kCmdDiagnosis, {0x01, 0x02}));

  std::vector<double> rtt, floor;
  for (int i = 0; i < count + 5; ++i) {
    auto t0 = steady_clock::now();
    cloud.publish(req, frame);
    iotcloud::Message m;
    while (cloud.next(&m, t0 + seconds(5)) && m.topic != resp) {
    }
    double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
    if (i >= 5) rtt.push_back(ms);  // the first few warm up the path
  }
  for (int i = 0; i < count; ++i) {
    auto t0 = steady_clock::now();
    cloud.publish("bench/self", "x");
    iotcloud::Message m;
    while (cloud.next(&m, t0 + seconds(5)) && m.topic != "bench/self") {
    }
    floor.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
  }
  std::printf(
      "%s broker_nodelay=%d unit_nodelay=%d console_nodelay=%d n=%d  command round trip: median %.3f ms  p99 "
      "%.3f ms"
      "  | broker round trip (publish to own subscription): median %.3f ms  p99 %.3f ms"
      "  | unit connect to CONNACK (n=%zu): median %.3f ms  p99 %.3f ms\n",
      tls ? "tls" : "tcp", broker_nodelay, unit_nodelay, console_nodelay, count, pct(rtt, 0.5),
      pct(rtt, 0.99), pct(floor, 0.5), pct(floor, 0.99), connect_ms.size(), pct(connect_ms, 0.5),
      pct(connect_ms, 0.99));
  std::fflush(stdout);
  cloud.close();
  free_mqtt();
  end_broker();
  ::_exit(0);  // the receive thread runs for the life of the process
}
