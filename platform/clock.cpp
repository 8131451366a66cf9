#include "platform/clock.h"

#include <atomic>
#include <thread>

namespace platform {
namespace {

using Rep = Steady::duration::rep;

// service time = anchor_service + (real - anchor_real) * scale + stepped
// All three are read without a lock: a test changes them before or between its threads' work,
// and a reader that sees a mix for one call only sees a time between the old and the new.
std::atomic<Rep> g_anchor_real{0};
std::atomic<Rep> g_anchor_service{0};
std::atomic<int> g_scale{1};
std::atomic<Rep> g_stepped{0};

Rep real_rep() { return Steady::now().time_since_epoch().count(); }

}  // namespace

Steady::time_point steady_now() {
  int scale = g_scale.load(std::memory_order_acquire);
  Rep stepped = g_stepped.load(std::memory_order_relaxed);
  if (scale == 1 && g_anchor_real.load(std::memory_order_relaxed) == 0) {
    return Steady::now() + Steady::duration(stepped);
  }
  Rep real = real_rep();
  Rep ar = g_anchor_real.load(std::memory_order_relaxed);
  Rep as = g_anchor_service.load(std::memory_order_relaxed);
  return Steady::time_point(Steady::duration(as + (real - ar) * scale + stepped));
}

Steady::duration real_duration(Steady::duration d) {
  int scale = g_scale.load(std::memory_order_relaxed);
  return scale <= 1 ? d : d / scale;
}

bool test_clock_active() { return g_anchor_real.load(std::memory_order_relaxed) != 0; }

void sleep_for(Steady::duration d) {
  if (d <= Steady::duration::zero()) return;
  if (!test_clock_active()) {
    std::this_thread::sleep_for(d);
    return;
  }
  // Sleep until the service clock reaches the end, so a step forward also ends the pause.
  Steady::time_point end = steady_now() + d;
  for (;;) {
    Steady::duration left = end - steady_now();
    if (left <= Steady::duration::zero()) return;
    Steady::duration slice = real_duration(left);
    if (slice > std::chrono::milliseconds(100)) slice = std::chrono::milliseconds(100);
    std::this_thread::sleep_for(slice);
  }
}

namespace {
// Scale 0 stands for a frozen clock (only steps move it).
void set_scale(int scale) {
  Steady::time_point now = steady_now();
  Rep stepped = g_stepped.load(std::memory_order_relaxed);
  g_anchor_real.store(real_rep(), std::memory_order_relaxed);
  g_anchor_service.store(now.time_since_epoch().count() - stepped, std::memory_order_relaxed);
  g_scale.store(scale, std::memory_order_release);
}
}  // namespace

void set_clock_scale_for_test(int scale) { set_scale(scale < 1 ? 1 : scale); }

void freeze_clock_for_test() { set_scale(0); }

int clock_scale() {
  int scale = g_scale.load(std::memory_order_relaxed);
  return scale < 1 ? 1 : scale;
}

void advance_for_test(Steady::duration d) {
  if (!test_clock_active()) set_clock_scale_for_test(1);
  if (d > Steady::duration::zero()) g_stepped.fetch_add(d.count(), std::memory_order_relaxed);
}

}  // namespace platform
