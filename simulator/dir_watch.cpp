/*
 * Shares one inotify descriptor among a fixed table of callbacks. The first dir_watch_add() opens
 * the descriptor and hands it to the event loop; on_events() then drains it and passes each event
 * to the entries holding its watch descriptor. The table, descriptor and error text are plain
 * globals without a lock, so calls belong on the loop thread.
 */
#include "simulator/dir_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "simulator/loop.h"

namespace sim {
namespace {

struct Entry {
  int wd = -1;
  DirWatchFn fn = nullptr;
  void* ctx = nullptr;
};

int g_fd = -1;
Entry g_entries[kMaxDirWatches];
char g_error[160];

// Keeps errno for the caller.
int fail(const char* call, const char* limit) {
  const int err = errno;
  std::snprintf(g_error, sizeof g_error, "%s: %s%s%s%s", call, std::strerror(err),
                limit[0] != '\0' ? " (" : "", limit, limit[0] != '\0' ? ")" : "");
  errno = err;
  return -1;
}

// The kernel limit behind an inotify error, for a person to raise.
const char* limit_of(int err, bool init) {
  if (init && err == EMFILE) return "fs.inotify.max_user_instances, or the open-file limit";
  if (init && err == ENFILE) return "the system's open-file limit, fs.file-max";
  if (!init && err == ENOSPC) return "fs.inotify.max_user_watches";
  return "";
}

void on_events(int fd, short, void*) {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    // Ends on EAGAIN once the queue is empty. This relies on IN_NONBLOCK: a blocking descriptor
    // would stall the whole event loop here.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      // copied out: a cast of the byte buffer trips -Wcast-align on ARMv7
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      const char* name = ev.len > 0 ? buf + at + sizeof ev : "";
      // len counts the name's zero padding too: a 16-byte header with len 16 moves at by 32, to
      // the next header.
      at += static_cast<ssize_t>(sizeof ev + ev.len);
      for (const Entry& e : g_entries) {
        if (e.fn != nullptr && e.wd == ev.wd) e.fn(name, ev.mask, e.ctx);
      }
    }
  }
}

}  // namespace

const char* dir_watch_error() { return g_error; }

int dir_watch_add(const char* dir, uint32_t mask, DirWatchFn fn, void* ctx) {
  Entry* free_entry = nullptr;
  for (Entry& e : g_entries) {
    if (e.fn == nullptr) {
      free_entry = &e;
      break;
    }
  }
  if (free_entry == nullptr || fn == nullptr) {
    errno = ENOSPC;
    return fail("dir_watch_add", "the table of kMaxDirWatches watches is full");
  }
  if (g_fd < 0) {
    g_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (g_fd < 0) return fail("inotify_init1", limit_of(errno, true));
    if (loop_watch(g_fd, POLLIN, on_events, nullptr) != 0) {
      ::close(g_fd);
      // Back to -1, so that a later dir_watch_add() opens a new instance.
      g_fd = -1;
      errno = ENOSPC;
      return fail("loop_watch", "the event loop's table of watches is full");
    }
  }
  // The entry is filled only after this succeeds, so a failure leaves the slot free.
  const int wd = ::inotify_add_watch(g_fd, dir, mask);
  if (wd < 0) {
    char call[sizeof g_error];
    std::snprintf(call, sizeof call, "inotify_add_watch %s", dir);
    return fail(call, limit_of(errno, false));
  }
  *free_entry = Entry{wd, fn, ctx};
  return 0;
}

void dir_watch_close() {
  for (Entry& e : g_entries) e = Entry{};
  if (g_fd < 0) return;
  // Unwatched before the close: the number may be reused, and the loop must not poll a stranger's
  // descriptor.
  loop_unwatch(g_fd);
  ::close(g_fd);
  g_fd = -1;
}

}  // namespace sim
