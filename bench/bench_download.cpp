// Download throughput of the update client over loopback: http_get of a file from Debian's
// python3 http.server (started here, ended by its PID). Measures; never asserts.
//   build/release/bench/bench_download
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/os.h"
#include "support/http_peer.h"
#include "update/http.h"

namespace {

void BM_HttpGetLoopback(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  char dir[] = "/tmp/iot-bench-dl.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string srv = std::string(dir) + "/srv";
  ::mkdir(srv.c_str(), 0755);
  ::mkdir((std::string(dir) + "/run").c_str(), 0755);
  {
    FILE* f = std::fopen((srv + "/image.bin").c_str(), "wb");
    // The pattern repeats every 251 bytes and stays within 0 to 250: i = 0 gives 7, i = 8 gives
    // 255 % 251 = 4.
    for (size_t i = 0; i < size; ++i) std::fputc(static_cast<int>((i * 31 + 7) % 251), f);
    std::fclose(f);
  }
  // The destination given to http_get is resolved under this root, so /run/image.bin lands in the
  // temporary run directory.
  platform::set_root(dir);
  iottest::HttpPeer peer;
  if (!peer.serve_dir(srv)) {
    state.SkipWithError("http.server did not start");
    return;
  }
  // Full buffering keeps those lines from costing a write each inside the timed loop.
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);  // the client's console lines
  for (auto _ : state) {
    if (http_get("127.0.0.1", static_cast<uint16_t>(peer.port()), "/image.bin", "/run/image.bin") != 1) {
      // The break leaves the loop but not the function, so the clean-up below still runs.
      state.SkipWithError("download failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  peer.stop();
  std::string rm = std::string(dir);
  // Files go first because rmdir removes only empty directories.
  std::remove((rm + "/srv/image.bin").c_str());
  std::remove((rm + "/run/image.bin").c_str());
  ::rmdir((rm + "/srv").c_str());
  ::rmdir((rm + "/run").c_str());
  ::rmdir(rm.c_str());
}
// Wall time is the basis for the rate, since CPU time would miss waits on the socket and the
// server's own process.
BENCHMARK(BM_HttpGetLoopback)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
