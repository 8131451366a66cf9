// A real mosquitto on a free loopback port with its own configuration, ended by its PID.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>

namespace iottest {

class Broker {
 public:
  // nodelay: the broker's set_tcp_nodelay option.
  explicit Broker(bool nodelay = true);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  bool start(int port = 0);  // 0: a free port; false when it did not come up
  // Before start: a second listener with TLS (server certificate and key, the CA that signs the
  // clients' certificates, which it then requires) on a free port of its own.
  void use_tls(const std::string& ca, const std::string& cert, const std::string& key) {
    tls_ca_ = ca;
    tls_cert_ = cert;
    tls_key_ = key;
  }
  int tls_port() const { return tls_port_; }
  void stop();  // SIGTERM, then SIGKILL after a grace; reaped
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  bool launch(int port);
  bool nodelay_;
  std::string dir_;
  int port_ = 0;
  int tls_port_ = 0;
  std::string tls_ca_, tls_cert_, tls_key_;
  pid_t pid_ = 0;
};

// Connections of another process to a peer (the other units of a fleet on the same host), held
// until stop() or destruction ends that process by its PID.
class PeerConnections {
 public:
  PeerConnections() = default;
  ~PeerConnections() { stop(); }
  PeerConnections(const PeerConnections&) = delete;
  PeerConnections& operator=(const PeerConnections&) = delete;
  // False when the child could not make all n connections.
  bool start(const sockaddr_storage& peer, socklen_t len, int n);
  bool start_loopback(int port, int n);  // 127.0.0.1:port
  void stop();

 private:
  pid_t pid_ = 0;
};

}  // namespace iottest
