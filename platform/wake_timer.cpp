#include "platform/wake_timer.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform {
namespace {

// A timer slot. The expiry thread finds its slot by index and checks the generation it was
// armed with, so an expiry that races a stop (or a later start in the same slot) runs nothing.
struct Slot {
  timer_t timer{};
  std::atomic<bool> used{false};
  std::atomic<unsigned> generation{0};
  std::atomic<WakeTimerFn> fn{nullptr};
  std::atomic<int> value{0};
};

Slot g_slots[kMaxWakeTimers];
std::mutex g_lock;  // start and stop

constexpr unsigned kSlotBits = 4;
static_assert((1u << kSlotBits) >= kMaxWakeTimers);

// The C library starts a new thread for each expiry (SIGEV_THREAD) and runs this on it.
void on_expiry(sigval v) {
  const unsigned tag = static_cast<unsigned>(v.sival_int);
  const unsigned index = tag & ((1u << kSlotBits) - 1);
  if (index >= static_cast<unsigned>(kMaxWakeTimers)) return;
  Slot& s = g_slots[index];
  if (!s.used.load() || s.generation.load() != (tag >> kSlotBits)) return;
  pthread_setname_np(pthread_self(), "wake_timer");
  WakeTimerFn fn = s.fn.load();
  if (fn != nullptr) fn(s.value.load());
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
  for (int i = 0; i < kMaxWakeTimers; ++i) {
    if (!g_slots[i].used.load()) {
      index = i;
      break;
    }
  }
  if (index < 0) {
    errno = EAGAIN;
    return -1;
  }
  Slot& s = g_slots[index];
  const unsigned gen = (s.generation.load() + 1) & ((1u << (32 - kSlotBits - 1)) - 1);
  s.generation.store(gen);
  s.fn.store(fn);
  s.value.store(value);

  sigevent ev;
  std::memset(&ev, 0, sizeof ev);
  ev.sigev_notify = SIGEV_THREAD;
  ev.sigev_notify_function = on_expiry;
  ev.sigev_value.sival_int = static_cast<int>((gen << kSlotBits) | static_cast<unsigned>(index));
  if (timer_create(wake_clock(), &ev, &s.timer) != 0) return -1;
  s.used.store(true);

  itimerspec when{};
  when.it_value.tv_sec = first_s;
  when.it_interval.tv_sec = period_s;
  if (timer_settime(s.timer, 0, &when, nullptr) != 0) {
    const int err = errno;
    s.used.store(false);
    timer_delete(s.timer);
    errno = err;
    return -1;
  }
  *id = index;
  return 0;
}

int wake_timer_stop(WakeTimerId id) {
  std::lock_guard<std::mutex> lk(g_lock);
  if (id < 0 || id >= kMaxWakeTimers || !g_slots[id].used.load()) {
    errno = EINVAL;
    return -1;
  }
  Slot& s = g_slots[id];
  s.used.store(false);
  return timer_delete(s.timer);
}

}  // namespace platform
