// Cost of one hour-file line, and of the two ways to make a module-logger line durable: sync(2)
// of every file system against fdatasync(2) of the hour file alone. The dirty-KiB argument is
// what other writers of the unit (offline store, state files, the other logger) leave unflushed
// between two lines; sync(2) has to write that back too.
//   build/release/bench/bench_log   (run on the file system you care about: it uses /tmp)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "log/log.h"
#include "platform/os.h"

namespace {

constexpr char kLine[] = "SDK-DEBUG-1704931199- 412/mcu_ping_loop, ping ok seq 1234 rssi -71\r\n";

std::string g_root;

void make_root() {
  if (!g_root.empty()) return;
  char tmpl[] = "/tmp/iotbench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  g_root = tmpl;
  platform::set_root(g_root.c_str());
  iot_mkdirs("/iot/log");
}

void dirty(int kib) {
  static char block[1024];
  if (kib == 0) return;
  std::string p = g_root + "/other.bin";
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  for (int i = 0; i < kib; ++i) benchmark::DoNotOptimize(::write(fd, block, sizeof block));
  ::close(fd);
}

void append_line(const std::string& file, bool use_sync) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
  benchmark::DoNotOptimize(::write(fd, kLine, sizeof kLine - 1));
  if (use_sync) {
    ::close(fd);
    ::sync();
  } else {
    ::fdatasync(fd);
    ::close(fd);
  }
}

void BM_AppendThenSync(benchmark::State& state) {
  make_root();
  std::string f = g_root + "/raw_sync.log";
  for (auto _ : state) {
    state.PauseTiming();
    dirty(static_cast<int>(state.range(0)));
    state.ResumeTiming();
    append_line(f, true);
  }
}
BENCHMARK(BM_AppendThenSync)->Arg(0)->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond);

void BM_AppendThenFdatasync(benchmark::State& state) {
  make_root();
  std::string f = g_root + "/raw_fdatasync.log";
  for (auto _ : state) {
    state.PauseTiming();
    dirty(static_cast<int>(state.range(0)));
    state.ResumeTiming();
    append_line(f, false);
  }
}
BENCHMARK(BM_AppendThenFdatasync)->Arg(0)->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond);

void BM_ServiceLineToFile(benchmark::State& state) {
  make_root();
  mLogInit(2, 2);
  for (auto _ : state)
    benchmark::DoNotOptimize(mlog(1, "%d/%s, ping ok seq %d rssi %d\r\n", 412, "bench", 1234, -71));
}
BENCHMARK(BM_ServiceLineToFile)->Unit(benchmark::kMicrosecond);

void BM_ModuleLineToFile(benchmark::State& state) {
  make_root();
  iot_log_init(2, 2);
  for (auto _ : state) {
    state.PauseTiming();
    dirty(static_cast<int>(state.range(0)));
    state.ResumeTiming();
    kesto_log(1, "%d/%s, ping ok seq %d rssi %d\r\n", 412, "bench", 1234, -71);
  }
}
BENCHMARK(BM_ModuleLineToFile)->Arg(0)->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_root.empty()) std::filesystem::remove_all(g_root);
  return 0;
}
