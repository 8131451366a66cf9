// The ARMv7 build on this machine: the armhf launcher under qemu-arm loads the armhf library from
// a sandbox root and starts the unit. What a real unit would show first must appear: the
// launcher's load line, the version banner and an hour log file under /iot/log.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "support/temp_root.h"

namespace {

// A slow emulated start on a loaded 2-core machine still fits; this bounds a hang, it is not a
// figure the test checks.
constexpr auto kStartDeadline = std::chrono::seconds(120);
constexpr auto kKillGrace = std::chrono::milliseconds(300);

std::string slurp(const std::string& file) {
  std::ifstream f(file, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool copy_file(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  return in.good() && out.good();
}

// Hour files "<root>/iot/log/YYYYMMDD/HH.log".
std::string find_hour_file(const std::string& log_dir) {
  static const std::regex day("^[0-9]{8}$");
  static const std::regex hour("^[0-9]{2}\\.log$");
  DIR* d = opendir(log_dir.c_str());
  if (d == nullptr) return "";
  std::string found;
  while (dirent* e = readdir(d)) {
    if (!std::regex_match(e->d_name, day)) continue;
    std::string sub = log_dir + "/" + e->d_name;
    DIR* h = opendir(sub.c_str());
    if (h == nullptr) continue;
    while (dirent* f = readdir(h)) {
      if (std::regex_match(f->d_name, hour)) found = sub + "/" + f->d_name;
    }
    closedir(h);
  }
  closedir(d);
  return found;
}

// The launcher process under qemu-arm; ended by its PID with SIGKILL (the unit ignores SIGTERM).
class Unit {
 public:
  Unit(const std::string& root, const std::string& console) {
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) _exit(127);
      dup2(fd, 1);
      dup2(fd, 2);
      int null_in = open("/dev/null", O_RDONLY);
      if (null_in >= 0) dup2(null_in, 0);
      const std::string launcher = std::string(IOT_ARMHF_DIR) + "/iot-launcher";
      execl(IOT_QEMU_ARM, IOT_QEMU_ARM, launcher.c_str(), "--root", root.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Unit() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;
  // True while the process runs; its wait status in *status once it has ended.
  bool running(int* status) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      *status = st;
      pid_ = -1;
      return false;
    }
    return r == 0;
  }

 private:
  pid_t pid_ = -1;
};

TEST(ArmhfSmoke, LauncherAndLibraryStartTheUnitUnderQemu) {
  iottest::TempRoot root;
  ASSERT_TRUE(copy_file(std::string(IOT_ARMHF_DIR) + "/libIotSvr.so", root.path("/iot/lib/libIotSvr.so")));
  // A fresh unit: no log directory yet (the service creates it with its first hour file).
  ASSERT_EQ(rmdir(root.path("/iot/log").c_str()), 0);
  const std::string console = root.path("/console.log");

  const std::regex loaded("Runing lib:" + root.dir() + "/iot/lib/libIotSvr\\.so,nt\\[[0-2]\\]");
  const std::regex banner("IoT Version:[^\\r\\n]+\\r\\nLoad \\.\\.\\.");
  std::string out;
  std::string hour_file;
  bool seen = false;
  int status = 0;
  bool exited = false;
  {
    Unit unit(root.dir(), console);
    auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      out = slurp(console);
      hour_file = find_hour_file(root.path("/iot/log"));
      if (std::regex_search(out, loaded) && std::regex_search(out, banner) && !hour_file.empty()) {
        seen = true;
        break;
      }
      if (!unit.running(&status)) {
        exited = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Still up after start-up: the unit does not stop by itself.
    if (seen) {
      std::this_thread::sleep_for(kKillGrace);
      EXPECT_TRUE(unit.running(&status)) << "the unit ended, wait status " << status << "\n"
                                         << slurp(console);
    }
  }
  ASSERT_FALSE(exited) << "the unit ended during start-up, wait status " << status << "\n" << out;
  ASSERT_TRUE(seen) << "start-up lines or hour log file missing (hour file: \"" << hour_file
                    << "\"); console:\n"
                    << out;
  struct stat st {};
  ASSERT_EQ(stat(hour_file.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0) << hour_file;
}

}  // namespace
