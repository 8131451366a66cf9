/*
 * Takes an exclusive flock on a file under the root and hands back the open descriptor, which the
 * caller keeps open for as long as it wants the lock.
 */
#include "simulator/root_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace sim {

int root_lock(const char* root, pid_t* holder) {
  *holder = -1;
  char path[640];
  std::snprintf(path, sizeof path, "%s/run", root);
  if (::mkdir(path, 0755) != 0 && errno != EEXIST) return -1;
  if (std::snprintf(path, sizeof path, "%s/run/iot-sim.lock", root) >= static_cast<int>(sizeof path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      char buf[24] = {};
      // One byte short of buf, so the zeroed last byte ends the text for strtol.
      const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
      *holder = n > 0 ? static_cast<pid_t>(std::strtol(buf, nullptr, 10)) : 0;
    }
    ::close(fd);
    errno = err;
    return -1;
  }
  char pid[24];
  const int n = std::snprintf(pid, sizeof pid, "%ld\n", static_cast<long>(::getpid()));
  // Done under the lock, and emptied first so that a shorter PID leaves no old digits behind.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid, static_cast<size_t>(n), 0) != n) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace sim
