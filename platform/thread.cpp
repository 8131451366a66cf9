#include "platform/thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace platform {
namespace {

// What a new thread needs before it runs its function; made per start (threads start rarely).
struct Start {
  ThreadFn fn;
  void* arg;
  void (*plain)();
  char name[kThreadNameMax + 1];
};

// Room for the crash handler's formatting, backtrace() and backtrace_symbols_fd() (a sanitizer
// build's frames are larger).
constexpr size_t kSignalStackBytes = 64 * 1024;
thread_local void* t_signal_stack = nullptr;

// The thread names itself before it runs anything, so that no line it logs and no look at
// /proc sees it under the launcher's name.
void* trampoline(void* p) {
  Start s = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  if (s.name[0] != '\0') prctl(PR_SET_NAME, s.name, 0, 0, 0);
  use_signal_stack();
  void* result = nullptr;
  if (s.plain != nullptr) {
    s.plain();
  } else {
    result = s.fn(s.arg);
  }
  release_signal_stack();
  return result;
}

int start(const char* name, ThreadFn fn, void* arg, void (*plain)()) {
  Start* s = new (std::nothrow) Start{fn, arg, plain, {}};
  if (s == nullptr) return ENOMEM;
  if (name != nullptr) std::strncpy(s->name, name, kThreadNameMax);
  pthread_attr_t attr;
  int r = pthread_attr_init(&attr);
  if (r != 0) {
    delete s;
    return r;
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  r = pthread_create(&tid, &attr, trampoline, s);
  pthread_attr_destroy(&attr);
  if (r != 0) delete s;
  return r;
}

}  // namespace

int start_thread(const char* name, ThreadFn fn, void* arg) { return start(name, fn, arg, nullptr); }

int start_thread(const char* name, void (*fn)()) { return start(name, nullptr, nullptr, fn); }

int use_signal_stack() {
  if (t_signal_stack != nullptr) return 0;
  void* area = mmap(nullptr, kSignalStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return -1;
  stack_t ss{};
  ss.ss_sp = area;
  ss.ss_size = kSignalStackBytes;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(area, kSignalStackBytes);
    return -1;
  }
  t_signal_stack = area;
  return 0;
}

void release_signal_stack() {
  if (t_signal_stack == nullptr) return;
  stack_t ss{};
  ss.ss_flags = SS_DISABLE;
  if (sigaltstack(&ss, nullptr) == 0) munmap(t_signal_stack, kSignalStackBytes);
  t_signal_stack = nullptr;
}

int set_timer_slack(unsigned long ns) { return prctl(PR_SET_TIMERSLACK, ns, 0, 0, 0) == 0 ? 0 : -1; }

}  // namespace platform
