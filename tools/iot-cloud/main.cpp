// iot-cloud: the cloud side of the unit's MQTT topics.
//
//   iot-cloud [--host H] [--port P] [--user U] [--pass W] [--timeout S] watch [--count N]
//                                                                  [--gpx FILE] [--csv FILE]
//   iot-cloud ... cmd IMEI lock|unlock|light on|off|power on|off|interval N|echo HEX|
//                          switch-server HOST:PORT[,USER,PASS]
//   iot-cloud ... extra IMEI
//   iot-cloud ... ota IMEI TARGET URL [MCU_ID]
//
// Every message is printed as one JSON object per line. watch --gpx writes a GPX track per unit
// from the telemetry positions, --csv one row per telemetry record; both are complete after every
// record, so they can be opened while the console runs. A request waits for the response with
// its own fresh request identifier; the exit status is 0 when the unit confirmed, 1 when it
// refused or did not answer in time, 2 for a usage error or no broker.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "cloud/cloud_frame.h"
#include "iot-cloud/console.h"
#include "iot-cloud/export.h"

namespace {

using namespace std::chrono;
using iotcloud::Bytes;

struct Options {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string user, pass;
  int timeout_s = 10;
  long count = -1;
  std::string gpx, csv;
};

int usage() {
  std::fprintf(stderr,
               "usage: iot-cloud [--host H] [--port P] [--user U] [--pass W] [--timeout S]\n"
               "         watch [--count N] [--gpx FILE] [--csv FILE]\n"
               "       | cmd IMEI lock|unlock|light on|off|power on|off|interval N|echo HEX|"
               "switch-server HOST:PORT[,USER,PASS]\n"
               "       | extra IMEI\n"
               "       | ota IMEI TARGET URL [MCU_ID]\n");
  return 2;
}

void print(const iotcloud::Message& m) {
  std::printf("%s\n", iotcloud::to_json(m).c_str());
  std::fflush(stdout);
}

int watch(iotcloud::Link& link, const Options& o) {
  for (const char* f :
       {"ar/ebike/devices/+/common/data/", "ar/ebike/devices/+/cmd/response/+",
        "ar/ebike/devices/+/extra_data/response/+", "ar/ebike/devices/+/ota/response/+", "/iotresp/+"}) {
    if (!link.subscribe(f)) {
      std::fprintf(stderr, "iot-cloud: subscribe %s failed\n", f);
      return 2;
    }
  }
  std::unique_ptr<iotcloud::CsvExport> csv;
  std::unique_ptr<iotcloud::GpxExport> gpx;
  if (!o.csv.empty()) {
    csv = std::make_unique<iotcloud::CsvExport>(o.csv);
    if (!csv->ok()) {
      std::fprintf(stderr, "iot-cloud: cannot write %s\n", o.csv.c_str());
      return 2;
    }
  }
  if (!o.gpx.empty()) {
    gpx = std::make_unique<iotcloud::GpxExport>(o.gpx);
    if (!gpx->write()) {
      std::fprintf(stderr, "iot-cloud: cannot write %s\n", o.gpx.c_str());
      return 2;
    }
  }
  std::fprintf(stderr, "iot-cloud: watching\n");
  for (long n = 0; o.count < 0 || n < o.count;) {
    iotcloud::Message m;
    if (link.next(&m, steady_clock::now() + seconds(1))) {
      print(m);
      iotcloud::TelemetryRecord r;
      if ((csv || gpx) && iotcloud::telemetry_of(m, &r)) {
        const auto now = static_cast<uint32_t>(std::time(nullptr));
        if (csv) csv->add(r, now);
        if (gpx && !gpx->add(r, now)) std::fprintf(stderr, "iot-cloud: cannot write %s\n", o.gpx.c_str());
      }
      ++n;
    }
  }
  return 0;
}

// Sends a request and waits for the answer on the response topic with the same identifier.
int request(iotcloud::Link& link, const Options& o, const char* req_pattern, const char* resp_pattern,
            const std::string& imei, const Bytes& frame, uint16_t cmd, const Bytes& body) {
  std::string id = iotcloud::fresh_request_id();
  std::string resp_topic = iotcloud::topic_of(resp_pattern, imei, id);
  if (!link.subscribe(resp_topic)) {
    std::fprintf(stderr, "iot-cloud: subscribe failed\n");
    return 2;
  }
  // The request pattern ends in "+": the identifier takes its place.
  std::string req_topic = iotcloud::topic_of(req_pattern, imei);
  req_topic = req_topic.substr(0, req_topic.size() - 1) + id;
  if (!link.publish(req_topic, iotcloud::hex(frame))) {
    std::fprintf(stderr, "iot-cloud: publish failed\n");
    return 2;
  }
  auto deadline = steady_clock::now() + seconds(o.timeout_s);
  iotcloud::Message m;
  while (link.next(&m, deadline)) {
    if (m.topic != resp_topic) continue;
    print(m);
    return iotcloud::confirmed(m, cmd, body) ? 0 : 1;
  }
  std::printf("{\"topic\":\"%s\",\"error\":\"no response within %d s\"}\n", resp_topic.c_str(), o.timeout_s);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (i + 1 >= argc) return usage();
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--host")
      o.host = v;
    else if (k == "--port")
      o.port = std::atoi(v.c_str());
    else if (k == "--user")
      o.user = v;
    else if (k == "--pass")
      o.pass = v;
    else if (k == "--timeout")
      o.timeout_s = std::atoi(v.c_str());
    else
      return usage();
  }
  if (i >= argc) return usage();
  std::string verb = argv[i++];
  std::vector<std::string> rest(argv + i, argv + argc);

  iotcloud::Link link;
  auto connect = [&] {
    if (link.connect(o.host, o.port, o.user, o.pass)) return true;
    std::fprintf(stderr, "iot-cloud: %s\n", link.error().c_str());
    return false;
  };
  uint32_t mid = iotcloud::fresh_message_id();
  if (verb == "watch") {
    for (size_t k = 0; k < rest.size(); k += 2) {
      if (k + 1 >= rest.size()) return usage();
      if (rest[k] == "--count")
        o.count = std::atol(rest[k + 1].c_str());
      else if (rest[k] == "--gpx")
        o.gpx = rest[k + 1];
      else if (rest[k] == "--csv")
        o.csv = rest[k + 1];
      else
        return usage();
    }
    if (!connect()) return 2;
    return watch(link, o);
  }
  if (rest.empty()) return usage();
  std::string imei = rest[0];
  rest.erase(rest.begin());
  if (verb == "cmd") {
    uint16_t cmd = 0;
    Bytes body;
    std::string err;
    if (!iotcloud::command_from_words(rest, &cmd, &body, &err)) {
      std::fprintf(stderr, "iot-cloud: %s\n", err.c_str());
      return usage();
    }
    if (!connect()) return 2;
    return request(link, o, cloud::kTopicCmdReq, cloud::kTopicCmdResp, imei,
                   iotcloud::cmd_frame(mid, 0x06, cmd, body), cmd, body);
  }
  if (verb == "extra" && rest.empty()) {
    if (!connect()) return 2;
    return request(link, o, cloud::kTopicExtraReq, cloud::kTopicExtraResp, imei, iotcloud::extra_frame(mid),
                   0, {});
  }
  if (verb == "ota" && (rest.size() == 2 || rest.size() == 3)) {
    Bytes frame;
    std::string err;
    int mcu = rest.size() == 3 ? std::atoi(rest[2].c_str()) : 0;
    if (!iotcloud::ota_frame(mid, rest[0], rest[1], mcu, &frame, &err)) {
      std::fprintf(stderr, "iot-cloud: %s\n", err.c_str());
      return usage();
    }
    if (!connect()) return 2;
    return request(link, o, cloud::kTopicOtaReq, cloud::kTopicOtaResp, imei, frame, 0, {});
  }
  return usage();
}
