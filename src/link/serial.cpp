#include "link/serial.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/os.h"

namespace {
// A full output queue may take a moment to drain; a stuck line must not hold the write lock for
// ever.
constexpr int kWriteRoomWaitMs = 1000;
}  // namespace

int serial_open(const char* unit_path, speed_t baud) {
  platform::Path p = platform::path(unit_path);
  if (p.c_str()[0] == '\0') {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = ::open(p.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fd < kFirstSerialFd) {
    // A host that closed stdin (or stdout, stderr) would hand the port a number that its own
    // later writes to that stream, or a "handle 0 = closed" check, would collide with.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstSerialFd);
    int e = errno;
    ::close(fd);
    if (moved < 0) {
      errno = e;
      return -1;
    }
    fd = moved;
  }
  termios t{};
  if (::tcgetattr(fd, &t) == 0) {
    t.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_iflag &= ~static_cast<tcflag_t>(BRKINT | INPCK | ISTRIP | ICRNL | IXON);
    t.c_cc[VTIME] = 50;
    t.c_cc[VMIN] = 0;
    ::cfsetospeed(&t, baud);
    ::tcflush(fd, TCIFLUSH);
    ::tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

int serial_write_all(int fd, const uint8_t* data, int len) {
  int done = 0;
  while (done < len) {
    ssize_t n = ::write(fd, data + done, static_cast<size_t>(len - done));
    if (n > 0) {
      done += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, kWriteRoomWaitMs) > 0) continue;
    }
    break;
  }
  return done;
}
