// Figures of the phone app's road: the unit (launcher and library) under iot-sim on paced ptys,
// the app played through iot-sim's app model behind the MCU.
//   * N IMEI queries the unit answers itself (app -> MCU port -> unit -> pass-through packet);
//   * N BLE MAC queries the unit relays to the MCU, whose answer it passes back to the app.
// Each from the control request that makes the app send to the app's received count growing
// (the control interface is asked again every 0.5 ms): median, p99, worst. Prints; asserts nothing.
//
//   bench_app_road [--queries N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "percentile.h"
#include "support/files.h"
#include "system/harness.h"

namespace {

using namespace std::chrono;
using Clock = steady_clock;

using iotbench::pct;

using iottest::slurp;

long received(iotsys::World& w) {
  std::string rx = w.ctl("model app rx");
  size_t at = rx.find("received ");
  return at == std::string::npos ? -1 : std::atol(rx.c_str() + at + 9);
}

// One query: the round trip in ms, or a negative value when no answer came within 5 s.
double query(iotsys::World& w, const char* hex) {
  long before = received(w);
  auto t0 = Clock::now();
  w.ctl(std::string("model app send ") + hex);
  while (Clock::now() - t0 < seconds(5)) {
    if (received(w) > before) return duration<double, std::milli>(Clock::now() - t0).count();
    std::this_thread::sleep_for(microseconds(500));
  }
  return -1;
}

void run(iotsys::World& w, const char* name, const char* hex, int n, double floor_ms) {
  std::vector<double> ms;
  int lost = 0;
  for (int i = 0; i < n; ++i) {
    double t = query(w, hex);
    if (t < 0) {
      ++lost;
    } else {
      ms.push_back(t);
    }
  }
  std::printf("%s, n=%zu lost=%d: median %.1f ms, p99 %.1f ms, worst %.1f ms (line-rate floor %.1f ms)\n",
              name, ms.size(), lost, pct(ms, 0.5), pct(ms, 0.99), pct(ms, 1.0), floor_ms);
}

}  // namespace

int main(int argc, char** argv) {
  int n = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--queries") == 0) n = std::atoi(argv[i + 1]);
  }
  iotsys::World w;
  iotsys::SimOptions opt;
  opt.broker = true;
  if (!w.start(opt)) {
    std::fprintf(stderr, "world: %s\n", w.error().c_str());
    return 1;
  }
  bool up = w.wait_until(
      [&] { return slurp(w.path("/run/console.log")).find("#imei--> ") != std::string::npos; }, seconds(60));
  if (!up || query(w, "02060400F40000") < 0) {
    std::fprintf(stderr, "the unit did not come up\n%s", w.logs_tail().c_str());
    return 1;
  }
  // Bytes on the 38400-baud MCU line at 10 bits each: query 10, answer in its packet 8 + 25
  // (IMEI) or 8 + 16 (MAC); the relay adds the 10-byte query to the MCU and its 16-byte answer.
  const double byte_ms = 10.0 / 38400 * 1000;
  run(w, "app IMEI query answered by the unit", "02060400F40000", n, (10 + 33) * byte_ms);
  run(w, "app BLE MAC query relayed to the MCU and back", "02060414F40000", n, (10 + 10 + 16 + 24) * byte_ms);
  w.stop();
  return 0;
}
