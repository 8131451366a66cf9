// The cloud road end to end: the unit (launcher and library under iot-sim) against a real
// mosquitto, the test acting as the cloud through the console's code and as the bike through
// the simulator's models.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_frame.h"
#include "iot-cloud/console.h"
#include "support/files.h"
#include "system/cloud_ask.h"
#include "system/harness.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

using iotsys::kBrokerWait;

using iottest::slurp;

// The value of "key N" in a model's state text.
long state_value(const std::string& state, const std::string& key) {
  size_t at = state.find(key + " ");
  return at == std::string::npos ? -1 : std::stol(state.substr(at + key.size() + 1));
}

// A decoded field of a console JSON object; kNoField when absent, kNull for "no data".
constexpr long kNoField = -1000000001;
constexpr long kNull = -1000000002;
// The console's line as a JSON parser reads it (a line that does not parse fails the test).
nlohmann::json parsed(const std::string& line) {
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  EXPECT_TRUE(j.is_object()) << "not a JSON object: " << line;
  return j.is_object() ? j : nlohmann::json::object();
}
long json_value(const std::string& json, const std::string& name) {
  const nlohmann::json j = parsed(json);
  if (!j.contains(name)) return kNoField;
  if (j[name].is_null()) return kNull;
  return j[name].is_number() ? j[name].get<long>() : kNoField;
}
std::string json_text(const std::string& json, const std::string& name) {
  const nlohmann::json j = parsed(json);
  return j.contains(name) && j[name].is_string() ? j[name].get<std::string>() : std::string();
}

using State = std::map<std::string, double>;

// The bike model's state text as numbers: "key value" lines, and "packN key value ..." lines as
// "packN.key".
State state_numbers(const std::string& state) {
  State out;
  std::istringstream in(state);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string first, k, v;
    w >> first;
    if (first.rfind("pack", 0) == 0) {
      while (w >> k >> v) out[first + "." + k] = std::atof(v.c_str());
    } else if (w >> v) {
      out[first] = std::atof(v.c_str());
    }
  }
  return out;
}

// How a record's field follows from the model's state.
struct FieldFromModel {
  std::string field;
  std::function<long(const State&)> value;
};

std::vector<FieldFromModel> telemetry_from_model() {
  auto key = [](std::string k) { return [k](const State& st) { return std::lround(st.at(k)); }; };
  std::vector<FieldFromModel> f = {
      {"odometer_m", key("odometer_m")},     {"bike_speed_0p1kmh", key("speed_dkmh")},
      {"cadence_rpm", key("cadence")},       {"support_level", key("assist")},
      {"motor_power_out_w", key("motor_w")}, {"human_power_w", key("human_w")},
      {"error_status", key("motor_error")},
  };
  for (int i = 1; i <= 3; ++i) {
    std::string pk = "pack" + std::to_string(i) + ".", bat = "battery" + std::to_string(i) + "_";
    // whole percent and whole degrees, as the packs send them and the unit keeps them
    f.push_back(
        {bat + "soc_pct", [pk](const State& st) { return static_cast<long>(st.at(pk + "soc") + 0.5); }});
    f.push_back({bat + "temperature_degc",
                 [pk](const State& st) { return std::lround(st.at(pk + "temp_dc")) / 10; }});
    f.push_back({bat + "voltage_mv", key(pk + "mv")});
    f.push_back({bat + "current_10ma", key(pk + "current_10ma")});
    f.push_back({bat + "charging", key(pk + "charging")});
    f.push_back({bat + "error", key(pk + "error")});
  }
  f.push_back({"battery_count", [](const State& st) {
                 long n = 0;
                 for (std::string pk : {"pack1.", "pack2.", "pack3."})
                   n += st.at(pk + "present") != 0 && st.at(pk + "talking") != 0 ? 1 : 0;
                 return n;
               }});
  return f;
}

class Cloud : public ::testing::Test {
 protected:
  // The world's options (a subclass adds settings).
  virtual iotsys::SimOptions options() const { return {}; }
  void SetUp() override {
    ASSERT_TRUE(world.start(options())) << world.error();
    // The unit prints the IMEI it connects with; every topic carries it.
    ASSERT_EQ(iotsys::cloud_up(world, cloud, &imei), "");
  }
  void TearDown() override {
    cloud.close();
    if (HasFailure()) std::cerr << world.logs_tail();
  }
  // Sends a request and returns the matching response (empty topic when none came in time).
  iotcloud::Message ask(const char* req_pattern, const char* resp_pattern, const iotcloud::Bytes& frame,
                        seconds timeout = 20s) {
    return ask_via(cloud, req_pattern, resp_pattern, frame, timeout);
  }
  iotcloud::Message ask_via(iotcloud::Link& link, const char* req_pattern, const char* resp_pattern,
                            const iotcloud::Bytes& frame, seconds timeout) {
    return iotsys::ask_unit(world, link, imei,
                            {req_pattern, resp_pattern, iotcloud::hex(frame), timeout, {}, {}});
  }
  iotcloud::Message command(const std::vector<std::string>& words) { return command_via(cloud, words); }
  iotcloud::Message command_via(iotcloud::Link& link, const std::vector<std::string>& words,
                                seconds timeout = 20s) {
    uint16_t cmd = 0;
    iotcloud::Bytes body;
    std::string err;
    EXPECT_TRUE(iotcloud::command_from_words(words, &cmd, &body, &err)) << err;
    last_cmd = cmd;
    last_body = body;
    return ask_via(link, cloud::kTopicCmdReq, cloud::kTopicCmdResp,
                   iotcloud::cmd_frame(iotcloud::fresh_message_id(), 6, cmd, body), timeout);
  }
  bool confirmed(const iotcloud::Message& m) { return iotcloud::confirmed(m, last_cmd, last_body); }
  std::string telemetry_topic() const { return iotcloud::topic_of(cloud::kTopicCommonData, imei); }
  // Telemetry records that carry the interval, received on a link over a window.
  int count_records(iotcloud::Link& link, int interval, seconds window) {
    int n = 0;
    iotcloud::Message m;
    auto end = steady_clock::now() + window;
    while (link.next(&m, end)) {
      if (m.topic == telemetry_topic() && json_value(iotcloud::to_json(m), "report_interval_s") == interval)
        ++n;
    }
    return n;
  }
  // The unit has been up for a while: the report thread's one-off raise of short intervals (15 s
  // after it starts) is behind us, so an interval ordered now stays.
  void past_the_interval_raise() { std::this_thread::sleep_for(16s); }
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
  ASSERT_TRUE(cloud.subscribe(iotcloud::topic_of(cloud::kTopicCommonData, imei), kBrokerWait));
  iotcloud::Message t;
  int records = 0;
  auto end = steady_clock::now() + 60s;
  std::string json;
  while (records < 3 && cloud.next(&t, end)) {
    if (t.topic != iotcloud::topic_of(cloud::kTopicCommonData, imei)) continue;
    json = iotcloud::to_json(t);
    if (json_value(json, "report_interval_s") == 2) ++records;
  }
  EXPECT_EQ(records, 3) << json;
  EXPECT_EQ(json_value(json, "constant_a"), 1) << json;
}

// A unit without TLS talks to its broker through the plain MQTT library and never loads OpenSSL
// (the TLS variant and libzip would each bring libcrypto: about 400 kB of private memory).
TEST_F(Cloud, WithoutTlsTheUnitLoadsNoOpenSsl) {
  auto echo = command({"echo", "0102"});
  ASSERT_TRUE(confirmed(echo)) << iotcloud::to_json(echo);
  const std::string pid = world.status()["unit_pid"];
  ASSERT_FALSE(pid.empty());
  const std::string maps = slurp("/proc/" + pid + "/maps");
  if (maps.find("libIotSvr") == std::string::npos) GTEST_SKIP() << "the unit runs under an emulator";
  EXPECT_NE(maps.find("libpaho-mqtt3a.so"), std::string::npos);
  for (const char* lib : {"libpaho-mqtt3as", "libssl", "libcrypto", "libzip"}) {
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is loaded";
  }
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
  EXPECT_EQ(json_text(iotcloud::to_json(on), "unit_type"), "Nodo20") << iotcloud::to_json(on);
  const size_t before_off = slurp(world.path("/run/console.log")).size();
  model("gd32 power off");
  // The display's goodbye (system status 0 to everyone) has to reach the unit before the cloud
  // asks, or the answer may rightly still describe a bike that is on.
  ASSERT_TRUE(world.wait_until(
      [&] {
        return slurp(world.path("/run/console.log")).find("02 ff 03 07 f1 04 00 00", before_off) !=
               std::string::npos;
      },
      20s))
      << world.logs_tail();
  auto off = ask(cloud::kTopicExtraReq, cloud::kTopicExtraResp, iotcloud::extra_frame(2), 40s);
  ASSERT_FALSE(off.topic.empty());
  EXPECT_EQ(json_value(iotcloud::to_json(off), "motor_serial"), kNull) << iotcloud::to_json(off);
}

TEST_F(Cloud, TelemetryValuesAreTheSimulatedBikesValues) {
  if (world.status()["models"].find("gd32") == std::string::npos)
    GTEST_SKIP() << "iot-sim has no bike-bus model yet";
  // Values that differ from every default, so each one has to come from the bike.
  for (const char* m : {"gd32 ride 17 3", "gd32 error 33", "gd32 pack 1 temp 312", "gd32 pack 2 charging 1",
                        "gd32 pack 2 error 4", "gd32 pack 3 soc 55"})
    model(m);
  ASSERT_TRUE(cloud.subscribe(telemetry_topic(), kBrokerWait));
  // The unit reads each value once per poll cycle (15 s): the model's states of the last half
  // minute are what a record may carry; a record is compared once they all follow the scenario.
  struct Seen {
    steady_clock::time_point at;
    State state;
  };
  std::deque<Seen> seen;
  const seconds kStale = 30s;
  auto sample = [&] {
    seen.push_back({steady_clock::now(), state_numbers(model("gd32 state"))});
    while (seen.front().at < seen.back().at - kStale) seen.pop_front();
  };
  const auto steady_from = steady_clock::now() + kStale;
  auto idle_until = [&](steady_clock::time_point t) {
    iotcloud::Message m;
    while (steady_clock::now() < t) {
      sample();
      cloud.next(&m, steady_clock::now() + 500ms);
    }
  };
  idle_until(steady_clock::now() + 16s);  // past the interval raise
  ASSERT_TRUE(confirmed(command({"interval", "2"})));
  idle_until(steady_from);

  const auto fields = telemetry_from_model();
  int compared = 0;
  auto end = steady_clock::now() + 40s;
  iotcloud::Message m;
  std::string last;
  while (compared < 3 && steady_clock::now() < end) {
    sample();
    if (!cloud.next(&m, steady_clock::now() + 300ms) || m.topic != telemetry_topic()) continue;
    sample();
    last = iotcloud::to_json(m);
    for (const FieldFromModel& f : fields) {
      long got = json_value(last, f.field);
      long lo = LONG_MAX, hi = LONG_MIN;
      for (const Seen& s : seen) {
        lo = std::min(lo, f.value(s.state));
        hi = std::max(hi, f.value(s.state));
      }
      EXPECT_TRUE(got >= lo && got <= hi)
          << f.field << " = " << got << ", the bike's " << lo << ".." << hi << "\n"
          << last;
    }
    ++compared;
  }
  EXPECT_EQ(compared, 3) << last;
  // The scenario shows in the values compared: the rider rides, pack 3 is at 55 %.
  EXPECT_GT(json_value(last, "bike_speed_0p1kmh"), 100) << last;
  EXPECT_EQ(json_value(last, "battery3_soc_pct"), 55) << last;
}

TEST_F(Cloud, ReportIntervalChangesTheCadence) {
  past_the_interval_raise();
  ASSERT_TRUE(cloud.subscribe(telemetry_topic(), kBrokerWait));
  // Over the same window a short interval gives clearly more records than a long one.
  ASSERT_TRUE(confirmed(command({"interval", "2"})));
  int fast = count_records(cloud, 2, 16s);
  ASSERT_TRUE(confirmed(command({"interval", "8"})));
  int slow = count_records(cloud, 8, 16s);
  EXPECT_GE(fast, 4);
  EXPECT_GE(slow, 1);
  EXPECT_GT(fast, slow + 1) << "interval 2: " << fast << " records, interval 8: " << slow;
}

TEST_F(Cloud, BrokerKilledAndRestartedTheUnitSubscribesAgain) {
  auto before = command({"echo", "0A0B"});
  ASSERT_TRUE(confirmed(before)) << iotcloud::to_json(before);
  cloud.close();
  world.kill_broker();
  // Down long enough for the unit to see the loss, then back on the same port.
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(world.restart_broker()) << world.error();
  ASSERT_TRUE(cloud.connect("127.0.0.1", world.broker_port(), "", "", kBrokerWait)) << cloud.error();
  // A clean session each time: only a unit that subscribed again can answer.
  auto after = command_via(cloud, {"echo", "0C0D"}, 60s);
  ASSERT_FALSE(after.topic.empty()) << "no answer after the broker came back";
  EXPECT_TRUE(confirmed(after)) << iotcloud::to_json(after);
  // and telemetry flows again
  ASSERT_TRUE(cloud.subscribe(telemetry_topic(), kBrokerWait));
  past_the_interval_raise();
  ASSERT_TRUE(confirmed(command({"interval", "2"})));
  EXPECT_GE(count_records(cloud, 2, 8s), 1);
}

TEST_F(Cloud, SwitchServerMovesTheUnitToASecondBroker) {
  int second = world.start_second_broker();
  ASSERT_NE(second, 0) << world.error();
  const int starts = std::atoi(world.status()["starts"].c_str());
  auto sw = command({"switch-server", "127.0.0.1:" + std::to_string(second)});
  EXPECT_TRUE(confirmed(sw)) << "the outcome arrives before the restart: " << iotcloud::to_json(sw);
  // The unit restarts itself (exit 88) and iot-sim starts it again.
  ASSERT_TRUE(world.wait_until([&] { return std::atoi(world.status()["reboots"].c_str()) >= 1; }, 30s))
      << world.logs_tail();
  ASSERT_TRUE(world.wait_until([&] { return std::atoi(world.status()["starts"].c_str()) > starts; }, 30s));

  iotcloud::Link moved;
  ASSERT_TRUE(moved.connect("127.0.0.1", second, "", "", kBrokerWait)) << moved.error();
  ASSERT_TRUE(moved.subscribe(telemetry_topic(), kBrokerWait));
  auto echo = command_via(moved, {"echo", "5A"}, 60s);
  ASSERT_FALSE(echo.topic.empty()) << "the unit never answered on the second broker";
  EXPECT_TRUE(confirmed(echo)) << iotcloud::to_json(echo);
  past_the_interval_raise();
  ASSERT_TRUE(confirmed(command_via(moved, {"interval", "2"})));
  EXPECT_GE(count_records(moved, 2, 8s), 1) << "telemetry on the second broker";
  // and none on the first any more
  EXPECT_EQ(count_records(cloud, 2, 1s), 0);
}

TEST_F(Cloud, ClockSetFromChronyd) {
  if (::access("/usr/sbin/chronyd", X_OK) != 0)
    GTEST_SKIP() << "chronyd not installed: a test peer, installed by scripts/setup --peers (and in CI)";
  const int port = iotsys::free_udp_port();
  const std::string conf = world.dir() + "/chrony.conf";
  std::ofstream(conf) << "port " << port << "\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 10\n"
                      << "cmdport 0\npidfile " << world.dir() << "/chronyd.pid\ndriftfile " << world.dir()
                      << "/chrony.drift\n";
  ASSERT_GT(world.start_peer({"/usr/sbin/chronyd", "-d", "-x", "-f", conf}, "chronyd.log"), 0);
  // The unit reads its time servers at start: stopped, told the server, started again.
  world.ctl("unit stop");
  ASSERT_TRUE(world.wait_for_status("unit_running", "0", 20s));
  // The sample iot.ini names the simulator's own time responder: chronyd takes its place.
  std::string ini = slurp(world.path("/iot/conf/iot.ini"));
  const size_t at = ini.find("\nNtpServer1=");
  if (at != std::string::npos) ini.erase(at + 1, ini.find('\n', at + 1) - at);
  ini += "NtpServer1=127.0.0.1:" + std::to_string(port) + "\n";
  std::ofstream(world.path("/iot/conf/iot.ini"), std::ios::trunc) << ini;
  // The line names the server whose answer set the clock; the socket takes answers from it only.
  // The unit's first start synced with the simulator's responder: only a further line counts.
  auto synced = [&] {
    std::string all = slurp(world.path("/run/console.log"));
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(world.path("/iot/log"), ec))
      if (e.is_regular_file()) all += slurp(e.path().string());
    size_t n = 0;
    for (size_t pos = all.find("host:127.0.0.1 get time ok"); pos != std::string::npos;
         pos = all.find("host:127.0.0.1 get time ok", pos + 1))
      ++n;
    return n;
  };
  const size_t synced_before = synced();
  const std::string before = world.ctl("model ntp status");
  world.ctl("unit start");
  EXPECT_TRUE(world.wait_until([&] { return synced() > synced_before; }, 60s))
      << world.logs_tail() << slurp(world.dir() + "/chronyd.log");
  EXPECT_EQ(world.ctl("model ntp status"), before) << "the simulator's responder was asked instead";
}

}  // namespace

// Store-and-forward on: the records made while the broker is down wait in the unit's offline
// file and arrive afterwards on its response topic, in order, each with its time, none twice.
// A one-second interval makes a 30 s outage hold as many records as five minutes at the sample
// interval would (the bound and the dropping of the oldest: unit tests).
class CloudStore : public Cloud {
 protected:
  iotsys::SimOptions options() const override {
    iotsys::SimOptions o;
    o.sim_args = {"--ini", "MqttOfflineStore=1"};
    return o;
  }
  // The times of the records the unit says it stored.
  std::vector<uint32_t> stored_times() {
    std::vector<uint32_t> out;
    const std::string c = slurp(world.path("/run/console.log"));
    const std::string mark = "offline record stored: time ";
    for (size_t at = c.find(mark); at != std::string::npos; at = c.find(mark, at + 1)) {
      out.push_back(static_cast<uint32_t>(std::stoul(c.substr(at + mark.size()))));
    }
    return out;
  }
};

TEST_F(CloudStore, RecordsMadeWhileTheBrokerIsDownArriveAfterwardsInOrder) {
  past_the_interval_raise();
  ASSERT_TRUE(confirmed(command({"interval", "1"})));
  cloud.close();
  world.kill_broker();
  std::this_thread::sleep_for(30s);
  ASSERT_TRUE(world.restart_broker()) << world.error();
  // Subscribed before the unit is back (its redial waits 2 s at least after every attempt).
  ASSERT_TRUE(cloud.connect("127.0.0.1", world.broker_port(), "", "", kBrokerWait)) << cloud.error();
  const std::string resp = std::string(cloud::kTopicIotResp) + "/" + imei;
  ASSERT_TRUE(cloud.subscribe(resp, kBrokerWait));
  ASSERT_TRUE(cloud.subscribe(telemetry_topic(), kBrokerWait));

  std::vector<uint32_t> got;
  bool live_again = false;
  std::vector<uint32_t> made;
  iotcloud::Message m;
  auto end = steady_clock::now() + 120s;
  while (steady_clock::now() < end) {
    // Once live records flow the unit stores no more: what it stored is the whole set.
    if (live_again) {
      made = stored_times();
      if (!made.empty() && got.size() >= made.size()) break;
    }
    if (!cloud.next(&m, std::min(end, steady_clock::now() + 1s))) continue;
    if (m.topic == telemetry_topic()) live_again = true;
    if (m.topic != resp) continue;
    std::string j = iotcloud::to_json(m);
    ASSERT_EQ(json_text(j, "kind"), "stored_telemetry") << j;
    ASSERT_EQ(json_value(j, "report_interval_s"), 1) << j;
    got.push_back(static_cast<uint32_t>(json_value(j, "time")));
  }
  ASSERT_TRUE(live_again) << "the unit never came back";
  ASSERT_GE(made.size(), 10u) << "a 30 s outage at a 1 s interval";
  EXPECT_EQ(got, made) << "every stored record once, in the order made, with its time";
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1], got[i]) << i;
  EXPECT_TRUE(world.wait_until(
      [&] { return !std::filesystem::exists(world.path("/iot/conf/mqtt_offline.bin")); }, 20s))
      << "the file is removed once drained";
  std::cout << "store-and-forward: " << made.size() << " records made offline, " << got.size()
            << " delivered\n";
}

// A unit on a clustered broker (RabbitMQ with its MQTT plugin, three nodes: the plugin takes new
// connections only while a majority of its nodes is up): its broker and the next one of its
// list, the cloud on the third node. The unit's node is killed; the unit subscribes on the next
// node of its list, reports through it, and a command from the cloud's node still reaches it.
class ClusterCloud : public Cloud {
 protected:
  void SetUp() override {
    if (::access("/usr/lib/rabbitmq/bin/rabbitmq-server", X_OK) != 0)
      GTEST_SKIP() << "RabbitMQ is not installed (scripts/setup --peers installs it)";
    dir_ = std::filesystem::temp_directory_path() / ("iot-cluster-test." + std::to_string(::getpid()));
    std::string out = run(start_cmd());
    started_ = true;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    ASSERT_TRUE(env_.count("NODE3_MQTT")) << "the cluster did not start:\n" << out;
    iotsys::SimOptions opt;
    opt.broker = false;
    opt.sim_args = {"--broker-host",    "127.0.0.1", "--broker-port",
                    env_["NODE1_MQTT"], "--ini",     "MqttHostList=127.0.0.1:" + env_["NODE2_MQTT"]};
    ASSERT_TRUE(world.start(opt)) << world.error();
    ASSERT_TRUE(world.wait_for_imei(&imei, 60s)) << world.logs_tail();
    ASSERT_TRUE(cloud.connect("127.0.0.1", std::stoi(env_["NODE3_MQTT"]), "", "", kBrokerWait))
        << cloud.error();
  }
  void TearDown() override {
    Cloud::TearDown();
    world.stop();
    if (started_) run(script() + " stop --dir " + dir_.string());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static std::string script() { return std::string(IOT_SOURCE_DIR) + "/bench/cluster.sh"; }
  std::string start_cmd() const { return script() + " start --nodes 3 --dir " + dir_.string() + " 2>&1"; }
  static std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
      ::pclose(p);
    }
    return out;
  }
  // "mqtt connected to" lines of the unit's console naming a port.
  int connects_to(const std::string& port) {
    std::string c = slurp(world.path("/run/console.log"));
    return static_cast<int>(count_of(c, "mqtt connected to tcp://127.0.0.1:" + port + "\n"));
  }
  static size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  std::filesystem::path dir_;
  bool started_ = false;
  std::map<std::string, std::string> env_;
};

TEST_F(ClusterCloud, UnitRidesThroughTheLossOfItsNode) {
  auto before = command({"echo", "0102"});
  ASSERT_TRUE(confirmed(before)) << "through the cluster, from the cloud's node to the unit's";
  EXPECT_GE(connects_to(env_["NODE1_MQTT"]), 1);
  EXPECT_EQ(connects_to(env_["NODE2_MQTT"]), 0);

  run(script() + " kill 1 --dir " + dir_.string());
  ASSERT_TRUE(world.wait_until([&] { return connects_to(env_["NODE2_MQTT"]) >= 1; }, 60s))
      << "the unit moved to the next broker of its list";
  auto after = command({"echo", "0304"});
  ASSERT_FALSE(after.topic.empty()) << "no answer after the unit's node was killed";
  EXPECT_TRUE(confirmed(after)) << iotcloud::to_json(after);
  ASSERT_TRUE(cloud.subscribe(telemetry_topic(), kBrokerWait));
  past_the_interval_raise();
  ASSERT_TRUE(confirmed(command({"interval", "2"})));
  EXPECT_GE(count_records(cloud, 2, 8s), 1) << "telemetry through the second node";
}
