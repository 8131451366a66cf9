// Backend for the real module. Never run on a development machine: it restarts the kernel and
// sets the system clock.
#include <fcntl.h>
#include <sys/reboot.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/os.h"

namespace platform {

// Acts directly on the running system through kernel calls: clock, restart, child processes and
// the root file system. No state is kept between calls.
timespec wall_now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

time_t wall_seconds() { return wall_now().tv_sec; }

int set_wall(const timespec& t) {
  timeval tv{};
  tv.tv_sec = t.tv_sec;
  // Nanoseconds are cut to whole microseconds: 1999 becomes 1.
  tv.tv_usec = t.tv_nsec / 1000;
  return ::settimeofday(&tv, nullptr);
}

int reboot_now() {
  ::sync();
  // LINUX_REBOOT_CMD_RESTART
  return ::reboot(0x01234567);
}

int run_command(const char* const argv[]) {
  if (argv == nullptr || argv[0] == nullptr) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::execvp(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait; retrying keeps the child from being left unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int oom_exempt() {
  char file[64];
  std::snprintf(file, sizeof file, "/proc/%d/oom_adj", static_cast<int>(::getpid()));
  int fd = ::open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t w = ::write(fd, "-17", 3);
  ::close(fd);
  return w == 3 ? 0 : -1;
}

void sync_all() { ::sync(); }

uint64_t free_space() {
  struct statfs s {};
  if (::statfs("/", &s) != 0) return 0;
  // Free blocks times block size, widened first so that a 32-bit product cannot overflow.
  return static_cast<uint64_t>(s.f_bsize) * s.f_bfree;
}

}  // namespace platform
