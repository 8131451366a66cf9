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
#include "support/model_pump.h"
#include "support/pty.h"

namespace {

using Clock = std::chrono::steady_clock;

void key_to_gd32(bool held, Clock::time_point now, void*) { simbike::gd32_key_line(held, now); }

// The models as iot-sim runs them, on one pump: input as it comes, a tick every 10 ms.
void start_models(iottest::ModelPump& pump, iottest::PtyPair& bus, iottest::PtyPair& mcu) {
  pump.locked([&] {
    simbike::gd32_reset(Clock::now());
    simbike::mcu_reset(Clock::now());
    simbike::gd32_set_output(iottest::ModelPump::to_master, &bus);
    simbike::mcu_set_output(iottest::ModelPump::to_master, &mcu);
    simbike::mcu_set_key_line_sink(key_to_gd32, nullptr);
  });
  pump.add_line(bus.master(), [](const uint8_t* d, size_t n) { simbike::gd32_input(d, n, Clock::now()); });
  pump.add_line(mcu.master(), [](const uint8_t* d, size_t n) { simbike::mcu_input(d, n, Clock::now()); });
  pump.start([] {
    simbike::gd32_tick(Clock::now());
    simbike::mcu_tick(Clock::now());
  });
  // the bike rides
  pump.locked([] {
    return iottest::model_control({"ride"}, [](int argc, char** argv, char* out, size_t cap, size_t* len) {
      return simbike::gd32_control(argc, argv, out, cap, len, Clock::now());
    });
  });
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
  platform::set_root(root);
  iottest::PtyPair bus;
  iottest::PtyPair mcu;
  bus.link_as(root, "/dev/ttyHSL1");
  mcu.link_as(root, "/dev/ttyHSL2");
  int null_fd = open("/dev/null", O_WRONLY);

  // --- idle CPU: the ports in a child process (forked before any thread exists) ----------------
  std::fflush(nullptr);
  pid_t unit = fork();
  if (unit == 0) {
    dup2(null_fd, STDOUT_FILENO);
    start_unit_ports();
    for (;;) pause();
  }
  iottest::ModelPump pump(std::chrono::milliseconds(10));
  start_models(pump, bus, mcu);
  std::this_thread::sleep_for(std::chrono::seconds(5));  // ports open, polls running, bike moving
  double c0 = cpu_seconds(unit);
  std::this_thread::sleep_for(std::chrono::seconds(cpu_window));
  double c1 = cpu_seconds(unit);
  const simbike::BikeView v = pump.locked([] { return simbike::gd32_view(); });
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
