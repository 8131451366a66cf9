// Bike-link figures over real pty pairs, the service's ports against the simulator's bike models:
//
//   round trip  a control operation (light on/off, answered by the display at once) from the
//               request written to the answer consumed, 200 times: median and worst, with the
//               line-rate limit of the bytes involved (bytes x 10 bits / 38400 baud) beside it;
//   idle CPU    CPU seconds per minute of a process running the MCU and bike-bus ports (threads,
//               polls, dispatch, bike state) while the bike model rides.
//
// The ptys carry bytes at once (no line pacing here), so the round trip shows the service's own
// cost over the kernel's tty path; the line-rate limit is what a real 38400-baud line adds.
// It measures and prints; it asserts nothing.  bench_bike_link [cpu_seconds]   (default 60)
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/devtable.h"
#include "iotsvr.h"
#include "link/bus.h"
#include "link/mcu.h"
#include "platform/os.h"
#include "simulator/bike/gd32_model.h"
#include "simulator/bike/mcu_model.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Line {
  int master = -1;
  int slave = -1;
  std::string name;
};

Line make_line(const std::string& root, const char* unit_path) {
  Line l;
  char name[256];
  if (openpty(&l.master, &l.slave, name, nullptr, nullptr) != 0) std::exit(2);
  for (int fd : {l.master, l.slave}) {
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  fcntl(l.master, F_SETFL, fcntl(l.master, F_GETFL) | O_NONBLOCK);
  l.name = name;
  std::string link = root + unit_path;
  if (symlink(name, link.c_str()) != 0) std::exit(2);
  return l;
}

void emit_to(const uint8_t* data, size_t len, void* ctx) {
  int fd = *static_cast<int*>(ctx);
  size_t off = 0;
  while (off < len) {
    ssize_t n = write(fd, data + off, len - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 10);
    }
  }
}

void key_to_gd32(bool held, Clock::time_point now, void*) { simbike::gd32_key_line(held, now); }

std::atomic<bool> g_ride{false};

// The models' loop, as iot-sim runs them: input as it comes, a tick every 10 ms.
void run_models(int bus_master, int mcu_master) {
  static int bus_fd = bus_master;
  static int mcu_fd = mcu_master;
  simbike::gd32_reset(Clock::now());
  simbike::mcu_reset(Clock::now());
  simbike::gd32_set_output(emit_to, &bus_fd);
  simbike::mcu_set_output(emit_to, &mcu_fd);
  simbike::mcu_set_key_line_sink(key_to_gd32, nullptr);
  bool riding = false;
  for (;;) {
    if (g_ride.load() && !riding) {
      char ride[] = "ride";
      char* args[] = {ride};
      char out[256];
      size_t len = 0;
      simbike::gd32_control(1, args, out, sizeof out, &len, Clock::now());
      riding = true;
    }
    pollfd p[2] = {{bus_master, POLLIN, 0}, {mcu_master, POLLIN, 0}};
    poll(p, 2, 10);
    uint8_t buf[512];
    ssize_t n = 0;
    if ((p[0].revents & POLLIN) != 0 && (n = read(bus_master, buf, sizeof buf)) > 0) {
      simbike::gd32_input(buf, static_cast<size_t>(n), Clock::now());
    }
    if ((p[1].revents & POLLIN) != 0 && (n = read(mcu_master, buf, sizeof buf)) > 0) {
      simbike::mcu_input(buf, static_cast<size_t>(n), Clock::now());
    }
    simbike::gd32_tick(Clock::now());
    simbike::mcu_tick(Clock::now());
  }
}

void start_unit_ports() {
  dev_opencpu_register(&dev_opencpu);
  dev_GD32_recv_register(dev_GD32_recv_handler);
  if (init_mcu_usart() != 1 || init_lock_usart() != 1) std::exit(3);
}

double cpu_seconds(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return -1;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return -1;
  unsigned long utime = 0, stime = 0;
  // fields after the command: state(3) ... utime(14) stime(15)
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  int cpu_window = argc > 1 ? std::atoi(argv[1]) : 60;
  char tmpl[] = "/tmp/iotbench.XXXXXX";
  const char* root = mkdtemp(tmpl);
  if (root == nullptr) return 2;
  mkdir((std::string(root) + "/dev").c_str(), 0777);
  platform::set_root(root);
  Line bus = make_line(root, "/dev/ttyHSL1");
  Line mcu = make_line(root, "/dev/ttyHSL2");
  int null_fd = open("/dev/null", O_WRONLY);

  // --- idle CPU: the ports in a child process (forked before any thread exists) ----------------
  std::fflush(nullptr);
  pid_t unit = fork();
  if (unit == 0) {
    dup2(null_fd, STDOUT_FILENO);
    start_unit_ports();
    for (;;) pause();
  }
  std::thread models(run_models, bus.master, mcu.master);
  models.detach();
  g_ride = true;
  std::this_thread::sleep_for(std::chrono::seconds(5));  // ports open, polls running, bike moving
  double c0 = cpu_seconds(unit);
  std::this_thread::sleep_for(std::chrono::seconds(cpu_window));
  double c1 = cpu_seconds(unit);
  simbike::BikeView v = simbike::gd32_view();
  kill(unit, SIGKILL);
  waitpid(unit, nullptr, 0);
  std::printf(
      "idle CPU of the ports with the bike riding (odometer %u m, %u frames to the unit): "
      "%.3f CPU s over %d s = %.3f CPU s per minute\n",
      v.odometer_m, simbike::gd32_tx_frames(), c1 - c0, cpu_window, (c1 - c0) * 60.0 / cpu_window);
  std::fflush(stdout);

  // --- round trip, in this process ---------------------------------------------------------
  int saved_out = dup(STDOUT_FILENO);
  dup2(null_fd, STDOUT_FILENO);  // the ports' console dumps
  start_unit_ports();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<double> ms;
  int confirmed = 0;
  for (int i = 0; i < 200; ++i) {
    const uint8_t cmd[2] = {static_cast<uint8_t>(i & 1), 0x00};
    uint16_t result = 0;
    auto t0 = Clock::now();
    get_ctrl_light_info(cmd, &result);
    auto t1 = Clock::now();
    confirmed += result;
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::fflush(stdout);
  dup2(saved_out, STDOUT_FILENO);
  std::sort(ms.begin(), ms.end());
  const int request_bytes = 12, answer_bytes = 12;
  double line_ms = (request_bytes + answer_bytes) * 10.0 / 38400.0 * 1000.0;
  std::printf(
      "control round trip (light, %d of 200 confirmed): median %.3f ms, worst %.3f ms; "
      "line-rate limit %.2f ms (%d+%d bytes x 10 bits / 38400 baud)\n",
      confirmed, ms[ms.size() / 2], ms.back(), line_ms, request_bytes, answer_bytes);
  std::fflush(stdout);
  for (const char* dev : {"/dev/ttyHSL1", "/dev/ttyHSL2"}) unlink((std::string(root) + dev).c_str());
  rmdir((std::string(root) + "/dev").c_str());
  rmdir(root);
  // the port threads run until the process ends
  std::_Exit(0);
}
