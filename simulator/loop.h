// The simulator's one event loop: every device model, the platform socket, the control socket, the
// port pacing and the supervisor run on the thread that calls loop_run(), so models need no locks.
// Waiting is poll() with the nearest timer as its time-out; nothing spins.
//
// Other threads talk to the loop only through loop_post() and loop_quit().
#pragma once

#include <chrono>
#include <cstddef>

namespace sim {

using Clock = std::chrono::steady_clock;

// Limits of the fixed tables.
inline constexpr size_t kMaxWatches = 64;
inline constexpr size_t kMaxTimers = 64;
inline constexpr size_t kMaxPosts = 64;

using FdFn = void (*)(int fd, short revents, void* ctx);
using TimerFn = void (*)(void* ctx);

// Resets every table; call before anything else (and again to start afresh, e.g. in tests).
// 0, or -1 when the wake-up descriptor cannot be made.
int loop_init();
// Releases the wake-up descriptor; watched descriptors are their owners' to close.
void loop_shutdown();

// Watches fd for events (POLLIN/POLLOUT); fn runs on the loop with the events that occurred
// (POLLHUP/POLLERR included). One watch per fd. 0, or -1 when the table is full.
int loop_watch(int fd, short events, FdFn fn, void* ctx);
void loop_set_events(int fd, short events);
// Safe from inside any callback, also for the fd being dispatched.
void loop_unwatch(int fd);

// A listening Unix stream socket at path (a stale one is removed first), watched for POLLIN with
// on_accept. The descriptor, or -1 (nothing left behind) when it cannot be made.
int loop_listen_unix(const char* path, FdFn on_accept);
// Stops watching, closes and removes a socket made by loop_listen_unix.
void loop_unlisten_unix(int fd, const char* path);

// One-shot timer; returns its id (> 0), or -1 when the table is full. Cancelling an id that has
// fired or was cancelled is harmless.
int loop_timer_at(Clock::time_point when, TimerFn fn, void* ctx);
int loop_timer_in(std::chrono::milliseconds delay, TimerFn fn, void* ctx);
void loop_timer_cancel(int id);

// Runs fn(ctx) on the loop thread soon; callable from any thread. -1 when the queue is full.
int loop_post(TimerFn fn, void* ctx);

// fn runs on the loop before every poll (after the pass's callbacks and timers): where the
// timers that depend on the pass's outcome are armed. Null removes it.
void loop_set_before_poll(TimerFn fn, void* ctx);

// Runs until loop_quit(); 0, or -1 when poll fails.
int loop_run();
// Any thread, also a signal handler's thread: loop_run returns after the current dispatch.
void loop_quit();

}  // namespace sim
