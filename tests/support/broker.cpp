#include "support/broker.h"

#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/child.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace iottest {
namespace {

const char* mosquitto_program() {
  for (const char* p : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto", "/usr/local/sbin/mosquitto"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "mosquitto";
}

int rm_entry(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }

}  // namespace

Broker::Broker(bool nodelay) : nodelay_(nodelay) { dir_ = iottest::make_temp_dir("iotbroker"); }

Broker::~Broker() {
  stop();
  // everything of it: configuration, log, and the TLS files a test put beside them
  if (!dir_.empty()) ::nftw(dir_.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool Broker::start(int port) {
  if (pid_ != 0 || dir_.empty()) return false;
  if (port != 0) return launch(port);
  // a port another test chose at the same moment: this broker fails to bind, try another
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (launch(iottest::pick_loopback_port(SOCK_STREAM))) return true;
  }
  return false;
}

bool Broker::launch(int port) {
  port_ = port;
  std::string conf = dir_ + "/mosquitto.conf";
  {
    std::ofstream f(conf);
    f << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
      << "set_tcp_nodelay " << (nodelay_ ? "true" : "false") << "\n";
    if (!tls_cert_.empty()) {
      tls_port_ = iottest::pick_loopback_port(SOCK_STREAM);
      f << "listener " << tls_port_ << " 127.0.0.1\ncafile " << tls_ca_ << "\ncertfile " << tls_cert_
        << "\nkeyfile " << tls_key_
        << "\nrequire_certificate true\n"
        // the test's key files are private to the test's own user and directory
        << "user root\n";
    }
  }
  std::string log = dir_ + "/mosquitto.log";
  pid_ = spawn_logged({mosquitto_program(), "-c", conf}, log);
  if (pid_ <= 0) {
    pid_ = 0;
    return false;
  }
  // Up once this very broker listens (another test's broker may hold a port chosen twice); a
  // generous deadline for a loaded machine, left as soon as it is up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (iottest::listens_on(pid_, port_) && (tls_port_ == 0 || iottest::listens_on(pid_, tls_port_)))
      return true;
    if (child_exited(pid_)) {
      pid_ = 0;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  return false;
}

void Broker::stop() {
  end_child(pid_);
  pid_ = 0;
}

bool PeerConnections::start(const sockaddr_storage& peer, socklen_t len, int n) {
  stop();
  int ready[2];
  if (::pipe(ready) != 0) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls here: the parent has threads.
    ::close(ready[0]);
    char ok = 1;
    for (int i = 0; i < n && ok == 1; ++i) {
      int fd = ::socket(peer.ss_family, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), len) != 0) ok = 0;
    }
    if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  const bool told = pid > 0 && ::read(ready[0], &ok, 1) == 1;
  ::close(ready[0]);
  if (pid > 0) pid_ = pid;
  if (!told || ok != 1) {
    stop();
    return false;
  }
  return true;
}

bool PeerConnections::start_loopback(int port, int n) {
  sockaddr_storage s{};
  auto* a = reinterpret_cast<sockaddr_in*>(&s);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(port));
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return start(s, sizeof *a, n);
}

void PeerConnections::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = 0;
}

}  // namespace iottest
