// iot-cloud: the cloud side of the unit's MQTT topics. Usage and exit statuses: kUsage below and
// docs/CLOUD.md ("The console").
#include <getopt.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "cloud/cloud_frame.h"
#include "iot-cloud/console.h"
#include "iot-cloud/export.h"

namespace {

using namespace std::chrono;
using iotcloud::Bytes;
using iotcloud::ConnectError;

constexpr const char kHelp[] =
    "usage: iot-cloud [OPTION]... watch [--count N] [--gpx FILE] [--csv FILE] [--retries N]\n"
    "       iot-cloud [OPTION]... cmd IMEI lock|unlock|light on|off|power on|off|interval N|echo HEX|\n"
    "                                  switch-server HOST:PORT[,USER,PASS]\n"
    "       iot-cloud [OPTION]... extra IMEI\n"
    "       iot-cloud [OPTION]... ota IMEI TARGET URL [MCU_ID]\n"
    "\n"
    "The cloud side of the unit's MQTT topics: every message is printed on stdout as one JSON\n"
    "object per line (docs/CLOUD.md lists every kind); what the console itself says goes to stderr.\n"
    "\n"
    "  --host HOST      the broker (default 127.0.0.1)\n"
    "  --port PORT      its port, 1-65535 (default 1883)\n"
    "  --user USER      user name for the broker\n"
    "  --pass PASS      password for the broker\n"
    "  --timeout S      how long a request waits for the unit's response, 1-86400 seconds\n"
    "                   (default: cmd 30, extra 30, ota 900: an update downloads and flashes)\n"
    "  -h, --help       this text\n"
    "  --version        the version\n"
    "\n"
    "watch: prints every message of every unit until ended (Ctrl-C) or after --count N messages;\n"
    "  --gpx FILE writes a GPX track per unit, --csv FILE a row per telemetry record (both complete\n"
    "  after every record). A lost broker connection is retried for ever (a line on stderr for the\n"
    "  loss and for the reconnect); --retries N gives up after N failed attempts in a row (exit 8).\n"
    "cmd, extra, ota: send one request to the unit with this IMEI (15 digits) and wait for the\n"
    "  response with the same request identifier (a line on stderr says how long).\n"
    "  ota TARGET: mc, display, opencpu, ble, gd32 or a number 0-255; MCU_ID 0-255 (mc: 1 PX40).\n"
    "\n"
    "Exit status: 0 done (the unit confirmed the request); 1 the unit answered and refused;\n"
    "2 usage error or an output file that cannot be written; 3 no response in time; 4 connection\n"
    "refused (no broker listens on the port); 5 unknown host; 6 the port does not speak MQTT or no\n"
    "answer from the address; 7 the broker refused the connection (user name or password);\n"
    "8 the broker connection was lost (watch --retries: given up).\n";

enum Exit : int {
  kOk = 0,
  kRefusedByUnit = 1,
  kUsageError = 2,
  kTimeout = 3,
  kConnRefused = 4,
  kUnknownHost = 5,
  kNotMqtt = 6,
  kBrokerRefused = 7,
  kLost = 8,
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string user, pass;
  int timeout_s = 0;  // 0: the verb's own
  long count = -1;
  long retries = -1;  // watch: -1 for ever
  std::string gpx, csv;
};

int exit_of(ConnectError e) {
  switch (e) {
    case ConnectError::kUnknownHost:
      return kUnknownHost;
    case ConnectError::kRefused:
      return kConnRefused;
    case ConnectError::kBrokerRefused:
      return kBrokerRefused;
    case ConnectError::kNotMqtt:
    case ConnectError::kUnreachable:
    case ConnectError::kNone:
      break;
  }
  return kNotMqtt;
}

uint32_t now_utc() { return static_cast<uint32_t>(std::time(nullptr)); }

void print_line(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

constexpr const char* kWatchFilters[] = {
    "ar/ebike/devices/+/common/data/", "ar/ebike/devices/+/cmd/response/+",
    "ar/ebike/devices/+/extra_data/response/+", "ar/ebike/devices/+/ota/response/+", "/iotresp/+"};

bool subscribe_all(iotcloud::Link& link) {
  for (const char* f : kWatchFilters) {
    if (!link.subscribe(f)) {
      std::fprintf(stderr, "iot-cloud: subscribe %s failed\n", f);
      return false;
    }
  }
  return true;
}

// After a loss: attempts with a growing pause (1 s doubling to 30 s) until one connects and
// subscribes, or --retries attempts in a row have failed.
bool reconnect(iotcloud::Link& link, const Options& o) {
  seconds pause(1);
  for (long attempt = 1; o.retries < 0 || attempt <= o.retries; ++attempt) {
    std::this_thread::sleep_for(pause);
    if (link.connect(o.host, o.port, o.user, o.pass) && subscribe_all(link)) {
      std::fprintf(stderr, "iot-cloud: reconnected to %s:%d\n", o.host.c_str(), o.port);
      return true;
    }
    std::fprintf(stderr, "iot-cloud: reconnect attempt %ld: %s\n", attempt, link.error().c_str());
    pause = std::min(pause * 2, seconds(30));
  }
  return false;
}

int watch(iotcloud::Link& link, const Options& o) {
  if (!subscribe_all(link)) return kLost;
  std::unique_ptr<iotcloud::CsvExport> csv;
  std::unique_ptr<iotcloud::GpxExport> gpx;
  if (!o.csv.empty()) {
    csv = std::make_unique<iotcloud::CsvExport>(o.csv);
    if (!csv->ok()) {
      std::fprintf(stderr, "iot-cloud: cannot write %s: %s\n", o.csv.c_str(), std::strerror(errno));
      return kUsageError;
    }
  }
  if (!o.gpx.empty()) {
    gpx = std::make_unique<iotcloud::GpxExport>(o.gpx);
    if (!gpx->write()) {
      std::fprintf(stderr, "iot-cloud: cannot write %s: %s\n", o.gpx.c_str(), std::strerror(errno));
      return kUsageError;
    }
  }
  std::fprintf(stderr, "iot-cloud: watching %s:%d\n", o.host.c_str(), o.port);
  for (long n = 0; o.count < 0 || n < o.count;) {
    iotcloud::Message m;
    if (link.next(&m, steady_clock::now() + seconds(1))) {
      print_line(iotcloud::to_json(m));
      iotcloud::TelemetryRecord r;
      if ((csv || gpx) && iotcloud::telemetry_of(m, &r)) {
        if (csv) csv->add(r, m.received_utc);
        if (gpx && !gpx->add(r, m.received_utc))
          std::fprintf(stderr, "iot-cloud: cannot write %s\n", o.gpx.c_str());
      }
      ++n;
      continue;
    }
    if (link.connected()) continue;
    std::fprintf(stderr, "iot-cloud: %s; reconnecting\n", link.error().c_str());
    if (!reconnect(link, o)) {
      std::fprintf(stderr, "iot-cloud: giving up after %ld attempts\n", o.retries);
      return kLost;
    }
  }
  return kOk;
}

// Sends a request and waits for the answer on the response topic with the same identifier.
int request(iotcloud::Link& link, int timeout_s, const char* req_pattern, const char* resp_pattern,
            const std::string& imei, const Bytes& frame, uint16_t cmd, const Bytes& body) {
  std::string id = iotcloud::fresh_request_id();
  std::string resp_topic = iotcloud::topic_of(resp_pattern, imei, id);
  if (!link.subscribe(resp_topic)) {
    std::fprintf(stderr, "iot-cloud: subscribe %s failed: %s\n", resp_topic.c_str(), link.error().c_str());
    return kLost;
  }
  const std::string req_topic = iotcloud::request_topic(req_pattern, imei, id);
  if (!link.publish(req_topic, iotcloud::hex(frame))) {
    std::fprintf(stderr, "iot-cloud: publish on %s failed: %s\n", req_topic.c_str(), link.error().c_str());
    return kLost;
  }
  std::fprintf(stderr, "iot-cloud: waiting up to %d s for the response on %s\n", timeout_s,
               resp_topic.c_str());
  const auto start = steady_clock::now();
  const auto deadline = start + seconds(timeout_s);
  auto next_note = start + minutes(1);
  iotcloud::Message m;
  while (steady_clock::now() < deadline) {
    const auto until = std::min(deadline, next_note);
    if (link.next(&m, until)) {
      if (m.topic != resp_topic) continue;
      print_line(iotcloud::to_json(m));
      return iotcloud::confirmed(m, cmd, body) ? kOk : kRefusedByUnit;
    }
    if (!link.connected()) {
      std::fprintf(stderr, "iot-cloud: %s while waiting for the response\n", link.error().c_str());
      return kLost;
    }
    if (steady_clock::now() >= next_note && steady_clock::now() < deadline) {
      std::fprintf(stderr, "iot-cloud: still waiting (%lld of %d s)\n",
                   static_cast<long long>(duration_cast<seconds>(steady_clock::now() - start).count()),
                   timeout_s);
      next_note += minutes(1);
    }
  }
  print_line(iotcloud::timeout_json(resp_topic, id, timeout_s, now_utc()));
  std::fprintf(stderr, "iot-cloud: no response within %d s\n", timeout_s);
  return kTimeout;
}

enum : int { kHost = 1000, kPort, kUser, kPass, kTimeoutOpt, kCount, kGpx, kCsv, kRetries, kVersion };
constexpr option kOptions[] = {
    {"host", required_argument, nullptr, kHost},
    {"port", required_argument, nullptr, kPort},
    {"user", required_argument, nullptr, kUser},
    {"pass", required_argument, nullptr, kPass},
    {"timeout", required_argument, nullptr, kTimeoutOpt},
    {"count", required_argument, nullptr, kCount},
    {"gpx", required_argument, nullptr, kGpx},
    {"csv", required_argument, nullptr, kCsv},
    {"retries", required_argument, nullptr, kRetries},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// Reads the options of argv from optind on, up to the first word that is not an option ("+":
// the verb, or after it a negative number or an echo text stays a word). -1 to go on, else the
// exit status. *watch_opt: the last watch-only option seen.
int parse_options(int argc, char** argv, Options* o, const char** watch_opt) {
  opterr = 0;  // our own messages, which name the option
  for (;;) {
    const int c = getopt_long(argc, argv, "+:h", kOptions, nullptr);
    if (c == -1) return -1;
    long v = 0;
    switch (c) {
      case 'h':
        std::fputs(kHelp, stdout);
        return kOk;
      case kVersion:
        std::printf("iot-cloud %s\n", IOT_PROJECT_VERSION);
        return kOk;
      case kHost:
        if (*optarg == '\0') return cli::usage_error("iot-cloud", "--host: empty host");
        o->host = optarg;
        break;
      case kPort:
        if (!cli::parse_number(optarg, 1, 65535, &v))
          return cli::usage_error("iot-cloud", "--port: '%s' is not a port (1-65535)", optarg);
        o->port = static_cast<int>(v);
        break;
      case kUser:
        o->user = optarg;
        break;
      case kPass:
        o->pass = optarg;
        break;
      case kTimeoutOpt:
        if (!cli::parse_number(optarg, 1, 86400, &v))
          return cli::usage_error("iot-cloud", "--timeout: '%s' is not a number of seconds (1-86400)",
                                  optarg);
        o->timeout_s = static_cast<int>(v);
        break;
      case kCount:
        if (!cli::parse_number(optarg, 1, LONG_MAX, &v))
          return cli::usage_error("iot-cloud", "--count: '%s' is not a number of messages (1 or more)",
                                  optarg);
        o->count = v;
        *watch_opt = "--count";
        break;
      case kRetries:
        if (!cli::parse_number(optarg, 0, LONG_MAX, &v))
          return cli::usage_error("iot-cloud", "--retries: '%s' is not a number of attempts (0 or more)",
                                  optarg);
        o->retries = v;
        *watch_opt = "--retries";
        break;
      case kGpx:
        o->gpx = optarg;
        *watch_opt = "--gpx";
        break;
      case kCsv:
        o->csv = optarg;
        *watch_opt = "--csv";
        break;
      case ':':
        return cli::usage_error("iot-cloud", "option '%s' needs a value", argv[optind - 1]);
      default:
        return cli::usage_error("iot-cloud", "unknown option '%s'", argv[optind - 1]);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const char* watch_opt = nullptr;
  if (int rc = parse_options(argc, argv, &o, &watch_opt); rc >= 0) return rc;
  if (optind >= argc) return cli::usage_error("iot-cloud", "a verb is missing (watch, cmd, extra or ota)");
  const std::string verb = argv[optind];

  iotcloud::Link link;
  auto connect = [&]() -> int {
    if (link.connect(o.host, o.port, o.user, o.pass)) return kOk;
    std::fprintf(stderr, "iot-cloud: %s\n", link.error().c_str());
    return exit_of(link.connect_error());
  };

  if (verb == "watch") {
    // the options after the verb: the verb stands where getopt_long expects the program's name
    char** wargv = argv + optind;
    const int wargc = argc - optind;
    optind = 1;
    if (int rc = parse_options(wargc, wargv, &o, &watch_opt); rc >= 0) return rc;
    if (optind < wargc) return cli::usage_error("iot-cloud", "watch takes no argument '%s'", wargv[optind]);
    if (int rc = connect(); rc != kOk) return rc;
    return watch(link, o);
  }
  if (watch_opt != nullptr) return cli::usage_error("iot-cloud", "%s is an option of watch only", watch_opt);
  ++optind;
  if (verb != "cmd" && verb != "extra" && verb != "ota")
    return cli::usage_error("iot-cloud", "unknown verb '%s'", verb.c_str());
  std::vector<std::string> rest(argv + optind, argv + argc);
  if (rest.empty()) return cli::usage_error("iot-cloud", "%s needs the unit's IMEI", verb.c_str());
  const std::string imei = rest[0];
  if (!iotcloud::valid_imei(imei))
    return cli::usage_error("iot-cloud", "'%s' is not an IMEI (15 digits)", imei.c_str());
  rest.erase(rest.begin());
  const uint32_t mid = iotcloud::fresh_message_id();
  if (verb == "cmd") {
    uint16_t cmd = 0;
    Bytes body;
    std::string err;
    if (!iotcloud::command_from_words(rest, &cmd, &body, &err))
      return cli::usage_error("iot-cloud", "cmd: %s", err.c_str());
    if (int rc = connect(); rc != kOk) return rc;
    return request(link, o.timeout_s > 0 ? o.timeout_s : 30, cloud::kTopicCmdReq, cloud::kTopicCmdResp, imei,
                   iotcloud::cmd_frame(mid, 0x06, cmd, body), cmd, body);
  }
  if (verb == "extra") {
    if (!rest.empty())
      return cli::usage_error("iot-cloud", "extra takes only the IMEI, not '%s'", rest[0].c_str());
    if (int rc = connect(); rc != kOk) return rc;
    return request(link, o.timeout_s > 0 ? o.timeout_s : 30, cloud::kTopicExtraReq, cloud::kTopicExtraResp,
                   imei, iotcloud::extra_frame(mid), 0, {});
  }
  // ota
  if (rest.size() != 2 && rest.size() != 3)
    return cli::usage_error("iot-cloud", "ota takes IMEI TARGET URL [MCU_ID]");
  long mcu = 0;
  if (rest.size() == 3 && !cli::parse_number(rest[2].c_str(), 0, 255, &mcu))
    return cli::usage_error("iot-cloud", "ota: MCU_ID '%s' is not a number 0-255", rest[2].c_str());
  Bytes frame;
  std::string err;
  if (!iotcloud::ota_frame(mid, rest[0], rest[1], static_cast<int>(mcu), &frame, &err))
    return cli::usage_error("iot-cloud", "ota: %s", err.c_str());
  if (int rc = connect(); rc != kOk) return rc;
  return request(link, o.timeout_s > 0 ? o.timeout_s : 900, cloud::kTopicOtaReq, cloud::kTopicOtaResp, imei,
                 frame, 0, {});
}
