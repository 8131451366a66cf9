// The service's one clock for durations, time-outs and pauses, and the one way it sleeps.
//
// Every wait of the service (poll pauses, retry pauses, hold-offs, request time-outs) is measured
// on steady_now() and slept with sleep_for() or wait_until(). In the product the clock is
// std::chrono::steady_clock unchanged. Tests may run it faster (a pause of 5 s then takes 5 s
// divided by the scale in real time, and steady_now() moves that much faster) or step it forward
// (advance_for_test), so that schedules of seconds or minutes run in milliseconds while threads
// still interleave for real. The wall clock is a different thing: platform/os.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

using Steady = std::chrono::steady_clock;

// Monotonic time of the service (steady_clock, scaled and stepped only by tests).
Steady::time_point steady_now();

// Sleeps d of service time. Negative or zero returns at once.
void sleep_for(Steady::duration d);
inline void sleep_ms(int64_t ms) { sleep_for(std::chrono::milliseconds(ms)); }
inline void sleep_until(Steady::time_point t) { sleep_for(t - steady_now()); }

// For loops that run once a period: sleeps until *next + period and moves *next there, so the
// work of a pass and a late wake-up (timer slack) do not add up over the passes. After a stall
// longer than a period the schedule starts again from now instead of catching up in a burst.
inline Steady::time_point next_period(Steady::time_point last, Steady::duration period,
                                      Steady::time_point now) {
  Steady::time_point next = last + period;
  return next < now ? now : next;
}
inline void sleep_period(Steady::time_point* next, Steady::duration period) {
  *next = next_period(*next, period, steady_now());
  sleep_until(*next);
}

// How long a wait of d service time takes in real time (d divided by the scale).
Steady::duration real_duration(Steady::duration d);

// True once a test has scaled or stepped the clock (then waits are sliced so a step is seen).
bool test_clock_active();

// Waits on cv until pred() holds or steady_now() reaches deadline; the result of pred().
// Spurious wake-ups and the scale are handled here, so callers never compute real deadlines.
template <typename Pred>
bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, Steady::time_point deadline,
                Pred pred) {
  while (!pred()) {
    Steady::duration left = deadline - steady_now();
    if (left <= Steady::duration::zero()) return pred();
    // Under a test clock, bounded slices: a step forward is seen within one slice.
    Steady::duration slice = real_duration(left);
    if (test_clock_active() && slice > std::chrono::milliseconds(100)) slice = std::chrono::milliseconds(100);
    cv.wait_for(lk, slice);
  }
  return true;
}

template <typename Pred>
bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, Steady::duration timeout,
              Pred pred) {
  return wait_until(cv, lk, steady_now() + timeout, pred);
}

// --- tests only -----------------------------------------------------------------------------
// Runs the clock `scale` times faster than real time from now on (1 restores real time;
// steady_now() stays continuous across a change). Values below 1 are taken as 1.
void set_clock_scale_for_test(int scale);
int clock_scale();
// Stops steady_now() where it is: from now on it moves only by advance_for_test (exact steps
// for hold-off tables). set_clock_scale_for_test lets it run again.
void freeze_clock_for_test();
// Moves steady_now() forward by d at once (hold-offs, ageing); sleepers see it within 100 ms
// when the test clock was active before they began (set_clock_scale_for_test, even with 1).
void advance_for_test(Steady::duration d);

}  // namespace platform
