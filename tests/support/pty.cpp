#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace iottest {

PtyPair::PtyPair() {
  char name[256];
  if (::openpty(&master_, &slave_keep_, name, nullptr, nullptr) != 0)
    throw std::runtime_error("openpty failed");
  slave_path_ = name;
  // Raw mode keeps the line from echoing, translating newlines or acting on control characters, so
  // binary frames pass unchanged.
  for (int fd : {master_, slave_keep_}) {
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
  }
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_keep_, F_SETFD, FD_CLOEXEC);
}

PtyPair::~PtyPair() {
  ::close(master_);
  ::close(slave_keep_);
}

void PtyPair::link_as(const std::string& root_dir, const std::string& unit_path) const {
  std::string p = root_dir + unit_path;
  // Only the last directory level is created, so root_dir must exist. An existing directory or old
  // link is no obstacle, and a real failure shows at the symlink call.
  std::string dir = p.substr(0, p.rfind('/'));
  ::mkdir(dir.c_str(), 0777);
  ::unlink(p.c_str());
  if (::symlink(slave_path_.c_str(), p.c_str()) != 0) throw std::runtime_error("symlink failed");
}

void write_all(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w > 0) {
      data += w;
      n -= static_cast<size_t>(w);
    } else {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
    }
  }
}

int PtyPair::unread_by_slave() const {
  // What the master wrote reaches the slave's input later, on a kernel worker; a poll of the
  // slave waits for that hand-over (and reads nothing), so the count below covers every write
  // made before this call.
  pollfd p{slave_keep_, POLLIN, 0};
  ::poll(&p, 1, 0);
  int n = 0;
  // -1 marks a failed query, as distinct from 0 for nothing left unread.
  if (::ioctl(slave_keep_, FIONREAD, &n) != 0) return -1;
  return n;
}

std::vector<uint8_t> PtyPair::read_for(int timeout_ms, int quiet_ms) const {
  std::vector<uint8_t> out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // With 1000 ms and a quiet time of 50, the first wait may last the full 1000; after data it is
    // 50, or 30 if only 30 remain.
    int wait =
        out.empty() ? static_cast<int>(left.count()) : std::min(quiet_ms, static_cast<int>(left.count()));
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, wait) <= 0) {
      // Silence after data ends the read; without data the loop goes on to the deadline check,
      // which also covers an interrupted poll.
      if (!out.empty()) break;
      continue;
    }
    uint8_t buf[512];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) out.insert(out.end(), buf, buf + n);
  }
  return out;
}

}  // namespace iottest
