// iot-cloud as a person or a script meets it: help on stdout, usage errors named with exit 2,
// a failed connection told by its cause, and a watch that outlives a broker restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_frame.h"
#include "cloud/telemetry.h"
#include "iot-cloud/console.h"
#include "support/broker.h"
#include "support/child.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/temp_root.h"

namespace {

using namespace std::chrono_literals;
// The tests start the built executable itself, so the exit status and the two streams are those a
// shell would see.
const std::string kCloud = std::string(IOT_BINARY_DIR) + "/tools/iot-cloud";
const char kImei[] = "861234567890123";

// Runs iot-cloud with args; only what goes to the stream `keep` (1 or 2) is captured.
iottest::ChildResult run(const std::vector<const char*>& args, int keep, int timeout_ms = 20000) {
  return iottest::run_child(
      [&] {
        // The unwanted stream is pointed at /dev/null in the child before the exec, and the
        // program inherits that. With keep 1, descriptor 2 goes to /dev/null; with keep 2,
        // descriptor 1 does. A message on the wrong stream is therefore missing from the output,
        // and the test that looks for it fails.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, keep == 1 ? 2 : 1);
        iottest::exec_built_program(kCloud.c_str(), args);
      },
      timeout_ms);
}

TEST(CloudCli, HelpAndVersionGoToStdoutWithExitZero) {
  for (const char* opt : {"--help", "-h"}) {
    auto r = run({opt}, 1);
    EXPECT_EQ(r.exit_code, 0) << opt;
    EXPECT_NE(r.output.find("usage: iot-cloud"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Exit status"), std::string::npos) << r.output;
  }
  // Help asked for after a verb must also end with 0 instead of starting a watch; here only the
  // status is checked.
  auto w = run({"watch", "--help"}, 1);
  EXPECT_EQ(w.exit_code, 0);
  auto v = run({"--version"}, 1);
  EXPECT_EQ(v.exit_code, 0);
  // rfind with position 0 can match only at the start, so this is a prefix test: the name comes
  // first and the version after it stays free.
  EXPECT_EQ(v.output.rfind("iot-cloud ", 0), 0u) << v.output;
}

TEST(CloudCli, BadInputIsAUsageErrorThatSaysWhat) {
  struct Case {
    std::vector<const char*> args;
    const char* says;
  };
  // The second member is a fragment searched for in stderr, so a message may go on after it. The
  // number cases take both text and out-of-range values, such as port 0 and count 0. The IMEI
  // cases include one of 14 digits and "+", which is a wildcard in an MQTT topic.
  const Case cases[] = {
      {{"--frobnicate", "watch"}, "unknown option '--frobnicate'"},
      {{"--port", "abc", "watch"}, "--port: 'abc' is not a port (1-65535)"},
      {{"--port", "0", "watch"}, "--port: '0' is not a port"},
      {{"--timeout", "10s", "extra", kImei}, "--timeout: '10s' is not a number of seconds"},
      {{"watch", "--count", "abc"}, "--count: 'abc' is not a number of messages"},
      {{"watch", "--count", "0"}, "--count: '0' is not a number of messages"},
      {{"watch", "--retries", "-1"}, "--retries: '-1' is not a number of attempts"},
      {{"watch", "--bogus"}, "unknown option '--bogus'"},
      {{"watch", "extra"}, "watch takes no argument 'extra'"},
      {{"--count", "2", "extra", kImei}, "--count is an option of watch only"},
      {{"--port"}, "option '--port' needs a value"},
      {{}, "a verb is missing"},
      {{"frob"}, "unknown verb 'frob'"},
      {{"cmd"}, "cmd needs the unit's IMEI"},
      {{"cmd", "86123456789012", "lock"}, "'86123456789012' is not an IMEI (15 digits)"},
      {{"extra", "+"}, "'+' is not an IMEI"},
      {{"cmd", kImei, "fly"}, "cmd: unknown command 'fly' (lock, unlock,"},
      {{"cmd", kImei, "light", "dim"}, "cmd: unknown command 'light dim'"},
      {{"cmd", kImei, "interval", "-5"}, "cmd: interval takes 0 to 255 seconds"},
      {{"extra", kImei, "more"}, "extra takes only the IMEI, not 'more'"},
      {{"ota", kImei, "mars", "http://h/x"}, "ota: ota takes a target"},
      {{"ota", kImei, "mc", "http://h/x", "two"}, "ota: MCU_ID 'two' is not a number 0-255"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> args = c.args;
    auto r = run(args, 2);
    // One case has no arguments at all, so args[0] may be read only after the check for empty.
    const std::string what = args.empty() ? "(none)" : args[0];
    EXPECT_EQ(r.exit_code, 2) << what << ": " << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << what << ": " << r.output;
    EXPECT_NE(r.output.find("Try 'iot-cloud --help'."), std::string::npos) << r.output;
  }
}

// A loopback TCP peer that answers every connection with a line of another protocol and hangs
// up: a port that does not speak MQTT.
class NotMqtt {
 public:
  NotMqtt() {
    // The address is zeroed first, so the bind asks for port 0 and the kernel picks a free one;
    // getsockname then reads back which. If a step fails, port_ stays 0 and no thread starts,
    // which the test catches by asserting a port other than 0.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        // The thread blocks here between clients. It leaves when accept fails or when stop_ is
        // set, closing a connection that came in at that moment.
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        // The array ends with a null byte, which sizeof counts; the write leaves it out with the
        // minus 1.
        const char line[] = "SSH-2.0-NotABroker\r\n";
        (void)!::write(c, line, sizeof line - 1);
        ::close(c);
      }
    });
  }
  ~NotMqtt() {
    // The order matters: the flag first, then the shutdown that wakes the blocked accept, then the
    // join, and the close last. Closing earlier could let the descriptor number be reused while
    // the thread still accepts on it.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // After a failed constructor there is no thread, and joining one that never started would
    // throw.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(CloudCli, ConnectionFailuresAreToldApart) {
  // The port texts need names of their own because the cases keep only c_str() pointers, which
  // must stay valid until the last run.
  const std::string closed = std::to_string(iottest::pick_loopback_port(SOCK_STREAM));  // nobody listens
  NotMqtt peer;
  ASSERT_NE(peer.port(), 0);
  const std::string other = std::to_string(peer.port());
  struct Case {
    std::vector<const char*> args;
    int exit_code;
    const char* says;
  };
  // The exit status tells a script the cause: 4 for a refused connection, 5 for a host name that
  // does not resolve, 6 for a peer that accepts but does not speak MQTT.
  const Case cases[] = {
      {{"--port", closed.c_str(), "extra", kImei}, 4, "connection refused by 127.0.0.1:"},
      {{"--port", closed.c_str(), "watch"}, 4, "(no broker listens there)"},
      {{"--host", "no such host", "extra", kImei}, 5, "unknown host 'no such host'"},
      {{"--port", other.c_str(), "cmd", kImei, "lock"}, 6, "did not answer as an MQTT broker"},
  };
  for (const Case& c : cases) {
    auto r = run(c.args, 2);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[1] << ": " << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
}

using iottest::slurp;

// iot-cloud watch in the background, its stdout and stderr in files, ended by its PID.
class Watcher {
 public:
  Watcher(const std::string& dir, const std::vector<std::string>& args)
      : out_(dir + "/out"), err_(dir + "/err") {
    // Both file names are members built before the fork, so parent and child agree on them. The
    // directory must exist already, and two watchers alive together need different ones, since the
    // names inside it are fixed.
    pid_ = ::fork();
    if (pid_ == 0) {
      const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      // The pointers refer to the strings in args, which the child's copy of memory keeps until
      // the exec.
      std::vector<const char*> a;
      for (const std::string& s : args) a.push_back(s.c_str());
      iottest::exec_built_program(kCloud.c_str(), a);
    }
  }
  ~Watcher() {
    // The child is ended before its files are removed, so it is no longer writing to them.
    end();
    std::remove(out_.c_str());
    std::remove(err_.c_str());
  }
  // The exit status once it has ended, -1 while it runs after the deadline.
  int wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      // WNOHANG makes this a poll. Once the child is reaped pid_ becomes 0, and a later call
      // returns the stored status instead of waiting again.
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = 0;
        // A child killed by a signal has no exit status and gives -1, the same value as a timeout.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return pid_ == 0 ? status_ : -1;
  }
  void end() {
    iottest::end_child(pid_);
    pid_ = 0;
  }
  bool wait_for(const std::string& file_text, bool in_err, size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string t = slurp(in_err ? err_ : out_);
      size_t n = 0;
      // The whole file is read again on each round and the matches are counted from its start. So
      // count is a total since the watcher began: the second telemetry line is awaited with 2, not
      // 1.
      for (size_t at = t.find(file_text); at != std::string::npos; at = t.find(file_text, at + 1)) ++n;
      if (n >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = 0;
  int status_ = -1;
};

std::string telemetry_hex() {
  // All fields are zero except the speed, 123, which the watch test finds again as
  // bike_speed_0p1kmh, that is 12.3 km/h.
  telemetry_values v;
  std::memset(&v, 0, sizeof v);
  v.bike_speed = 123;
  uint8_t f[cloud::kTelemetryLen];
  build_common_data(v, f);
  return iotcloud::hex(iotcloud::Bytes(f, f + sizeof f));
}

bool publish_telemetry(int port) {
  // A link of its own for one message; publish is tried only after a successful connect, and
  // either failure gives false.
  iotcloud::Link l;
  return l.connect("127.0.0.1", port) &&
         l.publish(iotcloud::topic_of(cloud::kTopicCommonData, kImei), telemetry_hex());
}

// The broker is killed by its PID and started again on its port: watch says so, reconnects,
// subscribes again and goes on printing; told to stop trying, it ends with a status of its own.
TEST(CloudWatch, ReconnectsAfterABrokerRestart) {
  // Declared first and so destroyed last: the watchers remove their files before the directory
  // goes.
  iottest::TempRoot dir;
  iottest::Broker broker;
  ASSERT_TRUE(broker.start());
  const int port = broker.port();
  Watcher w(dir.dir(), {"--port", std::to_string(port), "watch"});
  // The telemetry may be published only after this line appears, because a broker does not pass an
  // ordinary message to a client that subscribes later.
  ASSERT_TRUE(w.wait_for("iot-cloud: watching", true, 1, 20s)) << w.err();
  ASSERT_TRUE(publish_telemetry(port));
  ASSERT_TRUE(w.wait_for("\"kind\":\"telemetry\"", false, 1, 20s)) << w.out() << w.err();

  broker.stop();
  // The loss must be reported before the broker returns, or the restart could go unnoticed. It
  // comes back on the same port, the one the watcher was told to use.
  ASSERT_TRUE(w.wait_for("lost", true, 1, 20s)) << w.err();
  ASSERT_TRUE(broker.start(port));
  ASSERT_TRUE(w.wait_for("iot-cloud: reconnected to 127.0.0.1:" + std::to_string(port), true, 1, 60s))
      << w.err();
  ASSERT_TRUE(publish_telemetry(port));
  ASSERT_TRUE(w.wait_for("\"kind\":\"telemetry\"", false, 2, 20s)) << w.out() << w.err();
  std::istringstream lines(w.out());
  for (std::string line; std::getline(lines, line);) {
    // With exceptions off, a bad line yields a discarded value, which is not an object, so the
    // assertion can print the line.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    EXPECT_EQ(j["bike_speed_0p1kmh"], 123) << line;
    EXPECT_TRUE(j["received_utc"].is_string()) << line;
  }
  EXPECT_EQ(w.wait_exit(0ms), -1) << "still watching";

  // told to give up after two attempts: it does, with the status for a lost connection
  dir.mkdir("/iot");
  // The first watcher is still writing its files, so this one gets a subdirectory. Only this one
  // has a limit on its attempts.
  Watcher g(dir.dir() + "/iot", {"--port", std::to_string(port), "watch", "--retries", "2"});
  ASSERT_TRUE(g.wait_for("iot-cloud: watching", true, 1, 20s)) << g.err();
  broker.stop();
  EXPECT_EQ(g.wait_exit(60s), 8) << g.err();
  EXPECT_NE(g.err().find("giving up after 2 attempts"), std::string::npos) << g.err();
}

}  // namespace
