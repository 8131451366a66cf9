#include "support/http_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/child.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace iottest {
namespace {

constexpr const char kPortMark[] = "{port}";
constexpr int kAttempts = 5;
constexpr auto kUpWait = std::chrono::seconds(20);
constexpr auto kGrace = std::chrono::milliseconds(2000);

}  // namespace

bool HttpPeer::serve_dir(const std::string& dir) {
  return start({"python3", "-m", "http.server", kPortMark, "--bind", "127.0.0.1", "--directory", dir});
}

bool HttpPeer::run_script(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"python3", script, kPortMark};
  argv.insert(argv.end(), args.begin(), args.end());
  return start(argv);
}

bool HttpPeer::start(const std::vector<std::string>& tmpl) {
  stop();
  drop_log();
  std::string name = temp_base() + "/iot-http-peer.XXXXXX";
  const int lfd = ::mkstemp(name.data());
  if (lfd < 0) return false;
  ::close(lfd);
  log_ = name;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int port = pick_loopback_port(SOCK_STREAM);
    std::vector<std::string> argv = tmpl;
    for (auto& a : argv) {
      if (a == kPortMark) a = std::to_string(port);
    }
    const pid_t pid = spawn_logged(argv, log_);
    if (pid <= 0) return false;
    pid_ = pid;
    port_ = port;
    const auto deadline = std::chrono::steady_clock::now() + kUpWait;
    bool ended = false;  // reaped: the port was taken meanwhile, another one
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      if (listens_on(pid, port)) return true;
      ended = child_exited(pid);
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      stop();
      return false;
    }
    pid_ = 0;
  }
  return false;
}

void HttpPeer::stop() {
  end_child(pid_, kGrace);
  pid_ = 0;
}

void HttpPeer::drop_log() {
  if (!log_.empty()) ::unlink(log_.c_str());
  log_.clear();
}

std::string HttpPeer::log() const { return slurp(log_); }

}  // namespace iottest
