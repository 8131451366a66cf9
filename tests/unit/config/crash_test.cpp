// A writer killed at any point leaves the configuration file whole: the old or the new content.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include "config_fixture.h"

namespace iottest {
namespace {

constexpr int kKills = 200;
// Longest wait for the child's first completed write (a guard against a hang, not a measure).
constexpr int kReadyTimeoutMs = 10000;
// Upper end of the random delay before each kill.
constexpr unsigned kMaxKillDelayUs = 3000;

// 56 characters of value: with "Blob=" the line stays within the reader's 63.
const std::string kValueA(56, 'A');
const std::string kValueB(56, 'b');

// A file large enough that a write cut short shows: the blob sits between many other lines.
std::string file_with(const std::string& value) {
  std::string s = "[IotCfg]\nMqttHost=broker.example\n";
  for (int i = 0; i < 200; ++i)
    s += "; padding line " + std::to_string(i) + " that a torn write would lose\n";
  s += "Blob=" + value + " ; the alternating value\n";
  for (int i = 0; i < 200; ++i) s += "Key" + std::to_string(i) + "=" + std::to_string(i * 7) + "\n";
  return s;
}

// Names in iot/conf other than the configuration file and its one temporary file.
std::string strangers(const std::string& dir) {
  std::string out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return "<no dir>";
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != ".." && n != "iot.ini" && n != "iot.ini.tmp") out += n + " ";
  }
  ::closedir(d);
  return out;
}

[[noreturn]] void rewrite_forever(int ready_fd) {
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDOUT_FILENO);
  config_reset_for_test();
  if (iniFileLoad(kIniPath) != 1) std::_Exit(2);
  bool b = true;
  bool told = false;
  for (;;) {
    if (iniSetString(kIniSection, "Blob", b ? kValueB.c_str() : kValueA.c_str()) != 1) std::_Exit(3);
    b = !b;
    if (!told) {
      char c = 'r';
      if (::write(ready_fd, &c, 1) != 1) std::_Exit(4);
      told = true;
    }
  }
}

TEST_F(ConfigTest, KilledWriterLeavesOldOrNewFile) {
  const std::string a = file_with(kValueA), b = file_with(kValueB);
  root_->write(kIniPath, a, 0600);
  std::mt19937 rng(20240611u);
  int seen_a = 0, seen_b = 0;
  for (int i = 0; i < kKills; ++i) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      rewrite_forever(fds[1]);
    }
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    bool ready = ::poll(&p, 1, kReadyTimeoutMs) == 1;
    ::close(fds[0]);
    if (ready) ::usleep(rng() % kMaxKillDelayUs);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(ready) << "writer never completed a write, status " << status;
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself, status " << status;

    const std::string now = ini();
    ASSERT_TRUE(now == a || now == b) << "kill " << i << ": torn file of " << now.size() << " bytes";
    (now == a ? seen_a : seen_b)++;
    config_reset_for_test();
    ASSERT_EQ(iniFileLoad(kIniPath), 1);
    const std::string v = get("Blob");
    ASSERT_TRUE(v == kValueA || v == kValueB) << "kill " << i << ": " << v;
    EXPECT_EQ(get("Key199"), "1393");
    ASSERT_EQ(strangers(root_->path("/iot/conf")), "") << "kill " << i;
  }
  RecordProperty("old_value_seen", seen_a);
  RecordProperty("new_value_seen", seen_b);
}

}  // namespace
}  // namespace iottest
