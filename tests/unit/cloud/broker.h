// A real mosquitto on a free loopback port with its own configuration, ended by its PID.
#pragma once

#include <sys/types.h>

#include <string>

namespace cloudtest {

class Broker {
 public:
  // nodelay: the broker's set_tcp_nodelay option.
  explicit Broker(bool nodelay = true);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  bool start(int port = 0);  // 0: a free port; false when it did not come up
  void stop();               // SIGTERM, then SIGKILL after a grace; reaped
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  bool launch(int port);
  bool nodelay_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace cloudtest
