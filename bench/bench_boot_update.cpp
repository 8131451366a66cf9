// Sub-device update figures over the paced bike bus: the unit's display and GD32 update tasks
// (image loading, every protocol step) against iot-sim's bootloader models on a 38400-baud line,
// with full images (every block carries data), beside the floor the protocol itself sets:
//
//   line     every request and answer frame at 10 bits per byte and 38400 baud
//            display: boot version 10+14, state 10+12, enter 12, 120 erases 12+12, 120 writes
//            2065+12, CRC check 12+12, start 12, three standby commands 12;
//            GD32: the same with 112 erases and 112 writes of 1041+12, no standby command
//   pauses   the ones the protocol orders: 100 ms after the enter command; the display's three
//            standby commands are never answered (1 s each)
//
// iot-sim runs without a unit (--no-unit): this program is the unit's side, with the real
// ports. The simulator is ended by its PID. It measures and prints; it asserts nothing.
//   bench_boot_update [display|gd32|both]   (default both)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/devtable.h"
#include "link/bus.h"
#include "link/mcu.h"
#include "platform/os.h"
#include "simulator/ctl_client.h"
#include "tests/support/intel_hex.h"
#include "update/boot.h"
#include "update/intel_hex.h"

namespace {

using Clock = std::chrono::steady_clock;
// The figures; the unit's own console (a hex dump of every frame) goes to /dev/null.
FILE* g_out = stdout;
constexpr double kBitsPerByte = 10.0;
constexpr double kBaud = 38400.0;

struct Figure {
  const char* name;
  const char* model;
  const char* file;
  uint32_t base;
  size_t data_bytes;  // every image byte but the CRC
  int sectors;
  int blocks;
  int write_frame;
  bool standby;
};

double line_seconds(const Figure& f) {
  double bytes = (10 + 14) + (10 + 12) + 12 + f.sectors * (12 + 12) + f.blocks * (f.write_frame + 12.0) +
                 (12 + 12) + 12 + (f.standby ? 3 * 12 : 0);
  return bytes * kBitsPerByte / kBaud;
}

double pause_seconds(const Figure& f) { return 0.1 + (f.standby ? 3.0 : 0.0); }

pid_t start_sim(const std::string& sim, const std::string& root) {
  pid_t pid = fork();
  if (pid == 0) {
    execl(sim.c_str(), sim.c_str(), "--root", root.c_str(), "--no-unit", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

void end_sim(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
}

int run(const Figure& f, const std::string& root) {
  std::string text = iottest::intel_hex(f.base, iottest::hex_pattern(f.data_bytes, 0x21));
  std::ofstream(root + f.file, std::ios::binary) << text;
  Clock::time_point t0 = Clock::now();
  int ret = std::strcmp(f.model, "display") == 0 ? handle_ota_diaplay_task() : handle_ota_gd_task();
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  // the display and the board do not answer the start of their application: ask until it runs
  std::string flash;
  for (int i = 0; i < 100; ++i) {
    simctl::call(root, std::string("model ") + f.model + " flash", &flash);
    if (flash.rfind("state=app", 0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!flash.empty() && flash.back() == '\n') flash.pop_back();
  HexImage kind = std::strcmp(f.model, "display") == 0 ? kHexDisplay : kHexGd32;
  double line = line_seconds(f);
  double pauses = pause_seconds(f);
  std::fprintf(g_out, "%s update, full image (%d blocks of %d-byte frames): result %d in %.1f s\n", f.name,
               f.blocks, f.write_frame, ret, took);
  std::fprintf(g_out, "  floor: line %.1f s + protocol pauses %.1f s = %.1f s; measured / floor = %.3f\n",
               line, pauses, line + pauses, took / (line + pauses));
  std::fprintf(g_out, "  model: %s  image CRC 0x%08X\n", flash.c_str(), hex_image_crc(kind));
  return ret == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string which = argc > 1 ? argv[1] : "both";
  g_out = fdopen(dup(STDOUT_FILENO), "w");
  if (g_out == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr) return 2;
  setvbuf(g_out, nullptr, _IONBF, 0);
  char exe[4096] = {};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 2;
  std::string sim = std::filesystem::path(exe).parent_path().parent_path() / "iot-sim";
  char tmpl[] = "/tmp/iot-boot-bench.XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (made == nullptr) return 2;
  std::string root = made;
  pid_t pid = start_sim(sim, root);
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
  while (simctl::status(root).empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int rc = 2;
  if (!simctl::status(root).empty()) {
    platform::set_root(root.c_str());
    dev_opencpu_register(&dev_opencpu);
    dev_GD32_recv_register(dev_GD32_recv_handler);
    if (init_mcu_usart() == 1 && init_lock_usart() == 1) {
      rc = 0;
      const Figure display{"display", "display", "/iot/conf/TQ35_CAN.hex", 0x08004000, 245756, 120, 120,
                           2065,      true};
      const Figure gd32{"GD32", "gd32", "/iot/conf/GD32.hex", 0x08004000, 114684, 112, 112, 1041, false};
      if (which == "display" || which == "both") rc |= run(display, root);
      if (which == "gd32" || which == "both") rc |= run(gd32, root);
    }
  } else {
    std::fprintf(stderr, "iot-sim did not come up on %s\n", root.c_str());
  }
  end_sim(pid);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
