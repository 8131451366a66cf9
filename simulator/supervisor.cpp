/*
 * Runs the launcher as a child process and starts it again after reboots and crashes, from
 * callbacks on the event loop. spawn forks it and watches a pidfd; when the child ends, on_pidfd
 * reaps it and on_exit_status decides from the status and g_stopping whether schedule_restart arms
 * the timer that leads back to spawn. The state is a set of globals for one child, one restart
 * timer and one kill timer. supervisor_start comes first, since it fills in the paths the other
 * calls use.
 */
#include "simulator/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/os.h"
#include "simulator/dir_watch.h"
#include "simulator/loop.h"

namespace sim {
namespace {

constexpr size_t kPathMax = 600;

SupervisorOptions g_opt;
char g_launcher[kPathMax];
char g_root[kPathMax];
char g_console[kPathMax];
SupervisorState g_state{0, 0, 0, 0, 0, -1, false, -1};
int g_pidfd = -1;
int g_restart_timer = 0;
int g_kill_timer = 0;
Clock::time_point g_restart_at{};
Clock::time_point g_started_at{};
bool g_stopping = false;  // the exit that follows was asked for: neither crash nor restart
int g_crash_run = 0;      // crashes in a row

// The launcher's BLE update request file (launcher/ble_update.h) is watched here, with iot-sim's
// one inotify instance, and the launcher is woken through a FIFO beside it: inotify instances
// are counted per user, and a fleet of simulated units would otherwise hold two each.
int g_wake_fd = -1;
char g_wake_path[kPathMax + 32];

void on_run_dir(const char* name, uint32_t, void*) {
  // The directory watch stays in place after close_ble_wake, and a negative g_wake_fd is what
  // silences it.
  if (g_wake_fd < 0 || std::strcmp(name, "ble_update") != 0) return;
  const char b = 'w';
  // a full pipe already holds a wake-up the launcher has not read
  if (::write(g_wake_fd, &b, 1) < 0 && errno != EAGAIN) {
    std::printf("iot-sim: BLE update wake-up: %s\n", std::strerror(errno));
  }
}

void open_ble_wake() {
  if (g_wake_fd >= 0) return;
  char dir[kPathMax + 8];
  std::snprintf(dir, sizeof dir, "%s/run", g_root);
  std::snprintf(g_wake_path, sizeof g_wake_path, "%s/run/ble_update.wake", g_root);
  ::unlink(g_wake_path);  // one of an earlier run: the launcher would wait on it for ever
  if (dir_watch_add(dir, IN_CLOSE_WRITE | IN_MOVED_TO, on_run_dir, nullptr) != 0) {
    std::printf("iot-sim: the launcher watches for BLE update requests itself (%s)\n", dir_watch_error());
    return;
  }
  // iot-sim holds both ends: the pipe lives as long as iot-sim, whatever the launcher does
  if (::mkfifo(g_wake_path, 0600) != 0 ||
      (g_wake_fd = ::open(g_wake_path, O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
    std::printf("iot-sim: %s: %s; the launcher watches for BLE update requests itself\n", g_wake_path,
                std::strerror(errno));
    ::unlink(g_wake_path);
  }
}

void close_ble_wake() {
  if (g_wake_fd < 0) return;
  ::close(g_wake_fd);
  g_wake_fd = -1;
  ::unlink(g_wake_path);
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void schedule_restart(std::chrono::milliseconds pause);

void on_exit_status(int status) {
  loop_unwatch(g_pidfd);
  ::close(g_pidfd);
  g_pidfd = -1;
  // A kill timer left armed would strike the next child.
  if (g_kill_timer != 0) loop_timer_cancel(g_kill_timer);
  g_kill_timer = 0;
  pid_t pid = g_state.pid;
  g_state.pid = 0;
  bool asked = g_stopping;
  g_stopping = false;
  // As a shell reports it: exit 3 gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
  g_state.last_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (asked) {
    std::printf("iot-sim: unit (pid %d) stopped\n", static_cast<int>(pid));
    std::fflush(stdout);
    // supervisor_resume does not spawn while the old child is still ending; it sets enabled and
    // leaves the start to this line.
    if (g_state.enabled) schedule_restart(std::chrono::milliseconds(0));  // started again meanwhile
    return;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == platform::kRebootExitCode) {
    ++g_state.reboots;
    g_crash_run = 0;
    std::printf("iot-sim: unit rebooted (pid %d), starting it again\n", static_cast<int>(pid));
    schedule_restart(kRebootPause);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    ++g_state.clean_exits;
    g_state.enabled = false;
    std::printf("iot-sim: unit (pid %d) ended cleanly, not restarted\n", static_cast<int>(pid));
  } else {
    ++g_state.crashes;
    // Cleared before the increment, so a crash after a long run counts as the first and gets the
    // base pause.
    if (Clock::now() - g_started_at >= kStableRun) g_crash_run = 0;
    ++g_crash_run;
    auto pause = crash_pause_for(g_opt.crash_pause, g_crash_run);
    if (WIFSIGNALED(status)) {
      std::printf("iot-sim: unit crashed (pid %d, signal %d), restart in %lld ms\n", static_cast<int>(pid),
                  WTERMSIG(status), static_cast<long long>(pause.count()));
    } else {
      std::printf("iot-sim: unit failed (pid %d, status %d), restart in %lld ms\n", static_cast<int>(pid),
                  WEXITSTATUS(status), static_cast<long long>(pause.count()));
    }
    schedule_restart(pause);
  }
  std::fflush(stdout);
}

void on_pidfd(int, short, void*) {
  int status = 0;
  // WNOHANG returns 0 while the child still runs, so a stray wake-up neither blocks the loop nor
  // ends the run.
  pid_t r = ::waitpid(g_state.pid, &status, WNOHANG);
  if (r == g_state.pid) on_exit_status(status);
}

// Returns 0 once the child is forked and watched. A failing execv shows up later as exit status
// 127 and is treated as a crash.
int spawn() {
  // Everything the child needs is formed before the fork: after it, only async-signal-safe calls.
  const char* argv[] = {g_launcher, "--root", g_root, g_opt.lpm ? "--lpm" : nullptr, nullptr};
  pid_t parent = ::getpid();
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come, so the child leaves
    // by itself.
    if (::getppid() != parent) ::_exit(127);
    // Blocked and ignored signals survive execv, so both are put back to their defaults for the
    // launcher.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::signal(s, SIG_DFL);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(g_console, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0) ::_exit(127);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execv(g_launcher, const_cast<char* const*>(argv));
    ::_exit(127);
  }
  // The number is not given to another process before waitpid, so pid still means this child even
  // if it has already ended.
  g_pidfd = pidfd_open(pid);
  // A child that cannot be watched would not be reaped by on_pidfd, so it is killed and collected
  // here.
  if (g_pidfd < 0 || loop_watch(g_pidfd, POLLIN, on_pidfd, nullptr) != 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (g_pidfd >= 0) ::close(g_pidfd);
    g_pidfd = -1;
    return -1;
  }
  g_state.pid = pid;
  ++g_state.starts;
  g_started_at = Clock::now();
  std::printf("iot-sim: unit started (pid %d, start %d)\n", static_cast<int>(pid), g_state.starts);
  std::fflush(stdout);
  if (g_opt.started != nullptr) g_opt.started(g_state.starts);
  return 0;
}

void on_restart(void*) {
  g_restart_timer = 0;
  if (!g_state.enabled || g_state.pid != 0) return;
  if (spawn() != 0) {
    std::printf("iot-sim: cannot start %s: %s\n", g_launcher, std::strerror(errno));
    schedule_restart(kMaxCrashPause);
  }
}

void schedule_restart(std::chrono::milliseconds pause) {
  if (!g_state.enabled) return;
  // A newer request replaces the pending one, so at most one restart is armed.
  if (g_restart_timer != 0) loop_timer_cancel(g_restart_timer);
  g_restart_at = Clock::now() + pause;
  g_restart_timer = loop_timer_at(g_restart_at, on_restart, nullptr);
}

void on_kill_timer(void*) {
  g_kill_timer = 0;
  if (g_state.pid != 0) ::kill(g_state.pid, SIGKILL);
}

}  // namespace

std::chrono::milliseconds crash_pause_for(std::chrono::milliseconds base, int crashes_in_a_row) {
  auto pause = base < kMaxCrashPause ? base : kMaxCrashPause;
  // A base of 500 ms gives 500, 1000 and 2000 ms for the first three crashes unless kMaxCrashPause
  // is lower. Stopping at the cap keeps a long run of crashes from overflowing the value.
  for (int i = 1; i < crashes_in_a_row && pause < kMaxCrashPause; ++i) pause *= 2;
  return pause < kMaxCrashPause ? pause : kMaxCrashPause;
}

int supervisor_start(const SupervisorOptions& opt) {
  g_opt = opt;
  std::snprintf(g_launcher, sizeof g_launcher, "%s", opt.launcher);
  std::snprintf(g_root, sizeof g_root, "%s", opt.root);
  std::snprintf(g_console, sizeof g_console, "%s/run/console.log", opt.root);
  g_state = SupervisorState{0, 0, 0, 0, 0, -1, true, -1};
  g_crash_run = 0;
  g_stopping = false;
  if (::access(g_launcher, X_OK) != 0) {
    std::fprintf(stderr, "iot-sim: cannot run %s: %s\n", g_launcher, std::strerror(errno));
    return -1;
  }
  // Before spawn, so the FIFO is there when the launcher starts.
  open_ble_wake();
  return spawn();
}

SupervisorState supervisor_state() {
  SupervisorState s = g_state;
  s.restart_in_ms = -1;
  if (g_restart_timer != 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(g_restart_at - Clock::now()).count();
    s.restart_in_ms = left > 0 ? left : 0;
  }
  return s;
}

// g_stopping is left as it is, so unless a stop is under way the death counts as a crash and the
// unit comes back after the crash pause.
int supervisor_kill() {
  if (g_state.pid == 0) return -1;
  return ::kill(g_state.pid, SIGKILL);
}

int supervisor_stop() {
  g_state.enabled = false;
  if (g_restart_timer != 0) loop_timer_cancel(g_restart_timer);
  g_restart_timer = 0;
  if (g_state.pid == 0) return 0;
  g_stopping = true;
  ::kill(g_state.pid, SIGTERM);
  // A second stop does not extend the grace period of the first.
  if (g_kill_timer == 0) g_kill_timer = loop_timer_in(kStopGrace, on_kill_timer, nullptr);
  return 0;
}

int supervisor_resume() {
  if (g_launcher[0] == '\0') return -1;  // iot-sim runs without a unit (--no-unit)
  g_state.enabled = true;
  g_crash_run = 0;
  if (g_state.pid != 0 || g_stopping) return 0;
  if (g_restart_timer != 0) loop_timer_cancel(g_restart_timer);
  g_restart_timer = 0;
  return spawn();
}

// Blocks until the child is gone, unlike supervisor_stop, so it does not depend on the loop still
// dispatching events.
void supervisor_shutdown() {
  g_state.enabled = false;
  if (g_restart_timer != 0) loop_timer_cancel(g_restart_timer);
  g_restart_timer = 0;
  close_ble_wake();
  if (g_state.pid == 0) return;
  pid_t pid = g_state.pid;
  ::kill(pid, SIGTERM);
  pollfd p{g_pidfd, POLLIN, 0};
  int r = 0;
  do {
    r = ::poll(&p, 1, static_cast<int>(kStopGrace.count()));
  } while (r < 0 && errno == EINTR);
  // poll returned 0 after the grace period, or failed: the child is killed so that the waitpid
  // below ends.
  if (r <= 0) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // With enabled already false this makes on_exit_status log a stop and schedule nothing.
  g_stopping = true;
  on_exit_status(status);
}

}  // namespace sim
