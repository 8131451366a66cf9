// Figures of the whole cloud road: the unit (launcher and library) under iot-sim with the bike
// models on paced ptys, a real mosquitto, the cloud played through the console's code.
//   * N motor locks (alternating lock/unlock) from the cloud's publish to the unit's response,
//     each one confirmed by the simulated motor after its bolt moved: median, p99, worst;
//   * the loopback broker round trip (the console publishing to its own subscription);
//   * R broker restarts (killed by PID, started again on its port): time from the broker
//     listening again to the unit's first answered request and to its first telemetry record.
// Prints; asserts nothing.
//
//   bench_cloud_road [--locks N] [--restarts R]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_frame.h"
#include "iot-cloud/console.h"
#include "percentile.h"
#include "support/files.h"
#include "system/harness.h"

namespace {

using namespace std::chrono;
using Clock = steady_clock;

using iotbench::pct;

double ms_since(Clock::time_point t0) { return duration<double, std::milli>(Clock::now() - t0).count(); }

using iottest::slurp;

struct Road {
  iotsys::World world;
  iotcloud::Link cloud;
  std::string imei;

  bool up() {
    if (!world.start()) {
      std::fprintf(stderr, "world: %s\n", world.error().c_str());
      return false;
    }
    bool got = world.wait_until(
        [&] {
          std::string c = slurp(world.path("/run/console.log"));
          size_t at = c.find("#imei--> ");
          if (at == std::string::npos || c.size() < at + 24) return false;
          imei = c.substr(at + 9, 15);
          return true;
        },
        seconds(60));
    return got && connect();
  }
  bool connect() {
    cloud.close();
    return cloud.connect("127.0.0.1", world.broker_port());
  }

  // One request; its response, or an empty topic after the deadline. Asks again every `retry`.
  iotcloud::Message ask(const std::vector<std::string>& words, Clock::time_point deadline, milliseconds retry,
                        uint16_t* cmd_out = nullptr, iotcloud::Bytes* body_out = nullptr) {
    uint16_t cmd = 0;
    iotcloud::Bytes body;
    std::string err;
    iotcloud::command_from_words(words, &cmd, &body, &err);
    if (cmd_out != nullptr) *cmd_out = cmd;
    if (body_out != nullptr) *body_out = body;
    std::string id = iotcloud::fresh_request_id();
    std::string resp = iotcloud::topic_of(cloud::kTopicCmdResp, imei, id);
    const std::string req = iotcloud::request_topic(cloud::kTopicCmdReq, imei, id);
    if (!cloud.subscribe(resp)) return {};
    iotcloud::Message m;
    std::string frame = iotcloud::hex(iotcloud::cmd_frame(iotcloud::fresh_message_id(), 6, cmd, body));
    while (Clock::now() < deadline) {
      cloud.publish(req, frame);
      auto until = std::min(deadline, Clock::now() + retry);
      while (cloud.next(&m, until)) {
        if (m.topic == resp) return m;
      }
    }
    return {};
  }
};

}  // namespace

int main(int argc, char** argv) {
  int locks = 200, restarts = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--locks") == 0) locks = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--restarts") == 0) restarts = std::atoi(argv[i + 1]);
  }
  Road r;
  if (!r.up()) {
    std::fprintf(stderr, "the unit did not come up\n%s", r.world.logs_tail().c_str());
    return 1;
  }

  // --- motor locks ---------------------------------------------------------------------------
  std::vector<double> lock_ms;
  int refused = 0;
  // the first answer also waits for the unit's subscriptions
  r.ask({"echo", "00"}, Clock::now() + seconds(30), milliseconds(3000));
  for (int i = 0; i < locks; ++i) {
    uint16_t cmd = 0;
    iotcloud::Bytes body;
    auto t0 = Clock::now();
    auto m = r.ask({i % 2 == 0 ? "lock" : "unlock"}, t0 + seconds(10), seconds(10), &cmd, &body);
    double ms = ms_since(t0);
    if (m.topic.empty() || !iotcloud::confirmed(m, cmd, body)) {
      ++refused;
      continue;
    }
    lock_ms.push_back(ms);
  }
  std::printf(
      "motor lock round trip (cloud publish -> simulated motor -> response), n=%zu refused=%d: "
      "median %.1f ms  p99 %.1f ms  worst %.1f ms\n",
      lock_ms.size(), refused, pct(lock_ms, 0.5), pct(lock_ms, 0.99), pct(lock_ms, 1.0));

  // --- the broker alone ------------------------------------------------------------------------
  std::vector<double> broker_ms;
  const std::string own = "bench/" + r.imei + "/own";
  r.cloud.subscribe(own);
  iotcloud::Message m;
  for (int i = 0; i < 200; ++i) {
    auto t0 = Clock::now();
    r.cloud.publish(own, "00");
    while (r.cloud.next(&m, t0 + seconds(2)) && m.topic != own) {
    }
    broker_ms.push_back(ms_since(t0));
  }
  std::printf("broker round trip (publish to own subscription), n=200: median %.3f ms  p99 %.3f ms\n",
              pct(broker_ms, 0.5), pct(broker_ms, 0.99));

  // --- broker restarts -------------------------------------------------------------------------
  // A short report interval, ordered once the report thread's one-off raise (15 s after its
  // start) is behind.
  std::this_thread::sleep_for(seconds(16));
  r.ask({"interval", "2"}, Clock::now() + seconds(20), seconds(5));
  const std::string telemetry = iotcloud::topic_of(cloud::kTopicCommonData, r.imei);
  std::vector<double> answer_ms, telemetry_ms;
  for (int i = 0; i < restarts; ++i) {
    r.cloud.close();
    r.world.kill_broker();
    std::this_thread::sleep_for(seconds(3));  // long enough for the unit to see the loss
    if (!r.world.restart_broker()) {
      std::fprintf(stderr, "broker restart %d failed: %s\n", i, r.world.error().c_str());
      break;
    }
    auto t0 = Clock::now();
    if (!r.connect() || !r.cloud.subscribe(telemetry)) break;
    // Both at once: an echo request every 250 ms until one is answered (the unit subscribed
    // again), and the first telemetry record.
    std::string id = iotcloud::fresh_request_id();
    std::string resp = iotcloud::topic_of(cloud::kTopicCmdResp, r.imei, id);
    const std::string req = iotcloud::request_topic(cloud::kTopicCmdReq, r.imei, id);
    r.cloud.subscribe(resp);
    const std::string frame = iotcloud::hex(
        iotcloud::cmd_frame(iotcloud::fresh_message_id(), 6, cloud::kCmdDiagnosis, iotcloud::Bytes{1}));
    double first_telemetry = -1, first_answer = -1;
    auto next_ask = Clock::now();
    while ((first_telemetry < 0 || first_answer < 0) && Clock::now() < t0 + seconds(60)) {
      if (first_answer < 0 && Clock::now() >= next_ask) {
        r.cloud.publish(req, frame);
        next_ask = Clock::now() + milliseconds(250);
      }
      if (!r.cloud.next(&m, std::min(next_ask, t0 + seconds(60)))) continue;
      if (m.topic == telemetry && first_telemetry < 0) first_telemetry = ms_since(t0);
      if (m.topic == resp && first_answer < 0) first_answer = ms_since(t0);
    }
    std::printf(
        "restart %d: first telemetry %.0f ms, first answered request %.0f ms after the broker listened\n",
        i + 1, first_telemetry, first_answer);
    if (first_telemetry >= 0) telemetry_ms.push_back(first_telemetry);
    if (first_answer >= 0) answer_ms.push_back(first_answer);
  }
  std::printf("broker restart to first telemetry (interval 2 s), n=%zu: median %.0f ms  worst %.0f ms\n",
              telemetry_ms.size(), pct(telemetry_ms, 0.5), pct(telemetry_ms, 1.0));
  std::printf("broker restart to first answered request, n=%zu: median %.0f ms  worst %.0f ms\n",
              answer_ms.size(), pct(answer_ms, 0.5), pct(answer_ms, 1.0));
  r.cloud.close();
  r.world.stop();
  return 0;
}
