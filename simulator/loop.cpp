/*
 * Runs callbacks for descriptors, timers and posted work on one thread, from fixed tables. Each
 * pass of loop_run() calls the before-poll hook, polls, runs the posts, then the ready
 * descriptors, then the due timers. Only the post queue is under a mutex and only the quit flag is
 * atomic; the watch and timer tables belong to the loop thread. An eventfd brings poll back when
 * another thread posts or asks to quit.
 */
#include "simulator/loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace sim {
namespace {

struct Watch {
  int fd;  // -1: free
  short events;
  FdFn fn;
  void* ctx;
};

struct Timer {
  int id;  // 0: free
  Clock::time_point when;
  TimerFn fn;
  void* ctx;
};

struct Post {
  TimerFn fn;
  void* ctx;
};

Watch g_watches[kMaxWatches];
Timer g_timers[kMaxTimers];
int g_next_timer_id = 1;
int g_wake_fd = -1;
std::atomic<bool> g_quit{false};

std::mutex g_post_mu;
Post g_posts[kMaxPosts];
size_t g_post_count = 0;

void wake() {
  uint64_t one = 1;
  if (g_wake_fd >= 0) {
    ssize_t w = ::write(g_wake_fd, &one, sizeof one);
    (void)w;
  }
}

void run_posts() {
  // The queue is copied out and the lock dropped before any call, so a callback may post again
  // without deadlock; its post runs in the next pass.
  Post batch[kMaxPosts];
  size_t n = 0;
  {
    std::lock_guard<std::mutex> lk(g_post_mu);
    n = g_post_count;
    for (size_t i = 0; i < n; ++i) batch[i] = g_posts[i];
    g_post_count = 0;
  }
  for (size_t i = 0; i < n; ++i) batch[i].fn(batch[i].ctx);
}

void run_due_timers() {
  // Taken once, so a timer that a callback arms for a later moment waits for another pass.
  auto now = Clock::now();
  for (Timer& t : g_timers) {
    if (t.id != 0 && t.when <= now) {
      Timer fire = t;
      t.id = 0;  // free before the call: the callback may arm a new one
      fire.fn(fire.ctx);
    }
  }
}

TimerFn g_before_poll = nullptr;
void* g_before_poll_ctx = nullptr;

int poll_timeout_ms() {
  bool any = false;
  Clock::time_point next{};
  for (const Timer& t : g_timers) {
    if (t.id != 0 && (!any || t.when < next)) {
      next = t.when;
      any = true;
    }
  }
  // -1 lets poll wait without limit: with no timer armed, only a descriptor or the eventfd can end
  // the wait.
  if (!any) return -1;
  auto left = next - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // round up: waking a little late is harmless, waking early would make a pass for nothing
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // 0.2 ms left becomes 1 ms. The cap of 60000 also keeps the value within int; a timer further
  // off just costs an extra pass.
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

}  // namespace

int loop_init() {
  for (Watch& w : g_watches) w = Watch{-1, 0, nullptr, nullptr};
  for (Timer& t : g_timers) t = Timer{0, {}, nullptr, nullptr};
  {
    std::lock_guard<std::mutex> lk(g_post_mu);
    g_post_count = 0;
  }
  g_quit.store(false);
  if (g_wake_fd < 0) g_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return g_wake_fd >= 0 ? 0 : -1;
}

void loop_shutdown() {
  if (g_wake_fd >= 0) ::close(g_wake_fd);
  g_wake_fd = -1;
}

int loop_watch(int fd, short events, FdFn fn, void* ctx) {
  // Looks for the same fd over the whole table before taking a free slot, which keeps one watch
  // per descriptor.
  for (Watch& w : g_watches) {
    if (w.fd == fd) {
      w = Watch{fd, events, fn, ctx};
      return 0;
    }
  }
  for (Watch& w : g_watches) {
    if (w.fd < 0) {
      w = Watch{fd, events, fn, ctx};
      return 0;
    }
  }
  return -1;
}

void loop_set_events(int fd, short events) {
  for (Watch& w : g_watches) {
    if (w.fd == fd) w.events = events;
  }
}

void loop_unwatch(int fd) {
  for (Watch& w : g_watches) {
    if (w.fd == fd) w = Watch{-1, 0, nullptr, nullptr};
  }
}

int loop_timer_at(Clock::time_point when, TimerFn fn, void* ctx) {
  for (Timer& t : g_timers) {
    if (t.id == 0) {
      // Ids must stay positive, as 0 marks a free slot and -1 a full table.
      if (g_next_timer_id <= 0) g_next_timer_id = 1;
      t = Timer{g_next_timer_id++, when, fn, ctx};
      return t.id;
    }
  }
  return -1;
}

int loop_timer_in(std::chrono::milliseconds delay, TimerFn fn, void* ctx) {
  return loop_timer_at(Clock::now() + delay, fn, ctx);
}

void loop_timer_cancel(int id) {
  if (id <= 0) return;
  for (Timer& t : g_timers) {
    if (t.id == id) t.id = 0;
  }
}

int loop_post(TimerFn fn, void* ctx) {
  {
    std::lock_guard<std::mutex> lk(g_post_mu);
    if (g_post_count >= kMaxPosts) return -1;
    g_posts[g_post_count++] = Post{fn, ctx};
  }
  wake();
  return 0;
}

int loop_run() {
  pollfd fds[kMaxWatches + 1];
  // Maps each poll entry back to its slot in g_watches, since free slots are skipped and the
  // indexes differ. Entry 0 is the eventfd and has no owner.
  int owners[kMaxWatches + 1];
  while (!g_quit.load()) {
    if (g_before_poll != nullptr) g_before_poll(g_before_poll_ctx);
    nfds_t n = 0;
    fds[n] = pollfd{g_wake_fd, POLLIN, 0};
    owners[n++] = -1;
    for (size_t i = 0; i < kMaxWatches; ++i) {
      if (g_watches[i].fd >= 0) {
        fds[n] = pollfd{g_watches[i].fd, g_watches[i].events, 0};
        owners[n++] = static_cast<int>(i);
      }
    }
    int r = ::poll(fds, n, poll_timeout_ms());
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // The read resets the eventfd counter; left unread, it would make every later poll return at
    // once.
    if (fds[0].revents & POLLIN) {
      uint64_t v = 0;
      ssize_t rd = ::read(g_wake_fd, &v, sizeof v);
      (void)rd;
    }
    run_posts();
    // A quit stops the remaining descriptors of this pass, but timers already due still run once
    // below.
    for (nfds_t k = 1; k < n && !g_quit.load(); ++k) {
      if (fds[k].revents == 0) continue;
      Watch& w = g_watches[owners[k]];
      // an earlier callback of this pass may have dropped or replaced the watch
      if (w.fd != fds[k].fd || w.fn == nullptr) continue;
      w.fn(w.fd, fds[k].revents, w.ctx);
    }
    run_due_timers();
  }
  return 0;
}

void loop_set_before_poll(TimerFn fn, void* ctx) {
  g_before_poll = fn;
  g_before_poll_ctx = ctx;
}

void loop_quit() {
  // The flag is set before the wake-up, so the loop finds it when poll returns.
  g_quit.store(true);
  wake();
}

int loop_listen_unix(const char* path, FdFn on_accept) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path, std::strlen(path) + 1);
  ::unlink(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // bind fails on a path that already exists, which is why the path is unlinked beforehand.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
      loop_watch(fd, POLLIN, on_accept, nullptr) != 0) {
    ::close(fd);
    ::unlink(path);
    return -1;
  }
  return fd;
}

void loop_unlisten_unix(int fd, const char* path) {
  if (fd < 0) return;
  loop_unwatch(fd);
  ::close(fd);
  ::unlink(path);
}

}  // namespace sim
