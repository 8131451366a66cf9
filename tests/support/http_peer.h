// An HTTP peer for download tests on a free loopback port: Debian's `python3 -m http.server`
// serving a directory, or a script of the tests' own (the misbehaving peer). Started by fork and
// exec, up once that very process listens on the port, ended by its PID.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace iottest {

class HttpPeer {
 public:
  HttpPeer() = default;
  ~HttpPeer() {
    stop();
    drop_log();
  }
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  // python3 -m http.server on 127.0.0.1 serving dir.
  bool serve_dir(const std::string& dir);
  // python3 script PORT args...; the script listens on 127.0.0.1:PORT.
  bool run_script(const std::string& script, const std::vector<std::string>& args = {});
  // Ends the peer by its PID (SIGTERM, then SIGKILL) and reaps it. Idempotent.
  void stop();

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // What the peer wrote (stdout and stderr), for failure messages.
  std::string log() const;

 private:
  bool start(const std::vector<std::string>& argv_with_port_placeholder);
  void drop_log();  // removes the log file (kept until the next start, for log())
  pid_t pid_ = 0;
  int port_ = 0;
  std::string log_;
};

}  // namespace iottest
