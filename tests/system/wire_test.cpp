// What is on the wire, read with the real tshark and the project's dissector
// (tools/wireshark/iotsvr.lua): a capture iot-sim made of a running unit names every frame the
// unit wrote as iot-sim's own port log saw it; cloud frames the unit published decode field by
// field as the console decodes them; malformed frames are marked, never a dissector error; and
// the dissector's generated tables follow the unit's headers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_frame.h"
#include "cloud/offline.h"
#include "iot-cloud/console.h"
#include "link/frame.h"
#include "simulator/ctl_client.h"
#include "simulator/pcapng.h"
#include "support/dfu_package.h"
#include "support/files.h"
#include "support/http_peer.h"
#include "support/intel_hex.h"
#include "system/cloud_ask.h"
#include "system/harness.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const std::string kDissector = std::string(IOT_SOURCE_DIR) + "/tools/wireshark/iotsvr.lua";

using iottest::slurp;

// Runs a program to its end; its standard output (standard error goes to err when given).
std::string run(const std::vector<std::string>& argv, int* status, std::string* err = nullptr) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    *status = -1;
    return "";
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  std::string out, e;
  // both pipes drained together: a chatty stderr must not stall the child
  for (bool open_out = true, open_err = true; open_out || open_err;) {
    char buf[65536];
    if (open_out) {
      ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<size_t>(n));
      if (n == 0) open_out = false;
    } else if (open_err) {
      ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
      if (n > 0) e.append(buf, static_cast<size_t>(n));
      if (n == 0) open_err = false;
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  if (err != nullptr) *err = e;
  return out;
}

// tshark with the dissector on a capture; extra arguments after -r FILE.
std::string tshark(const std::string& capture, std::vector<std::string> args, int* status) {
  std::vector<std::string> argv = {IOT_TSHARK, "-n", "-X", "lua_script:" + kDissector, "-r", capture};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string err;
  std::string out = run(argv, status, &err);
  // running as root is worth a warning of tshark's own, nothing else is
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("Running as user") == std::string::npos && !line.empty())
      ADD_FAILURE() << "tshark: " << line;
  }
  return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  if (!s.empty() && s.back() == sep) out.emplace_back();
  return out;
}

long long number(const std::string& s) { return s.empty() ? -1 : std::stoll(s, nullptr, 0); }

Bytes unhex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// --- the unit's bytes as frames, split independently of the dissector ------------------------------
// "link ID LEN" for a link frame (also the one inside a BLE pass-through packet, as "ble ID LEN"),
// "mcu CMD" for an MCU command frame; other bytes are skipped one at a time.
std::vector<std::string> frames_of(const Bytes& b) {
  std::vector<std::string> out;
  char t[64];
  size_t i = 0;
  while (i < b.size()) {
    size_t left = b.size() - i;
    if (b[i] == kFrameStart && left >= kFrameOverhead) {
      size_t n = b[i + 5] | (b[i + 6] << 8);
      if (n + kFrameOverhead > left) break;  // the rest came after the log was read
      std::snprintf(t, sizeof t, "link %04X %zu", b[i + 3] | (b[i + 4] << 8), n);
      out.emplace_back(t);
      i += n + kFrameOverhead;
    } else if (left >= 6 && b[i] == 'A' && b[i + 1] == 'T' && b[i + 2] == '>') {
      size_t l = b[i + 5];
      if (l + kBlePackageOverhead > left) break;
      size_t n = b[i + 6 + 5] | (b[i + 6 + 6] << 8);
      std::snprintf(t, sizeof t, "ble %04X %zu", b[i + 6 + 3] | (b[i + 6 + 4] << 8), n);
      out.emplace_back(t);
      i += l + kBlePackageOverhead;
    } else if (b[i] == kMcuCmdStart && left >= 3 && b[i + 2] >= kMcuCmdOverhead) {
      if (b[i + 2] > left) break;
      std::snprintf(t, sizeof t, "mcu %02X", b[i + 3]);
      out.emplace_back(t);
      i += b[i + 2];
    } else {
      ++i;
    }
  }
  return out;
}

// The same from tshark's fields of one packet (the unit writes one frame per write).
std::vector<std::string> frames_of(const std::vector<std::string>& cols) {
  // cols: interface, direction, msg ids, lengths, mcu commands, ble lengths
  std::vector<std::string> out;
  auto ids = split(cols[2], ','), lens = split(cols[3], ','), mcu = split(cols[4], ',');
  bool ble = !cols[5].empty();
  char t[64];
  for (size_t k = 0; k < ids.size() && !cols[2].empty(); ++k) {
    std::snprintf(t, sizeof t, "%s %04llX %lld", ble ? "ble" : "link", number(ids[k]),
                  k < lens.size() ? number(lens[k]) : -1);
    out.emplace_back(t);
  }
  for (const std::string& m : mcu) {
    if (m.empty()) continue;
    std::snprintf(t, sizeof t, "mcu %02llX", number(m));
    out.emplace_back(t);
  }
  return out;
}

// A test's capture: copied to $IOT_WIRE_KEEP/NAME when that is set (to read it, to look at a
// failure, or for the examples of docs/TOOLS.md), then removed (the tests leave no file behind).
void keep_capture(const std::string& path, const std::string& name) {
  namespace fs = std::filesystem;
  if (const char* dir = std::getenv("IOT_WIRE_KEEP")) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::copy_file(path, fs::path(dir) / name, fs::copy_options::overwrite_existing, ec);
  }
  fs::remove(path);
}

class Wire : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << world.logs_tail();
  }
  // The unit's IMEI, from its console.
  bool imei_seen() { return world.wait_for_imei(&imei, 60s); }
  iotsys::World world;
  std::string imei;
};

TEST_F(Wire, SimCaptureNamesEveryFrameThePortLogSaw) {
  iotsys::SimOptions opt;
  std::string path =
      std::filesystem::temp_directory_path() /
      ("iot-wire-" + std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr)) + ".pcapng");
  opt.sim_args = {"--capture", path};
  ASSERT_TRUE(world.start(opt)) << world.error();
  // The scene: the bike-bus poll and the MCU poll run, the unit brings its MCU up (MAC query,
  // watchdog), and the factory tool asks for the IMEI on the factory port.
  ASSERT_TRUE(imei_seen());
  // Up to the MCU's main-battery poll (the second half of its cycle; factory mode stops it).
  ASSERT_TRUE(world.wait_for_port_bytes("ttyHSL2", std::string("\x02\x07\x06\x04\xF4\x00\x00", 7), 0, 30s));
  std::string answer;
  ASSERT_TRUE(world.wait_until(
      [&] {
        answer = world.ctl("model factory query F41F 01");
        return answer.find("answer F41F") != std::string::npos;
      },
      90s))
      << answer;
  EXPECT_NE(world.ctl("model factory query F400").find("answer F400"), std::string::npos);
  EXPECT_NE(world.ctl("model factory query F408").find("answer F408"), std::string::npos);

  std::map<std::string, std::vector<std::string>> logged;
  for (const char* port : {"ttyHSL1", "ttyHSL2", "ttyHSL3"}) {
    std::string bytes;
    uint64_t next = 0;
    for (std::string more; !(more = simctl::port_read(world.root(), port, next, &next)).empty();)
      bytes += more;
    ASSERT_EQ(next, bytes.size()) << port << ": the log lost bytes";
    logged[port] = frames_of(Bytes(bytes.begin(), bytes.end()));
  }
  world.stop();  // iot-sim closes the capture

  int st = 0;
  std::string out =
      tshark(path,
             {"-T", "fields", "-E", "occurrence=a", "-E", "aggregator=,", "-e", "frame.interface_name", "-e",
              "frame.packet_flags_direction", "-e", "iotsvr.link.msg_id", "-e", "iotsvr.link.length", "-e",
              "iotsvr.mcu.command", "-e", "iotsvr.ble.length"},
             &st);
  ASSERT_EQ(st, 0) << out;
  std::map<std::string, std::vector<std::string>> captured;
  std::map<std::string, int> packets;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto cols = split(line, '\t');
    ASSERT_EQ(cols.size(), 6u) << line;
    ++packets[cols[0]];
    if (number(cols[1]) != static_cast<int>(pcapng::Dir::kFromUnit)) continue;
    for (std::string& fr : frames_of(cols)) captured[cols[0]].push_back(fr);
  }
  for (const char* port : {"ttyHSL1", "ttyHSL2", "ttyHSL3"}) {
    const auto& log = logged[port];
    const auto& cap = captured[port];
    EXPECT_GE(log.size(), 3u) << port << ": the scene wrote too little to compare";
    // The capture takes the bytes as the unit writes them, the log as they leave the paced line:
    // the capture may hold more at its end, never fewer or others.
    ASSERT_GE(cap.size(), log.size()) << port;
    for (size_t i = 0; i < log.size(); ++i) ASSERT_EQ(cap[i], log[i]) << port << " frame " << i;
  }
  // Both directions of the three UARTs and the AT channel are there, each its own interface.
  for (const char* port : {"ttyHSL1", "ttyHSL2", "ttyHSL3", "smd7"}) EXPECT_GT(packets[port], 0) << port;

  // Nothing the simulated bike or the unit sent is malformed, and nothing is left unnamed.
  out = tshark(path, {"-Y", "iotsvr.crc_bad || iotsvr.malformed || iotsvr.unframed.expert || _ws.lua.error"},
               &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(out, "") << "frames the dissector marks in a healthy scene";
  // The interface descriptions carry the port's speed.
  out = tshark(
      path,
      {"-T", "fields", "-e", "frame.interface_description", "-Y", "frame.interface_name == \"ttyHSL3\""},
      &st);
  EXPECT_NE(out.find("115200 baud"), std::string::npos) << out;
  keep_capture(path, "sim.pcapng");
}

// The BLE chip's update as the capture shows it: the MCU's boot-mode probes in MCU command
// frames, then the Secure DFU exchange in SLIP packets, whose decoded write requests add up to the
// package's init packet and image (the image holds C0 and DB bytes: every escape is undone).
TEST_F(Wire, BleUpdateCaptureNamesTheDfuExchange) {
  iottest::Bytes app = iottest::dfu_test_image(6000, 21);
  std::string zip =
      std::filesystem::temp_directory_path() / ("iot-wire-ble-" + std::to_string(::getpid()) + ".zip");
  ASSERT_TRUE(iottest::write_dfu_package(zip, {{"application", app, "", ""}}));
  std::string path = zip + ".pcapng";
  iotsys::SimOptions opt;
  opt.files["/iot/conf/ble.zip"] = slurp(zip);
  opt.sim_args = {"--capture", path};
  ASSERT_TRUE(world.start(opt)) << world.error();
  ASSERT_TRUE(world.wait_for_port_bytes("ttyHSL2", std::string("\x02\x07\x06\x02\xF4\x00\x00", 7), 0, 60s));
  int rc = 0;
  world.ctl("ble-update ttyHSL2 /iot/conf/ble.zip", &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(world.wait_for_text("/run/ble_update.result", "result=", 110s));
  ASSERT_EQ(slurp(world.path("/run/ble_update.result")), "result=0\n");
  world.stop();

  int st = 0;
  // A packet is one read of the line: it may hold several SLIP packets (every occurrence counts).
  std::string out = tshark(path, {"-Y", "iotsvr.dfu || iotsvr.mcu",
                                  "-T", "fields",
                                  "-E", "occurrence=a",
                                  "-E", "aggregator=|",
                                  "-e", "frame.packet_flags_direction",
                                  "-e", "iotsvr.mcu.command",
                                  "-e", "iotsvr.dfu.opcode",
                                  "-e", "iotsvr.dfu.result",
                                  "-e", "iotsvr.dfu.data",
                                  "-e", "iotsvr.dfu.size"},
                           &st);
  ASSERT_EQ(st, 0);
  std::vector<std::string> requests;  // the unit's, in order: "mcu 32", "dfu 9", ...
  size_t written = 0, created = 0, responses = 0;
  for (const std::string& line : split(out, '\n')) {
    auto c = split(line, '\t');
    if (c.size() != 6) continue;
    bool from_unit = number(c[0]) == static_cast<int>(pcapng::Dir::kFromUnit);
    for (const std::string& m : split(c[1], '|')) {
      if (!m.empty() && from_unit) requests.push_back("mcu " + std::to_string(number(m)));
    }
    for (const std::string& op : split(c[2], '|')) {
      if (op.empty()) continue;
      if (number(op) == 0x60) {
        EXPECT_FALSE(from_unit) << line;
        ++responses;
      } else {
        EXPECT_TRUE(from_unit) << line;
        requests.push_back("dfu " + std::to_string(number(op)));
      }
    }
    for (const std::string& r : split(c[3], '|')) {
      if (!r.empty()) {
        EXPECT_EQ(number(r), 1) << "a response that is not success: " << line;
      }
    }
    for (const std::string& d : split(c[4], '|')) {
      size_t digits = 0;  // bytes: hex digits, whatever separates them
      for (char ch : d) digits += std::isxdigit(static_cast<unsigned char>(ch)) ? 1 : 0;
      written += digits / 2;
    }
    for (const std::string& n : split(c[5], '|')) {
      if (!n.empty()) created += static_cast<size_t>(number(n));
    }
  }
  const size_t init = iottest::dfu_init_packet("application", app.size()).size();
  EXPECT_EQ(written, init + app.size()) << "the write requests' decoded data";
  EXPECT_EQ(created, init + app.size()) << "the objects created";
  // from the MCU application's version probe on (the MCU's start-up frames come before): the
  // switch to boot mode, the ping that finds the bootloader, then the update's own ping,
  // receipt notifications off and the MTU
  auto probe = std::find(requests.begin(), requests.end(), "mcu 32");
  ASSERT_GE(requests.end() - probe, 6) << out;
  std::vector<std::string> opening(probe, probe + 6);
  EXPECT_EQ(opening, (std::vector<std::string>{"mcu 32", "mcu 84", "dfu 9", "dfu 9", "dfu 2", "dfu 7"}))
      << out;
  EXPECT_GT(responses, 5u);
  out = tshark(path, {"-Y", "iotsvr.crc_bad || iotsvr.malformed || iotsvr.unframed.expert || _ws.lua.error"},
               &st);
  EXPECT_EQ(out, "") << "marked frames in a good update";
  keep_capture(path, "ble_dfu.pcapng");
  std::filesystem::remove(zip);
}

// A GD32 board update ordered by the cloud, as the capture of the bike bus shows it: the boot
// version query, the switch into the bootloader, the state query, every sector erased, the
// image's blocks written at their flash addresses, the CRC check and the start, each answered.
TEST_F(Wire, BoardUpdateCaptureNamesTheBootloaderProtocol) {
  std::string path =
      std::filesystem::temp_directory_path() / ("iot-wire-boot-" + std::to_string(::getpid()) + ".pcapng");
  iotsys::SimOptions opt;
  opt.sim_args = {"--capture", path};
  ASSERT_TRUE(world.start(opt)) << world.error();
  iotcloud::Link cloud;
  ASSERT_EQ(iotsys::cloud_up(world, cloud, &imei), "");
  std::string served = world.dir() + "/served";
  std::filesystem::create_directories(served);
  // 6 KiB from the window's start: six 1 KiB blocks and the block with the image CRC
  std::ofstream(served + "/gd32.hex", std::ios::binary)
      << iottest::intel_hex(0x08004000, iottest::hex_pattern(6144, 0x5A));
  iottest::HttpPeer http;
  ASSERT_TRUE(http.serve_dir(served)) << http.log();
  iotcloud::Bytes frame;
  std::string err;
  ASSERT_TRUE(iotcloud::ota_frame(
      0x01020304, "gd32", "http://127.0.0.1:" + std::to_string(http.port()) + "/gd32.hex", 0, &frame, &err))
      << err;
  const int result = iotsys::ota_result(
      iotsys::ask_unit(world, cloud, imei,
                       {cloud::kTopicOtaReq,
                        cloud::kTopicOtaResp,
                        iotcloud::hex(frame),
                        120s,
                        [](const iotcloud::Message& m) { return iotsys::ota_result(m) >= 0; },
                        {}}));
  ASSERT_EQ(result, 1) << "the update did not succeed";
  cloud.close();
  http.stop();
  world.stop();

  int st = 0;
  std::string out = tshark(path, {"-Y", "iotsvr.link.target == 0x08 || iotsvr.link.source == 0x08",
                                  "-T", "fields",
                                  "-E", "occurrence=f",
                                  "-e", "frame.packet_flags_direction",
                                  "-e", "iotsvr.link.msg_id",
                                  "-e", "iotsvr.boot.subcommand",
                                  "-e", "iotsvr.boot.state_query",
                                  "-e", "iotsvr.boot.sector",
                                  "-e", "iotsvr.boot.address",
                                  "-e", "iotsvr.boot.block_length",
                                  "-e", "iotsvr.boot.state",
                                  "-e", "iotsvr.boot.generation"},
                           &st);
  ASSERT_EQ(st, 0);
  std::vector<std::string> steps;  // the unit's requests, runs of one kind folded: "erase x112"
  std::vector<long long> addresses, sectors;
  int done_answers = 0;
  for (const std::string& line : split(out, '\n')) {
    auto c = split(line, '\t');
    if (c.size() != 9) continue;
    if (number(c[0]) != static_cast<int>(pcapng::Dir::kFromUnit)) {
      if (!c[7].empty() && number(c[7]) == 2) ++done_answers;
      if (!c[8].empty()) {
        EXPECT_EQ(number(c[8]), 2) << "bootloader generation";
      }
      continue;
    }
    std::string step;
    if (number(c[1]) == MSG_BOOT_VERSION) step = "boot version";
    if (number(c[1]) != MSG_BOOT_MESSAGE) {
      if (step.empty()) continue;  // the board's ordinary polls
    } else if (c[2].empty()) {
      step = "state query";  // a boot message without a sub-command (shown as iotsvr.boot.state_query)
    } else {
      step = "sub " + std::to_string(number(c[2]));
      if (number(c[2]) == 0x01) sectors.push_back(number(c[4]));
      if (number(c[2]) == 0x08) {
        addresses.push_back(number(c[5]));
        EXPECT_EQ(number(c[6]), 1024) << "block length";
      }
    }
    if (steps.empty() || steps.back() != step) steps.push_back(step);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"boot version", "sub 32", "state query", "sub 1", "sub 8",
                                             "sub 16", "sub 64"}))
      << out;
  ASSERT_EQ(sectors.size(), 112u);
  for (size_t i = 0; i < sectors.size(); ++i) EXPECT_EQ(sectors[i], static_cast<long long>(i));
  ASSERT_GE(addresses.size(), 7u);
  EXPECT_EQ(addresses.front(), 0x08004000);
  EXPECT_EQ(addresses.back(), 0x08004000 + 111 * 1024) << "the block with the image CRC";
  EXPECT_GE(done_answers, 112 + 7 + 1) << "erase, write and CRC answers with state 2";
  out = tshark(path, {"-Y", "iotsvr.crc_bad || iotsvr.malformed || iotsvr.unframed.expert || _ws.lua.error"},
               &st);
  EXPECT_EQ(out, "") << "marked frames in a good update";
  keep_capture(path, "gd32_update.pcapng");
}

// --- cloud frames in a capture the test writes ---------------------------------------------------
// Ethernet, IPv4 and TCP around one MQTT PUBLISH (QoS 1) per message, on the broker's port 1883,
// so tshark's own MQTT dissector finds topic and payload as on a real capture.
class MqttPcap {
 public:
  explicit MqttPcap(const std::string& path) {
    ok_ = pcapng::open(&w_, path.c_str()) &&
          pcapng::add_interface(&w_, pcapng::kLinkEthernet, "lo", "loopback, MQTT", 0) == 0;
  }
  ~MqttPcap() { pcapng::close(&w_); }
  bool ok() const { return ok_; }
  void publish(const std::string& topic, const std::string& payload) {
    Bytes mqtt;
    size_t rest = 2 + topic.size() + 2 + payload.size();
    mqtt.push_back(0x32);  // PUBLISH, QoS 1
    do {
      uint8_t b = rest & 0x7F;
      rest >>= 7;
      mqtt.push_back(static_cast<uint8_t>(b | (rest ? 0x80 : 0)));
    } while (rest);
    mqtt.push_back(static_cast<uint8_t>(topic.size() >> 8));
    mqtt.push_back(static_cast<uint8_t>(topic.size()));
    mqtt.insert(mqtt.end(), topic.begin(), topic.end());
    ++packet_id_;
    mqtt.push_back(static_cast<uint8_t>(packet_id_ >> 8));
    mqtt.push_back(static_cast<uint8_t>(packet_id_));
    mqtt.insert(mqtt.end(), payload.begin(), payload.end());

    Bytes p(14, 0);  // Ethernet: both addresses 0, IPv4
    p[12] = 0x08;
    size_t ip_len = 20 + 20 + mqtt.size();
    uint8_t ip[20] = {0x45,
                      0,
                      static_cast<uint8_t>(ip_len >> 8),
                      static_cast<uint8_t>(ip_len),
                      0,
                      0,
                      0x40,
                      0,
                      64,
                      6,
                      0,
                      0,
                      127,
                      0,
                      0,
                      1,
                      127,
                      0,
                      0,
                      1};
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (ip[i] << 8) | ip[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = static_cast<uint8_t>(~sum >> 8);
    ip[11] = static_cast<uint8_t>(~sum);
    p.insert(p.end(), ip, ip + 20);
    uint8_t tcp[20] = {0xC3, 0x50, 0x07, 0x5B};  // 50000 -> 1883
    for (int i = 0; i < 4; ++i) tcp[4 + i] = static_cast<uint8_t>(seq_ >> (24 - 8 * i));
    tcp[12] = 0x50;
    tcp[13] = 0x18;  // PSH, ACK
    tcp[14] = 0xFF;
    tcp[15] = 0xFF;
    p.insert(p.end(), tcp, tcp + 20);
    p.insert(p.end(), mqtt.begin(), mqtt.end());
    seq_ += static_cast<uint32_t>(mqtt.size());
    ok_ = ok_ && pcapng::packet(&w_, 0, pcapng::now_ns(), pcapng::Dir::kUnknown, p.data(), p.size());
  }

 private:
  pcapng::Writer w_;
  bool ok_ = false;
  uint16_t packet_id_ = 0;
  uint32_t seq_ = 1;
};

std::string fields_of_cloud(const std::string& path, const std::vector<std::string>& names, int* st) {
  std::vector<std::string> args = {"-T", "fields", "-E", "occurrence=f"};
  for (const std::string& n : names) {
    args.push_back("-e");
    args.push_back(n);
  }
  return tshark(path, args, st);
}

// The value tshark shows for a field that holds no data (all FF).
long long no_data_value(const cloud::Field& f) {
  if (f.type == cloud::FieldType::kSigned || f.type == cloud::FieldType::kCopied) return -1;
  return f.width == 4 ? 0xFFFFFFFFLL : (1LL << (8 * f.width)) - 1;
}

// Every telemetry field of one tshark line (the packet's first record) against the console's JSON.
void expect_telemetry(const std::vector<std::string>& cols, size_t first, const nlohmann::json& j) {
  size_t k = first;
  for (const cloud::Field& f : cloud::kTelemetryFields) {
    if (f.type == cloud::FieldType::kFiller) continue;
    ASSERT_LT(k, cols.size());
    const std::string& shown = cols[k++];
    ASSERT_TRUE(j.contains(f.name)) << f.name;
    ASSERT_FALSE(shown.empty()) << f.name << " not decoded";
    if (j[f.name].is_null()) {
      EXPECT_EQ(number(shown), no_data_value(f)) << f.name;
    } else {
      EXPECT_EQ(number(shown), j[f.name].get<long long>()) << f.name;
    }
  }
}

std::vector<std::string> telemetry_field_names() {
  std::vector<std::string> n;
  for (const cloud::Field& f : cloud::kTelemetryFields) {
    if (f.type != cloud::FieldType::kFiller) n.push_back(std::string("iotcloud.tel.") + f.name);
  }
  return n;
}

TEST_F(Wire, CloudFramesDecodeFieldByFieldAsTheConsoleDoes) {
  ASSERT_TRUE(world.start()) << world.error();
  iotcloud::Link cloud;
  ASSERT_EQ(iotsys::cloud_up(world, cloud, &imei), "");
  ASSERT_TRUE(cloud.subscribe(iotcloud::topic_of(cloud::kTopicCommonData, imei), 20s));
  // The unit's own frames: a telemetry record, the answers to a light command and an extra-data
  // request.
  std::vector<iotcloud::Message> got;
  auto ask = [&](const char* req_pattern, const char* resp_pattern, const Bytes& frame) {
    return !iotsys::ask_unit(world, cloud, imei,
                             {req_pattern,
                              resp_pattern,
                              iotcloud::hex(frame),
                              60s,
                              {},
                              [&](const iotcloud::Message& m) { got.push_back(m); }})
                .topic.empty();
  };
  uint16_t cmd = 0;
  Bytes body;
  std::string err;
  ASSERT_TRUE(iotcloud::command_from_words({"light", "on"}, &cmd, &body, &err)) << err;
  ASSERT_TRUE(ask(cloud::kTopicCmdReq, cloud::kTopicCmdResp, iotcloud::cmd_frame(0x11223344, 6, cmd, body)));
  ASSERT_TRUE(ask(cloud::kTopicExtraReq, cloud::kTopicExtraResp, iotcloud::extra_frame(0x55667788)));
  iotcloud::Message m;
  auto end = steady_clock::now() + 90s;
  const iotcloud::Message* tel = nullptr;
  auto find_tel = [&] {
    for (const auto& g : got) {
      if (g.topic == iotcloud::topic_of(cloud::kTopicCommonData, imei)) tel = &g;
    }
  };
  find_tel();
  while (tel == nullptr && cloud.next(&m, end)) {
    got.push_back(m);
    find_tel();
  }
  ASSERT_NE(tel, nullptr) << "no telemetry record";
  iotcloud::Message telemetry = *tel;
  world.stop();

  // An offline replay of that record, an update order and its response, as the unit's own code
  // and the console make them.
  iotcloud::Bytes rec;
  ASSERT_TRUE(iotcloud::unhex(telemetry.payload, &rec));
  ASSERT_EQ(rec.size(), cloud::kTelemetryLen);
  uint8_t stored[kStoredRecordLen];
  offline_make_record(rec.data(), 1798860000, stored);
  got.push_back({std::string(cloud::kTopicIotResp) + "/" + imei,
                 std::string(reinterpret_cast<char*>(stored), sizeof stored)});
  Bytes order;
  ASSERT_TRUE(iotcloud::ota_frame(0x0A0B0C0D, "display", "http://fw.example/display.hex", 0, &order, &err))
      << err;
  std::string ota_req = iotcloud::topic_of(cloud::kTopicOtaReq, imei);
  ota_req.back() = 'r';  // the request id "r1" in place of the "+"
  got.push_back({ota_req + "1", iotcloud::hex(order)});
  Bytes ota_resp = {1, 2, 3, 5, 0x0D, 0x0C, 0x0B, 0x0A, 3, 1, 0};
  got.push_back({iotcloud::topic_of(cloud::kTopicOtaResp, imei, "r1"), iotcloud::hex(ota_resp)});

  std::string path = world.dir() + "/cloud.pcapng";
  struct Keep {
    std::string p;
    ~Keep() { keep_capture(p, "cloud.pcapng"); }
  } keep{path};
  {
    MqttPcap pcap(path);
    ASSERT_TRUE(pcap.ok());
    for (const auto& g : got) pcap.publish(g.topic, g.payload);
    ASSERT_TRUE(pcap.ok());
  }

  std::vector<std::string> names = {
      "mqtt.topic",          "iotcloud.kind",         "iotcloud.message_id",
      "iotcloud.cmd.id",     "iotcloud.cmd.target",   "iotcloud.cmd.body_length",
      "iotcloud.cmd.result", "iotcloud.ota.target",   "iotcloud.ota.result",
      "iotcloud.ota.url",    "iotcloud.stored.utc_s", "iotcloud.stored.crc.status",
      "iotcloud.imei",       "iotcloud.request_id"};
  const size_t first_tel = names.size();
  for (const std::string& n : telemetry_field_names()) names.push_back(n);
  const size_t first_extra = names.size();
  for (const cloud::Span& s : cloud::kExtraFields) names.push_back(std::string("iotcloud.extra.") + s.name);
  int st = 0;
  std::string out = fields_of_cloud(path, names, &st);
  ASSERT_EQ(st, 0) << out;
  std::istringstream in(out);
  std::string line;
  size_t i = 0;
  std::map<std::string, int> kinds;
  while (std::getline(in, line)) {
    ASSERT_LT(i, got.size()) << line;
    const iotcloud::Message& msg = got[i++];
    auto cols = split(line, '\t');
    ASSERT_EQ(cols.size(), names.size()) << line;
    ASSERT_EQ(cols[0], msg.topic);
    nlohmann::json j = nlohmann::json::parse(iotcloud::to_json(msg));
    std::string kind = j.value("kind", "");
    ++kinds[kind];
    SCOPED_TRACE(msg.topic + " " + kind);
    EXPECT_EQ(cols[12], imei);
    if (msg.topic.find("/request/") != std::string::npos ||
        msg.topic.find("/response/") != std::string::npos) {
      EXPECT_EQ(cols[13], msg.topic.substr(msg.topic.rfind('/') + 1)) << "request id";
    }
    if (kind == "telemetry") {
      EXPECT_EQ(cols[1], "telemetry");
      expect_telemetry(cols, first_tel, j);
    } else if (kind == "stored_telemetry") {
      EXPECT_EQ(number(cols[10]), j["time"].get<long long>());
      EXPECT_EQ(cols[11], "1") << "CRC status";
      expect_telemetry(cols, first_tel, j);
    } else if (kind == "cmd_response") {
      EXPECT_EQ(number(cols[2]), j["message_id"].get<long long>());
      EXPECT_EQ(number(cols[3]), j["cmd_id"].get<long long>());
      EXPECT_EQ(number(cols[4]), j["target"].get<long long>());
      EXPECT_EQ(number(cols[5]), j["body_len"].get<long long>());
      EXPECT_EQ(number(cols[6]), j["result"].get<long long>());
    } else if (kind == "extra_data_response") {
      EXPECT_EQ(number(cols[2]), j["message_id"].get<long long>());
      for (size_t k = 0; k < std::size(cloud::kExtraFields); ++k) {
        const cloud::Span& s = cloud::kExtraFields[k];
        std::string shown = cols[first_extra + k];
        if (j[s.name].is_null()) continue;  // all FF: shown as its bytes
        std::string want = j[s.name].get<std::string>();
        if (!s.text) {
          // bytes: the hex digits, whatever separates them
          std::string h;
          for (char ch : shown) {
            if (std::isxdigit(static_cast<unsigned char>(ch))) h += static_cast<char>(std::toupper(ch));
          }
          shown = h;
          for (char& ch : want) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        EXPECT_EQ(shown, want) << s.name;
      }
    } else if (kind == "ota_response") {
      EXPECT_EQ(number(cols[7]), j["target"].get<long long>());
      EXPECT_EQ(number(cols[8]), j["result"].get<long long>());
    } else if (msg.topic.find("/ota/request/") != std::string::npos) {
      EXPECT_EQ(cols[1], "update order");
      EXPECT_EQ(cols[9], "http://fw.example/display.hex");
      EXPECT_EQ(number(cols[7]), 3);
    } else if (msg.topic.find("/cmd/request/") != std::string::npos) {
      EXPECT_EQ(cols[1], "command");
      EXPECT_EQ(number(cols[2]), 0x11223344);
      EXPECT_EQ(number(cols[3]), cmd);
    }
  }
  EXPECT_EQ(i, got.size());
  for (const char* k :
       {"telemetry", "stored_telemetry", "cmd_response", "extra_data_response", "ota_response"})
    EXPECT_GE(kinds[k], 1) << k;
}

// --- malformed input -------------------------------------------------------------------------------
struct Case {
  uint16_t link;  // pcapng link type
  const char* hex;
  const char* expert;  // the expert field that must mark it; empty: none may
  const char* what;
};

std::string hex_of(const uint8_t* p, size_t n) {
  std::string h;
  char t[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(t, sizeof t, "%02X", p[i]);
    h += t;
  }
  return h;
}

// A DFU write is longer than one read of the line: its SLIP packet ends in a later packet, and
// one packet may end a SLIP packet and begin the next.
TEST(WireDissector, SlipPacketOverSeveralReadsIsJoined) {
  std::string path =
      std::filesystem::temp_directory_path() / ("iot-wire-slip-" + std::to_string(::getpid()) + ".pcapng");
  {
    pcapng::Writer w;
    ASSERT_TRUE(pcapng::open(&w, path.c_str()));
    int mcu = pcapng::add_interface(&w, pcapng::kLinkMcu, "ttyHSL2", "test", 38400);
    uint64_t at = pcapng::now_ns();
    for (const char* hex : {"0801020304", "0506C008AA", "BBC0"}) {
      Bytes b = unhex(hex);
      ASSERT_TRUE(pcapng::packet(&w, mcu, at, pcapng::Dir::kFromUnit, b.data(), b.size()));
      at += 10000000ULL;  // 10 ms: within the line's byte time-out
    }
    pcapng::close(&w);
  }
  int st = 0;
  std::string out = tshark(path,
                           {"-T", "fields", "-E", "occurrence=a", "-E", "aggregator=|", "-e",
                            "iotsvr.dfu.opcode", "-e", "iotsvr.dfu.data", "-e", "iotsvr.cut", "-e",
                            "iotsvr.malformed", "-e", "iotsvr.unframed.expert", "-e", "_ws.lua.error"},
                           &st);
  std::filesystem::remove(path);
  EXPECT_EQ(st, 0);
  auto lines = split(out, '\n');
  ASSERT_GE(lines.size(), 3u) << out;
  std::vector<std::vector<std::string>> cols;
  for (size_t i = 0; i < 3; ++i) {
    cols.push_back(split(lines[i], '\t'));
    ASSERT_EQ(cols[i].size(), 6u) << lines[i];
    EXPECT_EQ(cols[i][3], "") << "packet " << i + 1 << " marked malformed: " << lines[i];
    EXPECT_EQ(cols[i][4], "") << "packet " << i + 1 << " shown as bytes outside any frame: " << lines[i];
    EXPECT_EQ(cols[i][5], "") << "packet " << i + 1 << ": the dissector failed";
  }
  // the first two packets each end inside a SLIP packet
  EXPECT_NE(cols[0][2], "") << lines[0];
  EXPECT_NE(cols[1][2], "") << lines[1];
  EXPECT_EQ(cols[2][2], "") << lines[2];
  // both writes decoded whole where they end: 6 bytes, then 2
  EXPECT_EQ(cols[0][0], "") << lines[0];
  EXPECT_EQ(cols[1][0], "") << lines[1];
  auto ops = split(cols[2][0], '|');
  ASSERT_EQ(ops.size(), 2u) << lines[2];
  EXPECT_EQ(number(ops[0]), 8);
  EXPECT_EQ(number(ops[1]), 8);
  size_t digits = 0;
  for (char ch : cols[2][1]) digits += std::isxdigit(static_cast<unsigned char>(ch)) ? 1 : 0;
  EXPECT_EQ(digits / 2, 8u) << lines[2];
}

TEST(WireDissector, MalformedFramesAreMarkedNeverAnError) {
  // The unit's own stored frames are the good ones; the bad ones are made from them.
  const std::string key_line = hex_of(reset_key_cmd.data(), reset_key_cmd.size());
  auto swapped = reset_key_cmd;
  std::swap(swapped[9], swapped[10]);
  uint8_t odo[kMinFrame];
  ASSERT_EQ(frame_build(odo, sizeof odo, ADDR_MOTOR, ADDR_UNIT, MSG_ODOMETER, nullptr, 0), kMinFrame);
  const std::string odometer = hex_of(odo, sizeof odo);
  odo[kMinFrame - 1] = 0x04;
  const std::string end04 = hex_of(odo, sizeof odo);
  const std::string swapped_crc = hex_of(swapped.data(), swapped.size());
  const std::string junk_first = "FFFE01" + key_line;
  const std::string cut = odometer.substr(0, 18);
  const Case cases[] = {
      {pcapng::kLinkMcu, key_line.c_str(), "", "the key line frame"},
      {pcapng::kLinkBikeBus, odometer.c_str(), "", "the odometer poll"},
      {pcapng::kLinkMcu, "5E0009FFFF003CF163", "", "the watchdog feed"},
      {pcapng::kLinkMcu, "600100C0", "", "a DFU response"},
      {pcapng::kLinkMcu, "DBDCDBDD01C0", "", "a SLIP packet with both escapes"},
      {pcapng::kLinkMcu, swapped_crc.c_str(), "iotsvr.crc_bad", "CRC bytes swapped"},
      {pcapng::kLinkBikeBus, cut.c_str(), "iotsvr.cut", "a frame cut at the packet's end"},
      {pcapng::kLinkBikeBus, end04.c_str(), "iotsvr.malformed", "end byte 04"},
      {pcapng::kLinkBikeBus, junk_first.c_str(), "iotsvr.unframed.expert", "junk before a frame"},
      {pcapng::kLinkFactory, "02FFFFFFFFFFFF", "iotsvr.malformed", "payload_len 65535"},
      {pcapng::kLinkMcu, "5E0009FFFF003CF164", "iotsvr.crc_bad", "MCU command frame with a bad CRC"},
      {pcapng::kLinkMcu, "5E00FF", "iotsvr.malformed", "MCU command frame longer than its bytes"},
      {pcapng::kLinkMcu, "41543E00050C0207", "iotsvr.malformed", "a BLE packet cut short"},
      {pcapng::kLinkMcu, "41543E0005030207040D0A", "iotsvr.malformed",
       "a BLE packet carrying 3 bytes of a frame"},
      {pcapng::kLinkMcu, "0901DB01C0", "iotsvr.malformed", "SLIP escape without DC or DD"},
      {pcapng::kLinkMcu, "60C0", "iotsvr.malformed", "a DFU response of 1 byte"},
      {pcapng::kLinkModemAt, "41540D", "", "an AT line"},
  };
  std::string path =
      std::filesystem::temp_directory_path() / ("iot-wire-bad-" + std::to_string(::getpid()) + ".pcapng");
  {
    pcapng::Writer w;
    ASSERT_TRUE(pcapng::open(&w, path.c_str()));
    std::map<uint16_t, int> iface;
    for (uint16_t lt : {pcapng::kLinkBikeBus, pcapng::kLinkMcu, pcapng::kLinkFactory, pcapng::kLinkModemAt})
      iface[lt] = pcapng::add_interface(&w, lt, "tty", "test", 38400);
    // three seconds apart: longer than any line's byte time-out, so no case continues another
    uint64_t at = pcapng::now_ns();
    for (const Case& c : cases) {
      Bytes b = unhex(c.hex);
      ASSERT_TRUE(pcapng::packet(&w, iface[c.link], at, pcapng::Dir::kFromUnit, b.data(), b.size()));
      at += 3000000000ULL;
    }
    pcapng::close(&w);
  }
  // Cloud frames that the unit would refuse or that are cut.
  std::string cloud_path = path + ".mqtt.pcapng";
  const std::pair<std::string, const char*> cloud_cases[] = {
      {"0102030", "iotcloud.not_hex"},                       // odd length
      {"01020305FFFFFFFF6200", "iotcloud.short"},            // telemetry cut after its header
      {"0102030501000000060300", "iotcloud.short"},          // command without its body length
      {"0102030501000000060300020001", "iotcloud.refused"},  // body length 2 with 1 byte
  };
  {
    MqttPcap pcap(cloud_path);
    pcap.publish("ar/ebike/devices/861234567890123/common/data/", cloud_cases[0].first);
    pcap.publish("ar/ebike/devices/861234567890123/common/data/", cloud_cases[1].first);
    pcap.publish("ar/ebike/devices/861234567890123/cmd/request/x1", cloud_cases[2].first);
    pcap.publish("ar/ebike/devices/861234567890123/cmd/request/x2", cloud_cases[3].first);
    Bytes bad(kStoredRecordLen, 0xFF);
    bad[0] = kOfflineStart;
    bad[2] = kStoredRecordLen;
    pcap.publish("/iotresp/861234567890123", std::string(bad.begin(), bad.end()));
    ASSERT_TRUE(pcap.ok());
  }

  std::vector<std::string> experts = {"iotsvr.crc_bad", "iotsvr.malformed", "iotsvr.unframed.expert",
                                      "iotsvr.cut"};
  std::vector<std::string> args = {"-T", "fields", "-E", "occurrence=f"};
  for (const std::string& e : experts) {
    args.push_back("-e");
    args.push_back(e);
  }
  args.push_back("-e");
  args.push_back("_ws.lua.error");
  int st = 0;
  std::string out = tshark(path, args, &st);
  EXPECT_EQ(st, 0);
  auto lines = split(out, '\n');
  ASSERT_GE(lines.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto cols = split(lines[i], '\t');
    ASSERT_EQ(cols.size(), experts.size() + 1) << lines[i];
    EXPECT_EQ(cols.back(), "") << cases[i].what << ": the dissector failed";
    for (size_t k = 0; k < experts.size(); ++k) {
      bool want = experts[k] == cases[i].expert;
      EXPECT_EQ(!cols[k].empty(), want) << cases[i].what << ": " << experts[k];
    }
  }
  // The detail view walks every item: still no error.
  out = tshark(path, {"-V"}, &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(out.find("Lua Error"), std::string::npos) << out;

  out = tshark(cloud_path,
               {"-T", "fields", "-E", "occurrence=f", "-e", "iotcloud.not_hex", "-e", "iotcloud.short", "-e",
                "iotcloud.refused", "-e", "iotcloud.crc_bad", "-e", "_ws.lua.error"},
               &st);
  EXPECT_EQ(st, 0);
  lines = split(out, '\n');
  ASSERT_GE(lines.size(), 5u) << out;
  const char* want[] = {"iotcloud.not_hex", "iotcloud.short", "iotcloud.short", "iotcloud.refused",
                        "iotcloud.crc_bad"};
  const char* cols_names[] = {"iotcloud.not_hex", "iotcloud.short", "iotcloud.refused", "iotcloud.crc_bad"};
  for (size_t i = 0; i < 5; ++i) {
    auto cols = split(lines[i], '\t');
    ASSERT_EQ(cols.size(), 5u) << lines[i];
    EXPECT_EQ(cols[4], "") << "message " << i << ": the dissector failed";
    for (size_t k = 0; k < 4; ++k)
      EXPECT_EQ(!cols[k].empty(), std::string(cols_names[k]) == want[i]) << i << " " << cols_names[k];
  }
  out = tshark(cloud_path, {"-V"}, &st);
  EXPECT_EQ(out.find("Lua Error"), std::string::npos) << out;
  keep_capture(path, "malformed.pcapng");
  keep_capture(cloud_path, "malformed_mqtt.pcapng");
}

// --- iot-tap on two lines of a tap cable ---------------------------------------------------------
struct Pty {
  int master = -1;
  std::string slave;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0 &&
        ::ptsname_r(master, name, sizeof name) == 0)
      slave = name;
    termios t{};
    ::tcgetattr(master, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(master, TCSANOW, &t);
  }
  ~Pty() {
    if (master >= 0) ::close(master);
  }
  void send(const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t k = ::write(master, p, n);
      if (k <= 0) return;
      p += k;
      n -= static_cast<size_t>(k);
    }
  }
  // Bytes the other side wrote to the line (nothing, from a tap).
  size_t pending() {
    int fl = ::fcntl(master, F_GETFL);
    ::fcntl(master, F_SETFL, fl | O_NONBLOCK);
    uint8_t b[64];
    ssize_t k = ::read(master, b, sizeof b);
    ::fcntl(master, F_SETFL, fl);
    return k > 0 ? static_cast<size_t>(k) : 0;
  }
};

TEST(WireTap, RecordsBothDirectionsInBoundedBurstsAndNeverWrites) {
  Pty tx, rx;
  ASSERT_FALSE(tx.slave.empty());
  ASSERT_FALSE(rx.slave.empty());
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("iot-wire-tap-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string cap = (dir / "bus.pcapng").string(), err = (dir / "stderr").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::execl(IOT_TAP_PROGRAM, IOT_TAP_PROGRAM, "--port", "ttyHSL1", "--gap-ms", "50", "-w", cap.c_str(),
            "--from-unit", tx.slave.c_str(), "--to-unit", rx.slave.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  auto until = steady_clock::now() + 10s;
  while (slurp(err).find("recording") == std::string::npos && steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(slurp(err).find("recording"), std::string::npos) << slurp(err);

  // The unit's poll, the motor's answer, then a long run of bytes without a pause.
  uint8_t poll[kMinFrame], answer[kMinFrame + 4];
  const uint8_t odo[4] = {0x10, 0x27, 0, 0};
  ASSERT_GT(frame_build(poll, sizeof poll, ADDR_MOTOR, ADDR_UNIT, MSG_ODOMETER, nullptr, 0), 0);
  ASSERT_GT(frame_build(answer, sizeof answer, ADDR_UNIT, ADDR_MOTOR, MSG_ODOMETER, odo, 4), 0);
  tx.send(poll, sizeof poll);
  std::this_thread::sleep_for(200ms);
  // the answer in two bursts with a pause longer than the gap: two packets, one frame
  rx.send(answer, 5);
  std::this_thread::sleep_for(200ms);
  rx.send(answer + 5, sizeof answer - 5);
  std::this_thread::sleep_for(200ms);
  std::vector<uint8_t> run(10000, 0x55);
  tx.send(run.data(), run.size());
  std::this_thread::sleep_for(300ms);
  ::kill(pid, SIGINT);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << slurp(err);
  EXPECT_NE(slurp(err).find("packets in"), std::string::npos) << slurp(err);
  EXPECT_EQ(tx.pending(), 0u) << "iot-tap wrote to a line";
  EXPECT_EQ(rx.pending(), 0u) << "iot-tap wrote to a line";

  std::string out = tshark(cap, {"-T", "fields",
                                 "-e", "frame.packet_flags_direction",
                                 "-e", "frame.len",
                                 "-e", "iotsvr.link.msg_id",
                                 "-e", "iotsvr.link.source",
                                 "-e", "iotsvr.link.value",
                                 "-e", "frame.interface_description",
                                 "-e", "iotsvr.cut",
                                 "-e", "iotsvr.continued_from",
                                 "-e", "iotsvr.link.crc.status"},
                           &st);
  ASSERT_EQ(st, 0);
  auto lines = split(out, '\n');
  ASSERT_GE(lines.size(), 5u) << out;
  auto first = split(lines[0], '\t'), begun = split(lines[1], '\t'), second = split(lines[2], '\t');
  ASSERT_EQ(first.size(), 9u) << out;
  ASSERT_EQ(begun.size(), 9u) << out;
  ASSERT_EQ(second.size(), 9u) << out;
  EXPECT_EQ(number(first[0]), 2) << "the poll came from the unit";
  EXPECT_EQ(number(first[2]), MSG_ODOMETER);
  EXPECT_NE(first[5].find("38400 baud"), std::string::npos) << first[5];
  // the answer's first burst: the frame begun there is marked as going on; the second burst
  // continues packet 2 and holds the whole frame, its CRC good
  EXPECT_EQ(number(begun[1]), 5);
  EXPECT_FALSE(begun[6].empty()) << out;
  EXPECT_EQ(number(second[0]), 1) << "the answer went to the unit";
  EXPECT_EQ(number(second[7]), 2) << out;
  EXPECT_EQ(number(second[8]), 1) << "CRC status of the joined frame";
  EXPECT_EQ(number(second[3]), ADDR_MOTOR);
  EXPECT_EQ(number(second[4]), 10000) << "the odometer value";
  size_t total = 0;
  for (size_t i = 3; i < lines.size(); ++i) {
    auto cols = split(lines[i], '\t');
    if (cols.size() < 2) continue;
    EXPECT_LE(number(cols[1]), 4096) << "a burst beyond the packet buffer";
    total += static_cast<size_t>(number(cols[1]));
  }
  EXPECT_EQ(total, run.size());
  fs::remove_all(dir);
}

// --- the generated tables ----------------------------------------------------------------------------
TEST(WireDissector, TablesFollowTheUnitsHeaders) {
  const std::string gen = std::string(IOT_SOURCE_DIR) + "/tools/wireshark/gen_tables.py";
  int st = 0;
  std::string out = run({"python3", gen, "--check"}, &st);
  EXPECT_EQ(st, 0) << out;
  // A copy of the sources with one more message id: the check must notice.
  namespace fs = std::filesystem;
  fs::path scratch = fs::temp_directory_path() / ("iot-wire-tables-" + std::to_string(::getpid()));
  fs::remove_all(scratch);
  for (const char* rel : {"src/link/ids.h", "src/link/frame.h", "src/update/boot.cpp", "src/update/ota.h",
                          "src/dfu/dfu_serial.h", "src/dfu/slip.h", "src/dfu/mcu_boot.cpp",
                          "src/cloud/cloud_frame.h", "src/cloud/offline.h", "docs/CLOUD.md",
                          "tools/wireshark/iotsvr.lua", "tools/wireshark/gen_tables.py"}) {
    fs::create_directories((scratch / rel).parent_path());
    fs::copy_file(fs::path(IOT_SOURCE_DIR) / rel, scratch / rel);
  }
  const std::string copy = (scratch / "tools/wireshark/gen_tables.py").string();
  out = run({"python3", copy, "--check"}, &st);
  EXPECT_EQ(st, 0) << "the copy as it is: " << out;
  {
    std::ofstream ids(scratch / "src/link/ids.h", std::ios::app);
    ids << "inline constexpr uint16_t MSG_NEW_THING = 0xF4AA;\n";
  }
  out = run({"python3", copy, "--check"}, &st);
  EXPECT_EQ(st, 1) << "a new message id went unnoticed";
  EXPECT_NE(out.find("NEW_THING"), std::string::npos) << out;
  // A telemetry field moved in the shared table (and not in the document) stops the generator.
  std::string cf = slurp((scratch / "src/cloud/cloud_frame.h").string());
  size_t at = cf.find("{\"lte_csq\", 22, 1,");
  ASSERT_NE(at, std::string::npos);
  cf.replace(at, 18, "{\"lte_csq\", 22, 2,");
  std::ofstream((scratch / "src/cloud/cloud_frame.h").string()) << cf;
  out = run({"python3", copy, "--check"}, &st);
  EXPECT_NE(st, 0) << "a changed field layout went unnoticed";
  fs::remove_all(scratch);
}

}  // namespace
