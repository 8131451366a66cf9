#include "support/http_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/ports.h"
#include "support/temp_dir.h"

namespace iottest {
namespace {

constexpr const char kPortMark[] = "{port}";
constexpr int kAttempts = 5;
constexpr auto kUpWait = std::chrono::seconds(20);
constexpr auto kGrace = std::chrono::milliseconds(2000);

bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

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
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(log_.c_str(), O_WRONLY | O_APPEND);
      if (in < 0 || out < 0) ::_exit(127);
      ::dup2(in, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    pid_ = pid;
    port_ = port;
    const auto deadline = std::chrono::steady_clock::now() + kUpWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (listens_on(pid, port)) return true;
      if (exited(pid)) break;  // the port was taken meanwhile: another one
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited(pid)) {
      stop();
      return false;
    }
    pid_ = 0;
  }
  return false;
}

void HttpPeer::stop() {
  if (pid_ <= 0) return;
  if (!exited(pid_)) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kGrace;
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
      gone = exited(pid_);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  pid_ = 0;
}

void HttpPeer::drop_log() {
  if (!log_.empty()) ::unlink(log_.c_str());
  log_.clear();
}

std::string HttpPeer::log() const {
  std::ifstream f(log_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace iottest
