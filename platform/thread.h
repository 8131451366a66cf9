// The one way the service starts a thread: a detached pthread with a name (visible in `top -H`
// and in /proc/<pid>/task/*/comm), its result checked, and no exception on failure.
//
// Threads of the service run for the life of the process (or end on their own); none is joined.
// Anything a detached thread waits on must outlive it: see platform/forever.h (Forever<T>).
#pragma once

namespace platform {

// Longest thread name the kernel keeps (without the terminator).
inline constexpr int kThreadNameMax = 15;

using ThreadFn = void* (*)(void*);

// Starts fn(arg) on a new detached thread named `name` (cut to kThreadNameMax characters).
// 0 on success, else the pthread error number (nothing started).
int start_thread(const char* name, ThreadFn fn, void* arg = nullptr);

// The same for a function without argument or result.
int start_thread(const char* name, void (*fn)());

// Gives the calling thread an alternate signal stack of its own, so that a handler installed
// with SA_ONSTACK (the crash log) still runs when the thread has overflowed its stack. Every
// thread start_thread starts has one for its life; the thread that installs the handlers calls
// this itself. 0 on success or when the thread has one already, else -1.
int use_signal_stack();
// Gives the calling thread's alternate signal stack back (a thread that ends calls it).
void release_signal_stack();

// Timer slack of the calling thread in nanoseconds: lets the kernel merge this thread's periodic
// wake-ups with others' (one-second loops). 0 on success, -1 on failure.
int set_timer_slack(unsigned long ns);
// The slack of the one-second loops (supervision, GPS, report): 5 % of their period.
inline constexpr unsigned long kLoopTimerSlackNs = 50UL * 1000 * 1000;

}  // namespace platform
