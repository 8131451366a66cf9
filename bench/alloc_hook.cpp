// A counting allocator hook for measuring steady-state heap use of the unit (bench/alloc_count.sh).
// Loaded with LD_PRELOAD; it is never part of the service or its tests.
//
// It interposes malloc, calloc, realloc, the aligned allocators and every operator new, and
// counts the calls made after an arming delay (the start-up sequence may allocate; steady state
// must not). Each counted call's stack is folded into a small table of distinct stacks, so the
// report says what allocates. The service never exits and is ended with SIGKILL, so a writer
// thread rewrites the report once a second instead of writing it at exit.
//
// Environment:
//   IOT_ALLOC_REPORT   report file (required; without it the hook only forwards)
//   IOT_ALLOC_PROCESS  program name that is measured (default iot-launcher); other processes
//                      that inherit the preload only forward
//   IOT_ALLOC_ARM_S    seconds after process start before counting begins (default 60)
//   IOT_ALLOC_ARM_FILE counting begins once this file exists (checked once a second), e.g. when
//                      the caller has seen the end of the start-up sequence; replaces the delay
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
extern char* program_invocation_short_name;
}

namespace {

constexpr int kDepth = 16;    // frames kept per stack
constexpr int kSkip = 2;      // the hook's own frames
constexpr int kStacks = 128;  // distinct stacks kept; later ones only count
constexpr size_t kReportMax = 256 * 1024;

enum Kind : int { kMalloc, kCalloc, kRealloc, kAligned, kNew, kKinds };
constexpr const char* kKindName[kKinds] = {"malloc", "calloc", "realloc", "aligned", "operator new"};

struct Stack {
  std::atomic<uint64_t> count{0};
  int kind = 0;
  int depth = 0;
  void* frames[kDepth] = {};
};

std::atomic<bool> g_active{false};  // this is the measured process and a report file is set
std::atomic<bool> g_armed{false};
timespec g_arm_at{};
std::atomic<uint64_t> g_count[kKinds];
std::atomic<uint64_t> g_unrecorded{0};  // counted calls whose stack did not fit the table
Stack g_stacks[kStacks];
std::atomic<int> g_used{0};
pthread_mutex_t g_table_lock = PTHREAD_MUTEX_INITIALIZER;
char g_report[512];
char g_arm_file[512];
timespec g_armed_at{};
char g_report_tmp[520];

thread_local bool t_inside __attribute__((tls_model("initial-exec"))) = false;

bool now_after_arm() {
  if (g_arm_file[0] != '\0') return false;  // armed by the writer when the file appears
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > g_arm_at.tv_sec || (now.tv_sec == g_arm_at.tv_sec && now.tv_nsec >= g_arm_at.tv_nsec);
}

void arm() {
  if (g_armed.exchange(true)) return;
  clock_gettime(CLOCK_MONOTONIC, &g_armed_at);
}

void record(Kind kind) {
  if (!g_active.load(std::memory_order_relaxed) || t_inside) return;
  if (!g_armed.load(std::memory_order_relaxed)) {
    if (!now_after_arm()) return;
    arm();
  }
  t_inside = true;
  g_count[kind].fetch_add(1, std::memory_order_relaxed);
  void* frames[kDepth + kSkip];
  int n = backtrace(frames, kDepth + kSkip) - kSkip;
  if (n < 0) n = 0;
  pthread_mutex_lock(&g_table_lock);
  int used = g_used.load(std::memory_order_relaxed);
  int i = 0;
  for (; i < used; ++i) {
    Stack& s = g_stacks[i];
    if (s.kind == kind && s.depth == n && std::memcmp(s.frames, frames + kSkip, sizeof(void*) * n) == 0)
      break;
  }
  if (i == used && used < kStacks) {
    g_stacks[i].kind = kind;
    g_stacks[i].depth = n;
    std::memcpy(g_stacks[i].frames, frames + kSkip, sizeof(void*) * n);
    g_used.store(used + 1, std::memory_order_relaxed);
  }
  if (i < kStacks) {
    g_stacks[i].count.fetch_add(1, std::memory_order_relaxed);
  } else {
    g_unrecorded.fetch_add(1, std::memory_order_relaxed);
  }
  pthread_mutex_unlock(&g_table_lock);
  t_inside = false;
}

// Appends to a fixed report buffer; no allocation (the writer runs beside the measured code).
struct Out {
  char* buf;
  size_t size;
  size_t len = 0;
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (len >= size) return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf + len, size - len, fmt, ap);
    va_end(ap);
    if (n > 0) len = (static_cast<size_t>(n) < size - len) ? len + static_cast<size_t>(n) : size;
  }
};

char g_buf[kReportMax];

void write_report() {
  if (!g_armed.load() && (now_after_arm() || (g_arm_file[0] != '\0' && access(g_arm_file, F_OK) == 0))) {
    arm();
  }
  Out out{g_buf, sizeof g_buf};
  uint64_t total = 0;
  for (auto& c : g_count) total += c.load();
  long counted_s = 0;
  if (g_armed.load()) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    counted_s = static_cast<long>(now.tv_sec - g_armed_at.tv_sec);
  }
  out.add("armed %d\nseconds %ld\ncount %llu\n", g_armed.load() ? 1 : 0, counted_s,
          static_cast<unsigned long long>(total));
  for (int k = 0; k < kKinds; ++k) {
    out.add("%s %llu\n", kKindName[k], static_cast<unsigned long long>(g_count[k].load()));
  }
  out.add("unrecorded %llu\n", static_cast<unsigned long long>(g_unrecorded.load()));
  int fd = open(g_report_tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // Each distinct stack: "stack <calls> <kind>", then one "  <module> <offset>" per frame, the
  // offset from the module's load base (what addr2line takes).
  pthread_mutex_lock(&g_table_lock);
  int used = g_used.load();
  ssize_t ignored = write(fd, out.buf, out.len);
  for (int i = 0; i < used; ++i) {
    Out line{g_buf, sizeof g_buf};
    line.add("stack %llu %s\n", static_cast<unsigned long long>(g_stacks[i].count.load()),
             kKindName[g_stacks[i].kind]);
    for (int f = 0; f < g_stacks[i].depth; ++f) {
      Dl_info info{};
      uintptr_t pc = reinterpret_cast<uintptr_t>(g_stacks[i].frames[f]);
      if (dladdr(g_stacks[i].frames[f], &info) != 0 && info.dli_fname != nullptr) {
        line.add("  %s 0x%llx\n", info.dli_fname,
                 static_cast<unsigned long long>(pc - reinterpret_cast<uintptr_t>(info.dli_fbase)));
      } else {
        line.add("  ? 0x%llx\n", static_cast<unsigned long long>(pc));
      }
    }
    ignored = write(fd, line.buf, line.len);
  }
  pthread_mutex_unlock(&g_table_lock);
  (void)ignored;
  close(fd);
  rename(g_report_tmp, g_report);
}

void* writer(void*) {
  t_inside = true;  // the writer's own calls are not the service's
  for (;;) {
    sleep(1);
    write_report();
  }
  return nullptr;
}

__attribute__((constructor)) void start() {
  const char* report = getenv("IOT_ALLOC_REPORT");
  const char* want = getenv("IOT_ALLOC_PROCESS");
  if (want == nullptr) want = "iot-launcher";
  if (report == nullptr || std::strcmp(program_invocation_short_name, want) != 0) return;
  std::snprintf(g_report, sizeof g_report, "%s", report);
  std::snprintf(g_report_tmp, sizeof g_report_tmp, "%s.tmp", report);
  const char* arm_file = getenv("IOT_ALLOC_ARM_FILE");
  if (arm_file != nullptr) std::snprintf(g_arm_file, sizeof g_arm_file, "%s", arm_file);
  const char* arm = getenv("IOT_ALLOC_ARM_S");
  clock_gettime(CLOCK_MONOTONIC, &g_arm_at);
  g_arm_at.tv_sec += arm != nullptr ? std::atol(arm) : 60;
  // backtrace loads its unwinder on first use, which allocates: do that now, uncounted.
  void* warm[4];
  backtrace(warm, 4);
  pthread_t t;
  if (pthread_create(&t, nullptr, writer, nullptr) == 0) pthread_detach(t);
  g_active.store(true);
}

}  // namespace

extern "C" {
void* malloc(size_t n) {
  record(kMalloc);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  record(kCalloc);
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  record(kRealloc);
  return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n) {
  record(kAligned);
  return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) {
  record(kAligned);
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
  record(kAligned);
  void* p = __libc_memalign(a, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}

// operator new is counted as itself; it takes memory straight from the C library so that the
// call is not counted a second time as malloc.
namespace {
void* new_impl(size_t n, size_t align) {
  record(kNew);
  if (n == 0) n = 1;
  void* p = align > alignof(std::max_align_t) ? __libc_memalign(align, n) : __libc_malloc(n);
  return p;
}
void* new_or_throw(size_t n, size_t align) {
  void* p = new_impl(n, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(size_t n) { return new_or_throw(n, 0); }
void* operator new[](size_t n) { return new_or_throw(n, 0); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return new_impl(n, 0); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return new_impl(n, 0); }
void* operator new(size_t n, std::align_val_t a) { return new_or_throw(n, static_cast<size_t>(a)); }
void* operator new[](size_t n, std::align_val_t a) { return new_or_throw(n, static_cast<size_t>(a)); }
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { __libc_free(p); }
