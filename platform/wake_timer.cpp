#include "platform/wake_timer.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>

#include "platform/thread.h"

namespace platform {
namespace {

// A timer slot: its timer descriptor and watcher thread are made on the slot's first use and
// kept for the life of the process (a stopped slot is disarmed, its watcher parked in poll), so
// no descriptor is ever closed under a thread that may still use it.
struct Slot {
  int fd = -1;
  bool used = false;
  WakeTimerFn fn = nullptr;
  int value = 0;
};

std::mutex g_lock;  // every slot field
Slot g_slots[kMaxWakeTimers];

struct Call {
  WakeTimerFn fn;
  int value;
};

void* run_call(void* p) {
  const Call c = *static_cast<Call*>(p);
  delete static_cast<Call*>(p);
  c.fn(c.value);
  return nullptr;
}

// Waits for the slot's expiries and starts a new thread for each (a callback that blocks never
// holds up the next expiry). Expiries that piled up while nothing read them count once.
void* watch(void* arg) {
  Slot& s = g_slots[reinterpret_cast<intptr_t>(arg)];
  int fd = -1;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    fd = s.fd;
  }
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) continue;  // EINTR
    uint64_t expiries = 0;
    if (::read(fd, &expiries, sizeof expiries) != static_cast<ssize_t>(sizeof expiries))
      continue;  // disarmed
    Call* c = nullptr;
    {
      std::lock_guard<std::mutex> lk(g_lock);
      if (!s.used) continue;  // stopped after the expiry was counted
      c = new (std::nothrow) Call{s.fn, s.value};
    }
    if (c != nullptr && start_thread("wake_timer_fn", run_call, c) != 0) delete c;
  }
  return nullptr;
}

}  // namespace

clockid_t wake_clock() {
#if defined(IOT_TARGET_UNIT)
  return CLOCK_BOOTTIME_ALARM;
#else
  return CLOCK_BOOTTIME;
#endif
}

int wake_timer_start(WakeTimerId* id, WakeTimerFn fn, int value, int first_s, int period_s) {
  if (id == nullptr || fn == nullptr || first_s <= 0 || period_s < 0) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> lk(g_lock);
  int index = -1;
  for (int i = 0; i < kMaxWakeTimers && index < 0; ++i) {
    if (!g_slots[i].used) index = i;
  }
  if (index < 0) {
    errno = EAGAIN;
    return -1;
  }
  Slot& s = g_slots[index];
  if (s.fd < 0) {
    const int fd = ::timerfd_create(wake_clock(), TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) return -1;
    s.fd = fd;
    const int r = start_thread("wake_timer", watch, reinterpret_cast<void*>(static_cast<intptr_t>(index)));
    if (r != 0) {
      ::close(fd);
      s.fd = -1;
      errno = r;
      return -1;
    }
  }
  itimerspec when{};
  when.it_value.tv_sec = first_s;
  when.it_interval.tv_sec = period_s;
  if (::timerfd_settime(s.fd, 0, &when, nullptr) != 0) return -1;
  s.fn = fn;
  s.value = value;
  s.used = true;
  *id = index;
  return 0;
}

int wake_timer_stop(WakeTimerId id) {
  std::lock_guard<std::mutex> lk(g_lock);
  if (id < 0 || id >= kMaxWakeTimers || !g_slots[id].used) {
    errno = EINVAL;
    return -1;
  }
  Slot& s = g_slots[id];
  s.used = false;
  const itimerspec off{};
  return ::timerfd_settime(s.fd, 0, &off, nullptr);
}

int wake_timers_running() {
  std::lock_guard<std::mutex> lk(g_lock);
  int n = 0;
  for (const Slot& s : g_slots) n += s.used ? 1 : 0;
  return n;
}

}  // namespace platform
