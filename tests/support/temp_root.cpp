#include "support/temp_root.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "platform/os.h"
#include "support/files.h"

namespace iottest {

namespace {
// Works for files and directories alike, as FTW_DEPTH visits a directory after its contents.
// FTW_PHYS reports symbolic links themselves, so a link's target outside the tree is left alone.
int rm_entry(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }
}  // namespace

TempRoot::TempRoot() {
  dir_ = make_temp_dir("iotroot");
  if (dir_.empty()) throw std::runtime_error("mkdtemp failed");
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) old_cwd_ = cwd;
  for (const char* sub : {"/iot/conf", "/iot/log", "/iot/lib", "/media/ram", "/etc", "/run", "/tmp"})
    mkdir(sub);
  platform::set_root(dir_.c_str());
  if (::chdir(dir_.c_str()) != 0) throw std::runtime_error("chdir failed");
}

TempRoot::~TempRoot() {
  if (!old_cwd_.empty() && ::chdir(old_cwd_.c_str()) != 0) std::perror("chdir");
  platform::set_root("");
  ::nftw(dir_.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempRoot::path(const std::string& unit_path) const {
  // "/etc/x" and "etc/x" lead to the same file.
  if (!unit_path.empty() && unit_path[0] == '/') return dir_ + unit_path;
  return dir_ + "/" + unit_path;
}

void TempRoot::write(const std::string& unit_path, const std::string& content, unsigned mode) const {
  std::string p = path(unit_path);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  // Closing flushes the content; the chmod after it applies mode in full, whatever the umask left
  // at creation.
  f.close();
  ::chmod(p.c_str(), mode);
}

std::string TempRoot::read(const std::string& unit_path) const { return slurp(path(unit_path)); }

bool TempRoot::exists(const std::string& unit_path) const {
  struct stat st {};
  return ::stat(path(unit_path).c_str(), &st) == 0;
}

void TempRoot::mkdir(const std::string& unit_path) const {
  std::string p = path(unit_path);
  // Creates each level below dir_ in turn: for dir_ "/tmp/r" and "/iot/conf", i = 10 makes
  // /tmp/r/iot and i = 15 makes /tmp/r/iot/conf. Errors are ignored, so existing levels do no
  // harm.
  for (size_t i = dir_.size() + 1; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') ::mkdir(p.substr(0, i).c_str(), 0777);
  }
}

namespace {
// Reads until EOF (true), the deadline or what was read satisfying enough (false).
bool read_until(int fd, int timeout_ms, std::string* out,
                const std::function<bool(const std::string&)>& enough = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r == 0) return false;
    // A failed poll or read counts as the end of the stream, just like EOF.
    if (r < 0) return true;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return true;
    out->append(buf, static_cast<size_t>(n));
    // The test sees everything gathered so far, so a text split over two reads is still found.
    if (enough && enough(*out)) return false;
  }
}
}  // namespace

std::string read_all(int fd, int timeout_ms) {
  std::string out;
  // The result is not needed: at the deadline the caller gets what had arrived.
  read_until(fd, timeout_ms, &out);
  return out;
}

ChildResult run_child(const std::function<void()>& fn, int timeout_ms) {
  return run_child(fn, timeout_ms, nullptr);
}

ChildResult run_child(const std::function<void()>& fn, int timeout_ms,
                      const std::function<bool(const std::string&)>& enough) {
  ChildResult res;
  int fds[2];
  // When pipe or fork fails, the defaults come back: exit code -1 with signal 0, which no child
  // that ran produces.
  if (::pipe(fds) != 0) return res;
  // Text still buffered here would be copied into the child, whose own flush would send it down
  // the pipe as the child's output.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return res;
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    // Unbuffered, so that output reaches the reader at once and survives a crash or kill.
    setvbuf(stdout, nullptr, _IONBF, 0);
    fn();
    // _exit flushes no stdio buffers and skips the exit handlers inherited from the test process,
    // hence the explicit flush.
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own write end by now; while that was open, EOF could never arrive.
  const bool closed = read_until(fds[0], timeout_ms, &res.output, enough);
  int status = 0;
  // the pipe closes as the child exits; give it a moment to become reapable (a child still
  // running at the deadline is killed at once)
  pid_t w = 0;
  // With the pipe closed, up to 200 polls 10 ms apart give the child about 2 seconds. Otherwise a
  // single poll is made, and a child still running goes straight to the kill.
  for (int i = 0; i < 200 && (w = ::waitpid(pid, &status, WNOHANG)) == 0 && closed; ++i) ::usleep(10000);
  if (w == 0) {
    // killed before its pipe closes, so a child still writing never sees SIGPIPE instead
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(fds[0]);
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  return res;
}

void exec_built_program(const char* path, const std::vector<const char*>& args) {
  std::vector<const char*> argv;
  // With an emulator set, the list is emulator, path, arguments, null; otherwise path comes first.
  // execv does not search PATH, so the first entry must itself name the file.
  const char* emulator = IOT_TEST_EMULATOR;
  if (emulator[0] != '\0') argv.push_back(emulator);
  argv.push_back(path);
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(nullptr);
  ::execv(argv[0], const_cast<char* const*>(argv.data()));
  // Reached only if execv failed, since on success it does not return.
  _exit(127);
}

}  // namespace iottest
