/*
 * Starts child processes and ends them by PID. Both starters build the argument array before fork,
 * so the child need not allocate memory while another thread's lock may be frozen in its copy.
 * await_end only waits and leaves the child unreaped; its callers then use waitpid to learn
 * whether it ended, and the PID cannot pass to another process before a SIGKILL.
 */
#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

namespace iottest {

pid_t spawn_logged(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    // ended by the kernel if the test process dies before it could end us
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl; a changed parent PID shows that
    // it died before.
    if (::getppid() != parent) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    // With O_APPEND a program started again adds to its earlier log.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0) ::_exit(127);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

bool child_exited(pid_t pid) {
  int status = 0;
  // waitpid gives 0 for a running child and -1 for one already reaped, so both read as false.
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

namespace {

// Waits up to grace for pid to end, without reaping it: on its pidfd, or (a kernel or an
// emulator without pidfds) by asking every few milliseconds.
void await_end(pid_t pid, std::chrono::milliseconds grace) {
  // A pidfd becomes readable when its process ends, so poll returns at once then, or after the
  // grace.
  const int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) {
    pollfd p{pfd, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(grace.count())) < 0 && errno == EINTR) {
    }
    ::close(pfd);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  siginfo_t info{};
  while (std::chrono::steady_clock::now() < deadline) {
    info.si_pid = 0;
    // WNOWAIT keeps the ended child waitable. With WNOHANG a running child also returns 0, and
    // only si_pid tells the two apart.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == pid)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

void end_child(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != 0) return;  // ended and reaped now, or not ours
  ::kill(pid, SIGTERM);
  await_end(pid, grace);
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

bool run_quietly(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, bool keep_stderr) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) ::_exit(126);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    if (!keep_stderr) ::dup2(null, STDERR_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  await_end(pid, timeout);
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return false;
  }
  // A program that could not be executed exits with 127 and so counts as failed, as does one ended
  // by a signal.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace iottest
