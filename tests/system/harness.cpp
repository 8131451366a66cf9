/*
 * Runs one sandboxed system under test: start() brings up the broker, then the simulator, and
 * later requests reach the simulator through ctl(), which finds it by root_. Processes are started
 * through spawn(), which records their PIDs, and end() zeroes the field of one it has ended, so
 * the other methods can tell from a PID field whether a process is still theirs to manage. The
 * waits poll through wait_until(), reading log files or asking the simulator again on each round.
 * start() does not undo a partial start; stop(), also called by the destructor, does that.
 */
#include "system/harness.h"

#include <ftw.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "simulator/ctl_client.h"
#include "support/child.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace iotsys {
namespace {

using Clock = std::chrono::steady_clock;

// Poll period of wait_until(), and the pause between attempts to restart the broker.
constexpr milliseconds kCheckEvery{20};
// Upper bound for one broker launch, for the simulator's first answer and for a publish to finish.
constexpr milliseconds kStartTimeout{30000};
constexpr milliseconds kGrace{2000};
constexpr int kBrokerAttempts = 5;

using iottest::slurp;

// Steps back over lines + 1 newlines, because the first one found normally ends the last line. For
// "a\nb\nc\n" and lines = 1 it stops at the newline after b and returns "\nc\n", leading newline
// included. Text without a final newline yields one line more, and text with too few newlines
// comes back whole.
std::string tail(const std::string& text, size_t lines) {
  size_t pos = text.size();
  for (size_t n = 0; n <= lines && pos > 0; ++n) {
    size_t nl = text.rfind('\n', pos - 1);
    if (nl == std::string::npos) return text;
    pos = nl;
  }
  return text.substr(pos);
}

// Callback for nftw(); remove() takes files and empty directories alike, and a nonzero result
// stops the walk.
int rm_entry(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }

// Works for children of this process only. A child that has ended is reaped here, so its exit
// status is lost, and later calls get an error from waitpid() and still return false.
bool running(pid_t pid) {
  if (pid <= 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

}  // namespace

// Unlike running(), this reaps nothing and also works for processes that are not our children,
// such as the unit started by the simulator.
bool process_gone(pid_t pid) {
  if (pid <= 0) return true;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The name may itself hold spaces and parentheses, so the last ')' is the one to go by: in "12
  // (a) b) S 1" the state is two characters after the second ')'.
  size_t close_paren = stat.rfind(')');
  // "pid (name) S ...": a zombie (Z) or dead (X) process runs no more
  return close_paren == std::string::npos || close_paren + 2 >= stat.size() || stat[close_paren + 2] == 'Z' ||
         stat[close_paren + 2] == 'X';
}

// Bytes 01 and AB with sep " " give "01 AB"; an empty vector gives an empty string.
std::string hex_text(const std::vector<uint8_t>& bytes, const char* sep) {
  std::string s;
  char two[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(two, sizeof two, "%02X", bytes[i]);
    if (i > 0) s += sep;
    s += two;
  }
  return s;
}

int free_udp_port() { return iottest::pick_loopback_port(SOCK_DGRAM); }

std::string sim_program() { return IOT_SIM_PROGRAM; }
std::string fake_launcher_program() { return IOT_FAKE_LAUNCHER; }

World::World() {
  dir_ = iottest::make_temp_dir("iotsys");
  // Without a temporary directory both paths stay empty, and start() refuses to run.
  if (!dir_.empty()) root_ = dir_ + "/root";
}

World::~World() {
  stop();
  // The processes are stopped first so that none still writes into the tree being removed. Setting
  // IOT_KEEP_SYSTEM_ROOT, to any value, keeps it for inspection.
  if (!dir_.empty() && std::getenv("IOT_KEEP_SYSTEM_ROOT") == nullptr) {
    ::nftw(dir_.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
}

pid_t World::spawn(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = iottest::spawn_logged(argv, log);
  // Entries stay after the process has ended, so pids() can be used to check that nothing was left
  // running.
  if (pid > 0) started_.push_back(pid);
  return pid;
}

void World::end(pid_t* pid) {
  iottest::end_child(*pid, kGrace);
  *pid = 0;
}

// One mosquitto on the loopback port with its own configuration file dir_/<name>.conf.
bool World::launch_broker(int port, const std::string& name, pid_t* pid) {
  std::string conf = dir_ + "/" + name + ".conf";
  // The temporary stream closes at the end of this statement, so the configuration is complete on
  // disk before the broker reads it.
  std::ofstream(conf) << "listener " << port << " 127.0.0.1\n"
                      << "allow_anonymous true\n"
                      << "persistence false\n"
                      // without it every QoS 1 request/response pair waits ~40 ms (Nagle)
                      << "set_tcp_nodelay true\n"
                      << "log_dest stdout\n"
                      // started as root it would change to its own user, and a change of
                      // credentials clears the death signal that ends it with the test
                      << (::geteuid() == 0 ? "user root\n" : "");
  *pid = spawn({IOT_MOSQUITTO, "-c", conf}, dir_ + "/" + name + ".log");
  // Up once this very broker listens: a port another test chose as well may have a broker of
  // theirs on it, and ours then fails to bind and ends.
  bool up = wait_until([&] { return iottest::listens_on(*pid, port) || !running(*pid); }, kStartTimeout);
  // The wait also ends when the broker dies, so a failed bind is noticed at once instead of after
  // the full timeout; hence the second look at the process.
  if (up && running(*pid)) return true;
  end(pid);
  return false;
}

bool World::start_broker() {
  for (int attempt = 0; attempt < kBrokerAttempts; ++attempt) {
    // A new port for each attempt, since another process can take one between the choice and the
    // broker's bind.
    broker_port_ = iottest::pick_loopback_port(SOCK_STREAM);
    if (launch_broker(broker_port_, "mosquitto", &broker_pid_)) return true;
  }
  error_ = "mosquitto did not start: " + tail(slurp(dir_ + "/mosquitto.log"), 5);
  return false;
}

void World::kill_broker() {
  if (broker_pid_ <= 0) return;
  ::kill(broker_pid_, SIGKILL);
  // A signal can interrupt the wait; repeating it makes sure the broker is reaped before its PID
  // is forgotten. broker_port_ is kept for restart_broker().
  while (::waitpid(broker_pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  broker_pid_ = 0;
}

bool World::restart_broker() {
  // Refused while a broker is still recorded, or when no port was ever chosen; kill_broker() has
  // to come first.
  if (broker_pid_ > 0 || broker_port_ == 0) return false;
  // the port may linger a moment after the old broker died
  bool up = false;
  for (int attempt = 0; attempt < kBrokerAttempts && !up; ++attempt) {
    up = launch_broker(broker_port_, "mosquitto", &broker_pid_);
    if (!up) std::this_thread::sleep_for(kCheckEvery);
  }
  if (!up) error_ = "mosquitto did not start again: " + tail(slurp(dir_ + "/mosquitto.log"), 5);
  return up;
}

int World::start_second_broker() {
  if (second_broker_pid_ > 0) return 0;
  for (int attempt = 0; attempt < kBrokerAttempts; ++attempt) {
    int port = iottest::pick_loopback_port(SOCK_STREAM);
    // The first broker's port is avoided even while that broker is killed, because
    // restart_broker() will want it back.
    if (port != broker_port_ && launch_broker(port, "mosquitto2", &second_broker_pid_)) return port;
  }
  error_ = "second mosquitto did not start: " + tail(slurp(dir_ + "/mosquitto2.log"), 5);
  return 0;
}

pid_t World::start_peer(const std::vector<std::string>& argv, const std::string& log_name) {
  pid_t pid = spawn(argv, dir_ + "/" + log_name);
  if (pid > 0) peers_.push_back(pid);
  return pid;
}

bool World::start(const SimOptions& opt) {
  if (dir_.empty()) {
    error_ = "no temporary directory";
    return false;
  }
  // The broker comes first because its port is passed on the simulator's command line.
  if (opt.broker && !start_broker()) return false;
  for (const auto& [unit_path, content] : opt.files) {
    std::string p = root_ + unit_path;
    // Creates each parent directory below dir_: for /iot/conf/x these are root, root/iot and
    // root/iot/conf. mkdir() fails harmlessly on those that exist. The unit path must begin with
    // '/', as it is appended directly to root_.
    for (size_t i = dir_.size() + 1; i < p.size(); ++i) {
      if (p[i] == '/') ::mkdir(p.substr(0, i).c_str(), 0755);
    }
    std::ofstream(p, std::ios::binary) << content;
  }
  std::vector<std::string> argv = {sim_program(), "--root", root_, "--crash-pause-ms",
                                   std::to_string(opt.crash_pause_ms)};
  if (opt.broker) {
    argv.push_back("--broker-port");
    argv.push_back(std::to_string(broker_port_));
  }
  if (!opt.pacing) argv.push_back("--no-pacing");
  if (opt.both_libs) argv.push_back("--both-libs");
  argv.insert(argv.end(), opt.sim_args.begin(), opt.sim_args.end());
  if (!opt.unit) argv.push_back("--no-unit");
  if (!opt.launcher.empty()) {
    argv.push_back("--launcher");
    argv.push_back(opt.launcher);
  }
  if (!opt.lib.empty()) {
    argv.push_back("--lib");
    argv.push_back(opt.lib);
  }
  sim_pid_ = spawn(argv, dir_ + "/iot-sim.log");
  bool up = wait_until(
      [&] {
        int rc = simctl::kUnreachable;
        ctl("status", &rc);
        // A simulator that has died ends the wait early; the check after the wait turns that into
        // a failure.
        return rc == simctl::kOk || !running(sim_pid_);
      },
      kStartTimeout);
  if (!up || !running(sim_pid_)) {
    error_ = "iot-sim did not come up: " + tail(slurp(dir_ + "/iot-sim.log"), 10);
    return false;
  }
  return true;
}

void World::stop() {
  // Last chance to learn the current unit's PID, since the simulator that reports it is ended
  // next.
  if (sim_pid_ > 0) note_unit_pid(status());
  end(&sim_pid_);
  for (pid_t& c : clients_) end(&c);
  for (pid_t& p : peers_) end(&p);
  end(&second_broker_pid_);
  end(&broker_pid_);
}

std::vector<pid_t> World::pids() const {
  std::vector<pid_t> all = started_;
  all.insert(all.end(), unit_pids_.begin(), unit_pids_.end());
  return all;
}

// A restarted unit has a new PID, so the list can grow; one that comes and goes between two status
// requests is not recorded. Text that is not a number converts to 0 and is ignored.
void World::note_unit_pid(const std::map<std::string, std::string>& st) {
  auto it = st.find("unit_pid");
  if (it == st.end()) return;
  pid_t pid = static_cast<pid_t>(std::atoi(it->second.c_str()));
  if (pid > 0 && std::find(unit_pids_.begin(), unit_pids_.end(), pid) == unit_pids_.end())
    unit_pids_.push_back(pid);
}

std::string World::ctl(const std::string& request, int* rc) {
  std::string body;
  int r = simctl::call(root_, request, &body);
  if (rc != nullptr) *rc = r;
  return body;
}

std::map<std::string, std::string> World::status() {
  auto st = simctl::status(root_);
  note_unit_pid(st);
  return st;
}

bool World::wait_until(const std::function<bool()>& done, milliseconds timeout) {
  return iottest::eventually(done, timeout, kCheckEvery);
}

bool World::app_asks(const std::vector<uint8_t>& q, const std::vector<uint8_t>& want, milliseconds timeout,
                     int* refused) {
  // The newline ties the match to the end of a reply line, so wanting 01 02 is not satisfied by 01
  // 02 03.
  const std::string line = " " + hex_text(want, " ") + "\n";
  const std::string send = "model app send " + hex_text(q);
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    int rc = 0;
    ctl(send, &rc);
    if (rc != simctl::kOk && refused != nullptr) ++*refused;
    // Each wait is cut to the time left: with a 12 s timeout the frame goes out at about 0, 5 and
    // 10 s, and the last wait lasts 2 s.
    const auto retry = std::min(end, Clock::now() + std::chrono::seconds(5));
    if (wait_until([&] { return ctl("model app rx").find(line) != std::string::npos; },
                   std::chrono::duration_cast<milliseconds>(retry - Clock::now()))) {
      return true;
    }
  }
  return false;
}

bool World::wait_for_file(const std::string& unit_path, milliseconds timeout) {
  return wait_until([&] { return ::access(path(unit_path).c_str(), F_OK) == 0; }, timeout);
}

bool World::wait_for_text(const std::string& unit_path, const std::string& text, milliseconds timeout) {
  return wait_until([&] { return slurp(path(unit_path)).find(text) != std::string::npos; }, timeout);
}

bool World::wait_for_imei(std::string* imei, milliseconds timeout) {
  return wait_until(
      [&] {
        const std::string c = slurp(path("/run/console.log"));
        const size_t at = c.find("#imei--> ");
        if (at == std::string::npos) return false;
        *imei = c.substr(at + 9, 15);
        // The console may be read while the line is half written; a short number means another
        // round. After a timeout *imei can hold such a fragment.
        return imei->size() == 15;
      },
      timeout);
}

bool World::wait_for_status(const std::string& key, const std::string& value, milliseconds timeout) {
  return wait_until(
      [&] {
        auto st = status();
        auto it = st.find(key);
        return it != st.end() && it->second == value;
      },
      timeout);
}

bool World::wait_for_port_bytes(const std::string& port, const std::string& bytes, uint64_t from,
                                milliseconds timeout, uint64_t* end) {
  // Reads are collected because the wanted bytes may be split between two of them.
  std::string seen;
  uint64_t seen_from = from;
  uint64_t next = from;
  return wait_until(
      [&] {
        std::string more = simctl::port_read(root_, port, next, &next);
        seen += more;
        size_t at = seen.find(bytes);
        if (at == std::string::npos) return false;
        // Counted from the start of the stream: with from = 100, a 3-byte match at index 7 gives
        // 110, which can serve as from in the next call.
        if (end != nullptr) *end = seen_from + at + bytes.size();
        return true;
      },
      timeout);
}

bool World::subscribe(const std::string& topic_filter, milliseconds timeout) {
  // Numbered by the clients so far, so each subscription has its own log for wait_for_mqtt() to
  // search.
  std::string log = dir_ + "/mqtt_sub" + std::to_string(clients_.size()) + ".log";
  // line-buffered, so the acknowledgement shows in the log at once
  pid_t pid = spawn({"stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_port_),
                     "-v", "-d", "-t", topic_filter},
                    log);
  if (pid <= 0) return false;
  clients_.push_back(pid);
  sub_logs_.push_back(log);
  return wait_until([&] { return slurp(log).find("SUBACK") != std::string::npos; }, timeout);
}

bool World::wait_for_mqtt(const std::string& text, milliseconds timeout) {
  return wait_until(
      [&] {
        for (const std::string& log : sub_logs_) {
          // Logs are read from their beginning each time, so a message that arrived before the
          // call counts too.
          std::istringstream in(slurp(log));
          std::string line;
          while (std::getline(in, line)) {
            // "-d" lines are the client's own chatter; "-v" lines are "topic payload"
            if (line.rfind("Client ", 0) == 0) continue;
            if (line.find(text) != std::string::npos) return true;
          }
        }
        return false;
      },
      timeout);
}

bool World::publish(const std::string& topic, const std::string& payload) {
  pid_t pid = spawn(
      {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_port_), "-t", topic, "-m", payload},
      dir_ + "/mqtt_pub.log");
  if (pid <= 0) return false;
  int status = 0;
  // Calls waitpid() directly because running() would discard the exit status needed below.
  bool exited = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kStartTimeout);
  if (!exited) {
    end(&pid);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string World::logs_tail() const {
  std::string out;
  for (const char* f : {"/iot-sim.log", "/root/run/console.log", "/mosquitto.log"}) {
    out += std::string("--- ") + f + "\n" + tail(slurp(dir_ + f), 15) + "\n";
  }
  return out;
}

}  // namespace iotsys
