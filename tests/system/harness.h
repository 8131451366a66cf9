// System-test harness: a temporary sandbox, a real mosquitto on a free loopback port with its own
// configuration, iot-sim with the unit (the real launcher and library, or a stand-in), and
// deadline-based waits on what the unit does. Every process it starts is ended by its PID when
// the World is stopped or destroyed, also when the test failed; each one is also killed by the
// kernel should the test process itself die (PR_SET_PDEATHSIG).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace iotsys {

using std::chrono::milliseconds;

// The broker's acknowledgements on a loaded machine: left as soon as they come.
inline constexpr milliseconds kBrokerWait{20000};

struct SimOptions {
  bool unit = true;         // start the unit under iot-sim's supervision
  std::string launcher;     // program iot-sim runs as the unit; empty: the real iot-launcher
  std::string lib;          // library installed as the unit's; empty: libIotSvr.so beside iot-sim
  bool pacing = true;       // ports at line speed
  int crash_pause_ms = 50;  // first restart pause after a crash
  bool both_libs = false;   // install the library under both file names
  bool broker = true;       // start mosquitto first (the sample iot.ini points at it)
  // Files put into the sandbox before iot-sim starts (unit path -> content).
  std::map<std::string, std::string> files;
  // Further iot-sim options ("--imei", "861234567890999", ...).
  std::vector<std::string> sim_args;
};

class World {
 public:
  World();
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Starts the broker and iot-sim and waits until iot-sim answers. False (with the reason in
  // error()) when something did not come up.
  bool start(const SimOptions& opt = SimOptions());
  // Ends everything by PID (iot-sim first, which ends the unit; then the broker and the MQTT
  // clients) and reaps it. Idempotent; the destructor calls it.
  void stop();

  const std::string& error() const { return error_; }
  const std::string& root() const { return root_; }  // the sandbox ("/" of the unit)
  const std::string& dir() const { return dir_; }    // root, logs and broker configuration
  std::string path(const std::string& unit_path) const { return root_ + unit_path; }
  int broker_port() const { return broker_port_; }
  pid_t sim_pid() const { return sim_pid_; }
  pid_t broker_pid() const { return broker_pid_; }
  // Every process started so far, with every unit PID iot-sim reported.
  std::vector<pid_t> pids() const;

  // --- control interface ---------------------------------------------------------------------
  // The reply body; *rc gets simctl::kOk / kErrReply / kUnreachable.
  std::string ctl(const std::string& request, int* rc = nullptr);
  std::map<std::string, std::string> status();

  // --- waits: true when it happened before the deadline ----------------------------------------
  bool wait_until(const std::function<bool()>& done, milliseconds timeout);
  bool wait_for_file(const std::string& unit_path, milliseconds timeout);
  // A file under the root holding text (the unit's console is /run/console.log).
  bool wait_for_text(const std::string& unit_path, const std::string& text, milliseconds timeout);
  // Waits until the unit has printed its IMEI on the console ("#imei--> " and 15 digits), which
  // it does once the modem answered; the IMEI in *imei.
  bool wait_for_imei(std::string* imei, milliseconds timeout);
  bool wait_for_status(const std::string& key, const std::string& value, milliseconds timeout);
  // The unit wrote `bytes` on a port at stream offset `from` or later; *end is the stream offset
  // after the match.
  bool wait_for_port_bytes(const std::string& port, const std::string& bytes, uint64_t from,
                           milliseconds timeout, uint64_t* end = nullptr);

  // The phone app behind the MCU sends the frame q ("model app send"), again every 5 s while
  // nothing came back, until the unit has sent it the frame want ("model app rx"); true when it
  // did. A send the simulator refused counts in *refused when given.
  bool app_asks(const std::vector<uint8_t>& q, const std::vector<uint8_t>& want, milliseconds timeout,
                int* refused = nullptr);

  // --- MQTT (through mosquitto_sub/mosquitto_pub) ------------------------------------------------
  // Subscribes to a topic filter and waits for the broker's acknowledgement.
  bool subscribe(const std::string& topic_filter, milliseconds timeout = milliseconds(20000));
  // A message whose "topic payload" line contains text arrived on a subscription.
  bool wait_for_mqtt(const std::string& text, milliseconds timeout);
  bool publish(const std::string& topic, const std::string& payload);

  // --- the broker's life and other peers ---------------------------------------------------------
  // Kills the broker by its PID (SIGKILL, as a crash would) and reaps it.
  void kill_broker();
  // Starts the broker again on the port it had; false when it did not come up.
  bool restart_broker();
  // Another broker (same configuration) on a free port, ended with the world; its port, or 0.
  int start_second_broker();
  // A peer program (chronyd, ...) ended by its PID with the world; output to dir()/log_name.
  pid_t start_peer(const std::vector<std::string>& argv, const std::string& log_name);

  // The tail of the logs, for a failure message.
  std::string logs_tail() const;

 private:
  pid_t spawn(const std::vector<std::string>& argv, const std::string& log);
  void end(pid_t* pid);
  void note_unit_pid(const std::map<std::string, std::string>& st);
  bool start_broker();
  bool launch_broker(int port, const std::string& name, pid_t* pid);

  std::string dir_;   // everything of this world
  std::string root_;  // dir_/root
  std::string error_;
  int broker_port_ = 0;
  pid_t sim_pid_ = 0;
  pid_t broker_pid_ = 0;
  pid_t second_broker_pid_ = 0;
  std::vector<pid_t> peers_;    // start_peer
  std::vector<pid_t> clients_;  // mosquitto_sub
  std::vector<std::string> sub_logs_;
  std::vector<pid_t> started_;    // every PID ever started here
  std::vector<pid_t> unit_pids_;  // seen in status replies
};

// Bytes as upper-case hex pairs with sep between them (the simulator's control words and replies).
std::string hex_text(const std::vector<uint8_t>& bytes, const char* sep = "");

// True when no process with this PID runs any more (gone, or a zombie about to be reaped).
bool process_gone(pid_t pid);

// A loopback UDP port nobody uses right now (for a peer such as an NTP server).
int free_udp_port();

// Paths of the built programs.
std::string sim_program();
std::string fake_launcher_program();

}  // namespace iotsys
