#include "link/port.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "base/ring_fifo.h"
#include "link/serial.h"
#include "log/log.h"
#include "platform/thread.h"

enum SlotState : uint8_t { kFree = 0, kFilling = 1, kReady = 2 };

struct Port {
  PortConfig cfg{};

  // Descriptor and reader life, under m. `users` counts threads inside a poll or read of fd; the
  // descriptor is released only when it is 0 and `closing` keeps new users out meanwhile.
  std::mutex m;
  std::condition_variable cv;
  int fd = -1;
  int wake = -1;  // eventfd in every poll set: written to get pollers out (close, reader stop)
  bool closing = false;
  int users = 0;
  bool reader_running = false;
  std::atomic<bool> reader_stop{false};
  std::thread::id reader_id;
  bool handler_started = false;

  std::mutex write_lock;
  std::atomic<frame_handler> handler{nullptr};
  std::atomic<port_stream> stream{nullptr};

  // Queue to the handler thread, under qm: slot states (kPool) or the ring (kRing).
  std::mutex qm;
  std::condition_variable qcv;
  uint8_t* slots = nullptr;  // pool_slots x variant.buffer
  uint8_t* states = nullptr;
  uint8_t* ring_data = nullptr;
  ring_fifo_t ring{};
  uint8_t* recv_buf = nullptr;  // kRing: the reader's assembly buffer

  // Exchange: `ex` serialises whole exchanges; the flag, the answer and its ready mark are
  // under rm (the condition wait releases rm, not ex).
  std::mutex ex;
  std::mutex rm;
  std::condition_variable rcv;
  std::atomic<int> pending{0};
  bool ready = false;
  uint8_t* answer = nullptr;
};

namespace {

uint8_t* slot_buf(Port* p, int i) {
  return p->slots + static_cast<size_t>(i) * static_cast<size_t>(p->cfg.variant.buffer);
}

void drain_wake(Port* p) {
  uint64_t v = 0;
  while (::read(p->wake, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
  }
}

void raise_wake(Port* p) {
  uint64_t one = 1;
  if (::write(p->wake, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    // the counter is already non-zero (or the eventfd is missing): pollers are woken either way
  }
}

// A negative time-out waits for input (or a wake-up) without end.
int poll_ms(int ms) {
  if (ms < 0) return -1;
  auto d = platform::real_duration(std::chrono::milliseconds(ms));
  auto n = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return n < 1 ? 1 : static_cast<int>(n);
}

// One wait for input on fd (the caller is counted in users): the count read, 0 on time-out,
// -1 when woken (closing, stopping) or when the line failed.
int poll_read(Port* p, int fd, uint8_t* buf, int cap, int timeout_ms) {
  pollfd pf[2] = {{fd, POLLIN, 0}, {p->wake, POLLIN, 0}};
  int r = ::poll(pf, 2, poll_ms(timeout_ms));
  if (r == 0) return 0;
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (pf[1].revents != 0) return -1;             // closing or stopping: not one byte more
  if ((pf[0].revents & POLLIN) == 0) return -1;  // hang-up or error without data
  ssize_t n = ::read(fd, buf, static_cast<size_t>(cap));
  if (n > 0) return static_cast<int>(n);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  return -1;
}

void leave(Port* p) {
  {
    std::lock_guard<std::mutex> lk(p->m);
    --p->users;
  }
  p->cv.notify_all();
}

// The reader's read: waits while the port is closed; -2 when the reader is asked to end. Only
// a frame in progress needs the byte time-out: between frames the reader sleeps until a byte
// comes (or the port closes), so an idle line costs no wake-ups.
int reader_read(Port* p, uint8_t* buf, int cap, bool mid_frame) {
  int fd = -1;
  {
    std::unique_lock<std::mutex> lk(p->m);
    p->cv.wait(lk, [p] { return p->reader_stop.load() || (p->fd >= 0 && !p->closing); });
    if (p->reader_stop.load()) return -2;
    fd = p->fd;
    ++p->users;
  }
  int n = poll_read(p, fd, buf, cap, mid_frame ? p->cfg.variant.byte_timeout_ms : -1);
  leave(p);
  return n;
}

// After a failed read: a short pause (a line in trouble must not spin), cut short by a stop.
void reader_pause(Port* p) {
  std::unique_lock<std::mutex> lk(p->m);
  platform::wait_for(p->cv, lk, std::chrono::milliseconds(kClosedPortPauseMs),
                     [p] { return p->reader_stop.load(); });
}

// kPool: the lowest free slot, cleared and marked filling; waits while every slot is in use.
// -1 when the reader is asked to end.
int acquire_slot(Port* p) {
  std::unique_lock<std::mutex> lk(p->qm);
  bool logged = false;
  for (;;) {
    if (p->reader_stop.load()) return -1;
    for (int i = 0; i < p->cfg.pool_slots; ++i) {
      if (p->states[i] == kFree) {
        std::memset(slot_buf(p, i), 0, static_cast<size_t>(p->cfg.variant.buffer));
        p->states[i] = kFilling;
        return i;
      }
    }
    if (!logged && p->cfg.pool_full_log != nullptr) {
      std::printf("%s", p->cfg.pool_full_log);
      logged = true;
    }
    p->qcv.wait(lk);
  }
}

void set_slot(Port* p, int i, SlotState s) {
  {
    std::lock_guard<std::mutex> lk(p->qm);
    p->states[i] = s;
  }
  p->qcv.notify_all();
}

void push_ring(Port* p, const uint8_t* f, int len) {
  {
    std::lock_guard<std::mutex> lk(p->qm);
    // a full ring drops bytes; the handler's second assembly then fails and resynchronises
    for (int i = 0; i < len; ++i) ring_fifo_push(&p->ring, f[i]);
  }
  p->qcv.notify_all();
}

// kStream: every chunk to the owner's callback, and the quiet mark once the line has paused for
// the byte time-out after a chunk. Between answers the reader sleeps until a byte comes.
void stream_reader(Port* p) {
  uint8_t chunk[kPortReadChunk];
  bool heard = false;  // bytes since the last quiet mark
  while (!p->reader_stop.load()) {
    int n = reader_read(p, chunk, sizeof chunk, heard);
    if (n == -2) break;
    port_stream fn = p->stream.load();
    if (n > 0) {
      heard = true;
      if (fn != nullptr) fn(chunk, n);
    } else if (n == 0) {
      if (heard && fn != nullptr) fn(nullptr, 0);
      heard = false;
    } else {
      heard = false;
      reader_pause(p);
    }
  }
}

void reader_done(Port* p) {
  {
    std::lock_guard<std::mutex> lk(p->m);
    p->reader_running = false;
    p->reader_id = std::thread::id();
  }
  p->cv.notify_all();
}

void* reader_main(void* arg) {
  Port* p = static_cast<Port*>(arg);
  {
    // before any owner code runs here: a stop or start from this thread must know it is the reader
    std::lock_guard<std::mutex> lk(p->m);
    p->reader_id = std::this_thread::get_id();
  }
  if (p->cfg.queue == PortQueue::kStream) {
    stream_reader(p);
    reader_done(p);
    return nullptr;
  }
  const char* name = p->cfg.reader_thread;
  bool pool = p->cfg.queue == PortQueue::kPool;
  uint8_t chunk[kPortReadChunk];
  int have = 0;
  int at = 0;
  int slot = pool ? acquire_slot(p) : -1;
  FrameAssembler a;
  if (!pool || slot >= 0) {
    assembler_init(&a, pool ? slot_buf(p, slot) : p->recv_buf, p->cfg.variant.buffer, p->cfg.variant.rule);
  }
  while ((!pool || slot >= 0) && !p->reader_stop.load()) {
    if (at == have) {
      int n = reader_read(p, chunk, sizeof chunk, a.pos > 0);
      if (n == -2) break;
      if (n <= 0) {
        // a pause longer than the byte time-out, a closed port or a failed line drops the partial frame
        assembler_reset(&a);
        if (n < 0) reader_pause(p);
        continue;
      }
      have = n;
      at = 0;
    }
    switch (assembler_feed(&a, chunk[at++])) {
      case FeedResult::kMore:
        break;
      case FeedResult::kFrame: {
        if (p->cfg.drop_frames != nullptr && p->cfg.drop_frames()) break;  // the buffer is reused
        if (!pool) {
          push_ring(p, p->recv_buf, assembler_length(&a));
          break;
        }
        set_slot(p, slot, kReady);
        slot = acquire_slot(p);
        if (slot >= 0) assembler_init(&a, slot_buf(p, slot), p->cfg.variant.buffer, p->cfg.variant.rule);
        break;
      }
      case FeedResult::kInvalid:
        display_msg("%d/%s check_error \n", __LINE__, name);
        break;
      case FeedResult::kOversize:
        display_msg("%d/%s frame longer than %d bytes dropped\n", __LINE__, name, p->cfg.variant.buffer);
        break;
    }
  }
  if (pool && slot >= 0) set_slot(p, slot, kFree);
  reader_done(p);
  return nullptr;
}

void pool_handler(Port* p) {
  std::unique_lock<std::mutex> lk(p->qm);
  for (;;) {
    p->qcv.wait(lk, [p] {
      for (int i = 0; i < p->cfg.pool_slots; ++i) {
        if (p->states[i] == kReady) return true;
      }
      return false;
    });
    for (;;) {
      int slot = -1;
      for (int i = 0; i < p->cfg.pool_slots; ++i) {
        if (p->states[i] == kReady) {
          slot = i;
          break;
        }
      }
      if (slot < 0) break;
      lk.unlock();
      frame_handler cb = p->handler.load();
      uint8_t* f = slot_buf(p, slot);
      int len = (p->cfg.variant.rule == LengthRule::kLowByte ? f[kOffPayloadLen] : frame_payload_len(f)) +
                kFrameOverhead;
      if (cb != nullptr) cb(f, len);
      lk.lock();
      p->states[slot] = kFree;
      p->qcv.notify_all();  // a reader may wait for a free slot
    }
  }
}

void ring_handler(Port* p) {
  const int cap = p->cfg.variant.buffer;
  uint8_t* buf = new uint8_t[static_cast<size_t>(cap)];  // once, for the life of the thread
  FrameAssembler a;
  std::unique_lock<std::mutex> lk(p->qm);
  for (;;) {
    p->qcv.wait(lk, [p] { return ring_fifo_isEmpty(&p->ring) == 0; });
    std::memset(buf, 0, static_cast<size_t>(cap));
    assembler_init(&a, buf, cap, p->cfg.variant.rule);
    uint8_t b = 0;
    while (ring_fifo_pop(&p->ring, &b) == 0) {
      lk.unlock();
      FeedResult r = assembler_feed(&a, b);
      if (r == FeedResult::kFrame) {
        frame_handler cb = p->handler.load();
        if (cb != nullptr) cb(buf, assembler_length(&a));
      } else if (r == FeedResult::kInvalid) {
        display_msg("%d/%s check_error \n", __LINE__, p->cfg.handler_thread);
      }
      lk.lock();
    }
  }
}

void* handler_main(void* arg) {
  Port* p = static_cast<Port*>(arg);
  if (p->cfg.queue == PortQueue::kPool) {
    pool_handler(p);
  } else {
    ring_handler(p);
  }
  return nullptr;
}

}  // namespace

Port* port_create(const PortConfig& config) {
  Port* p = new Port;  // never freed: detached threads use it until the process ends
  p->cfg = config;
  p->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p->wake >= 0 && p->wake < 3) {
    int moved = ::fcntl(p->wake, F_DUPFD_CLOEXEC, 3);
    ::close(p->wake);
    p->wake = moved;
  }
  if (p->wake < 0) display_msg("%d/%s eventfd failed for %s\n", __LINE__, __func__, config.device);
  int cap = config.variant.buffer;
  if (config.queue == PortQueue::kPool) {
    p->slots = new uint8_t[static_cast<size_t>(config.pool_slots) * static_cast<size_t>(cap)]();
    p->states = new uint8_t[static_cast<size_t>(config.pool_slots)]();
  } else if (config.queue == PortQueue::kRing) {
    p->ring_data = new uint8_t[static_cast<size_t>(config.ring_bytes)]();
    ring_fifo_init(&p->ring, p->ring_data, static_cast<uint32_t>(config.ring_bytes));
    p->recv_buf = new uint8_t[static_cast<size_t>(cap)]();
  }
  if (config.answer_bytes > 0) p->answer = new uint8_t[static_cast<size_t>(config.answer_bytes)]();
  return p;
}

// --- descriptor -----------------------------------------------------------------------------

void port_close(Port* p) {
  std::lock_guard<std::mutex> wl(p->write_lock);
  std::unique_lock<std::mutex> lk(p->m);
  if (p->fd < 0) return;
  p->closing = true;
  raise_wake(p);
  p->cv.wait(lk, [p] { return p->users == 0; });
  ::close(p->fd);
  p->fd = -1;
  drain_wake(p);
  p->closing = false;
  lk.unlock();
  p->cv.notify_all();
}

int port_open(Port* p) { return port_open_device(p, p->cfg.device); }

int port_open_device(Port* p, const char* unit_path) {
  port_close(p);
  int fd = serial_open(unit_path, p->cfg.baud);
  if (fd < 0) return 0;
  {
    std::lock_guard<std::mutex> wl(p->write_lock);
    std::lock_guard<std::mutex> lk(p->m);
    p->fd = fd;
  }
  p->cv.notify_all();
  return 1;
}

bool port_is_open(Port* p) {
  std::lock_guard<std::mutex> lk(p->m);
  return p->fd >= 0;
}

int port_handle(Port* p) {
  std::lock_guard<std::mutex> lk(p->m);
  return p->fd >= 0 ? p->fd : 0;
}

int port_write(Port* p, const uint8_t* data, int len) {
  std::lock_guard<std::mutex> wl(p->write_lock);
  int fd = -1;
  {
    std::lock_guard<std::mutex> lk(p->m);
    fd = p->fd;
  }
  // close waits for the write lock, so fd stays this port's while the lock is held
  if (fd < 0 || data == nullptr || len <= 0) return 0;
  return serial_write_all(fd, data, len);
}

int port_read(Port* p, uint8_t* buf, int cap, int timeout_ms) {
  if (buf == nullptr || cap <= 0) return -1;
  int fd = -1;
  {
    std::lock_guard<std::mutex> lk(p->m);
    if (p->fd < 0 || p->closing) return -1;
    fd = p->fd;
    ++p->users;
  }
  int n = poll_read(p, fd, buf, cap, timeout_ms);
  leave(p);
  return n;
}

int port_drain(Port* p) {
  std::lock_guard<std::mutex> wl(p->write_lock);
  int fd = -1;
  {
    std::lock_guard<std::mutex> lk(p->m);
    fd = p->fd;
  }
  return fd >= 0 && ::tcdrain(fd) == 0 ? 1 : 0;
}

// --- threads ----------------------------------------------------------------------------------

void port_set_handler(Port* p, frame_handler handler) { p->handler.store(handler); }

void port_set_stream(Port* p, port_stream stream) { p->stream.store(stream); }

bool port_reader_running(Port* p) {
  std::lock_guard<std::mutex> lk(p->m);
  return p->reader_running;
}

int port_reader_start(Port* p) {
  if (p->cfg.queue == PortQueue::kNone) return 0;
  {
    std::unique_lock<std::mutex> lk(p->m);
    if (p->reader_running && p->reader_id == std::this_thread::get_id()) {
      // the reader's own code stops and starts its port again: the reader simply goes on (it
      // cannot wait for its own end)
      p->reader_stop.store(false);
      return 1;
    }
    // a reader on its way out is waited for: there is never more than one
    p->cv.wait(lk, [p] { return !p->reader_running || !p->reader_stop.load(); });
    if (p->reader_running) return 1;
    p->reader_running = true;
    p->reader_stop.store(false);
  }
  int r = platform::start_thread(p->cfg.reader_thread, reader_main, p);
  if (r != 0) {
    display_msg("%d/%s %s not started (%d)\n", __LINE__, __func__, p->cfg.reader_thread, r);
    {
      std::lock_guard<std::mutex> lk(p->m);
      p->reader_running = false;
    }
    p->cv.notify_all();
    return 0;
  }
  return 1;
}

void port_reader_stop(Port* p) {
  std::unique_lock<std::mutex> lk(p->m);
  if (!p->reader_running) return;
  p->reader_stop.store(true);
  // On the reader itself (its owner's code): it sees the stop when that code returns. No wake-up
  // is raised, as it polls nothing now; one left raised would end the next reader's every poll.
  if (p->reader_id == std::this_thread::get_id()) return;
  raise_wake(p);
  {
    std::lock_guard<std::mutex> q(p->qm);  // a reader waiting for a free slot sees the stop
  }
  p->qcv.notify_all();
  p->cv.notify_all();
  p->cv.wait(lk, [p] { return !p->reader_running; });
  if (p->users == 0) drain_wake(p);
  lk.unlock();
  p->cv.notify_all();
}

int port_start(Port* p) {
  bool start_handler = false;
  {
    std::lock_guard<std::mutex> lk(p->m);
    if (!p->handler_started && (p->cfg.queue == PortQueue::kPool || p->cfg.queue == PortQueue::kRing)) {
      p->handler_started = true;
      start_handler = true;
    }
  }
  if (start_handler && platform::start_thread(p->cfg.handler_thread, handler_main, p) != 0) {
    display_msg("%d/%s %s not started\n", __LINE__, __func__, p->cfg.handler_thread);
    return 0;
  }
  return port_reader_start(p);
}

// --- request and answer ---------------------------------------------------------------------

int port_exchange(Port* p, const uint8_t* frame, int len, int pending, int after,
                  platform::Steady::duration wait, uint8_t* dest, AnswerLength answer_len,
                  int (*write)(const uint8_t*, int)) {
  std::lock_guard<std::mutex> ex(p->ex);
  if (frame == nullptr || dest == nullptr || p->answer == nullptr) {
    std::printf("%d/%s data is NULL.\n", __LINE__, __func__);
    return 0;
  }
  std::unique_lock<std::mutex> lk(p->rm);
  p->ready = false;
  p->pending.store(pending);
  lk.unlock();
  int result = 0;
  bool written = (write != nullptr ? write(frame, len) : port_write(p, frame, len)) == len;
  lk.lock();
  if (!written) {
    std::printf("%d/%s write_com data .\n", __LINE__, __func__);
  } else if (!platform::wait_until(p->rcv, lk, platform::steady_now() + wait, [p] { return p->ready; })) {
    std::printf("----%d/%s---wait cond faild----\n", __LINE__, __func__);
  } else {
    result = answer_len(p->answer);
    if (result > p->cfg.answer_bytes) result = p->cfg.answer_bytes;
    if (result < 0) result = 0;
    std::memcpy(dest, p->answer, static_cast<size_t>(result));
  }
  p->pending.store(after);
  p->ready = false;
  return result;
}

int port_exchange_pending(Port* p) { return p->pending.load(); }

int port_exchange_complete(Port* p, const uint8_t* frame, int len) {
  if (frame == nullptr || len <= 0 || p->answer == nullptr) return 0;
  {
    std::lock_guard<std::mutex> lk(p->rm);
    if (p->pending.load() == 0) return 0;
    int n = len < p->cfg.answer_bytes ? len : p->cfg.answer_bytes;
    std::memset(p->answer, 0, static_cast<size_t>(p->cfg.answer_bytes));
    std::memcpy(p->answer, frame, static_cast<size_t>(n));
    p->ready = true;
  }
  p->rcv.notify_all();
  return 1;
}

// --- test view ------------------------------------------------------------------------------

void port_pool_counts(Port* p, int counts[3]) {
  counts[0] = counts[1] = counts[2] = 0;
  if (p->cfg.queue != PortQueue::kPool) return;
  std::lock_guard<std::mutex> lk(p->qm);
  for (int i = 0; i < p->cfg.pool_slots; ++i) ++counts[p->states[i] < 3 ? p->states[i] : 0];
}
