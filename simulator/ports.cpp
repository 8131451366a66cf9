/*
 * Carries bytes between the unit and the device models through two ring buffers per port, holding
 * them back so that a UART seems to run at its real speed. on_master reads the pty into the up
 * lane and port_send fills the down lane; pump then takes what is due from both, hands the up
 * bytes to the capture ring and the listeners, writes the down bytes to the pty and arms a timer
 * for the next byte. The state sits in unlocked globals, so calls belong on the loop's thread.
 * ports_open must precede port_listen, because it empties the listener table.
 */
#include "simulator/ports.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "simulator/capture.h"
#include "simulator/loop.h"

namespace sim {
namespace {

constexpr const char* kNames[kPortCount] = {"ttyHSL1", "ttyHSL2", "ttyHSL3", "smd7"};
constexpr bool kIsUart[kPortCount] = {true, true, true, false};
constexpr uint64_t kBitsPerByte = 10;  // start bit, 8 data bits, stop bit
constexpr uint64_t kNsPerSec = 1000000000ULL;
// Restart a burst's time base now and then so its arithmetic stays far from overflow.
constexpr uint64_t kRebaseBytes = 1u << 20;
constexpr size_t kReadChunk = 4096;
constexpr size_t kPathMax = 600;

// A ring of waiting bytes plus the clock of the burst they belong to. Release times come from
// epoch and sent rather than from the previous release, so a late timer does not push back the
// bytes after it.
struct Lane {
  uint8_t buf[kPortLaneSize];
  size_t head;              // oldest byte
  size_t count;             // bytes waiting
  bool active;              // a burst is on the line: epoch/sent/baud hold
  Clock::time_point epoch;  // when byte 0 of the burst started
  uint64_t sent;            // bytes of the burst released so far
  unsigned baud;
  Clock::time_point free_at;  // when the last burst's final byte ended
};

struct Listener {
  int port;
  PortBytesFn fn;
  void* ctx;
};

struct Port {
  int master;
  int slave;  // held open: the master never sees a hang-up and the unit's termios survive it
  char link[kPathMax];
  Lane up;    // unit -> world
  Lane down;  // world -> unit
  int timer;
  bool in_pump;      // a listener that answers from inside the pump only queues its bytes
  bool blocked_out;  // the pty would not take more: wait for POLLOUT
  PortCounters counters;
  uint8_t capture[kPortCaptureSize];
};

Port g_ports[kPortCount];
Listener g_listeners[kMaxPortListeners];
size_t g_listener_count = 0;
bool g_pacing = true;
bool g_open = false;
uint8_t g_chunk[kReadChunk];

bool paced(int p) { return g_pacing && kIsUart[p]; }

// At 1000000 baud a byte takes 1 * 10 * 1000000000 / 1000000 = 10000 ns. Dividing last rounds once
// for the whole span instead of once per byte.
Clock::duration line_time(uint64_t bytes, unsigned baud) {
  return std::chrono::nanoseconds(bytes * kBitsPerByte * kNsPerSec / baud);
}

unsigned baud_of(speed_t s) {
  struct Entry {
    speed_t code;
    unsigned baud;
  };
  static constexpr Entry kSpeeds[] = {
      {B1200, 1200},     {B2400, 2400},       {B4800, 4800},       {B9600, 9600},       {B19200, 19200},
      {B38400, 38400},   {B57600, 57600},     {B115200, 115200},   {B230400, 230400},   {B460800, 460800},
      {B921600, 921600}, {B1000000, 1000000}, {B2000000, 2000000}, {B3000000, 3000000}, {B4000000, 4000000},
  };
  for (const Entry& e : kSpeeds) {
    if (e.code == s) return e.baud;
  }
  return kDefaultBaud;
}

size_t lane_space(const Lane& l) { return sizeof l.buf - l.count; }

// Appends; returns the bytes taken.
size_t lane_push(Lane& l, int port, const uint8_t* data, size_t len) {
  size_t n = len < lane_space(l) ? len : lane_space(l);
  if (n == 0) return 0;
  if (!l.active) {
    auto now = Clock::now();
    // A burst that follows closely waits for the previous one's last bit, as it would on a wire.
    l.epoch = l.free_at > now ? l.free_at : now;
    l.sent = 0;
    l.baud = port_baud(port);
    l.active = true;
  }
  // With head 16000 and count 300 the tail is 16300, so 200 new bytes split into 84 at the end of
  // buf and 116 at its start.
  size_t tail = (l.head + l.count) % sizeof l.buf;
  size_t first = sizeof l.buf - tail;
  if (first > n) first = n;
  std::memcpy(l.buf + tail, data, first);
  std::memcpy(l.buf, data + first, n - first);
  l.count += n;
  return n;
}

// Bytes of the lane whose last bit has left the line by now.
size_t lane_due(const Lane& l, Clock::time_point now, bool pace) {
  if (l.count == 0) return 0;
  if (!pace) return l.count;
  if (now <= l.epoch) return 0;
  auto ns =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - l.epoch).count());
  // At 1000000 baud, 35000 ns after epoch gives done = 3; with sent = 2 one more byte is due. The
  // division rounds down, so a byte still on the line is held back.
  uint64_t done = ns * l.baud / (kBitsPerByte * kNsPerSec);
  uint64_t due = done > l.sent ? done - l.sent : 0;
  return due < l.count ? static_cast<size_t>(due) : l.count;
}

void lane_pop(Lane& l, size_t n) {
  l.head = (l.head + n) % sizeof l.buf;
  l.count -= n;
  l.sent += n;
  if (l.sent >= kRebaseBytes) {
    l.epoch += line_time(l.sent, l.baud);
    l.sent = 0;
  }
  if (l.count == 0 && l.active) {
    // The line is free when the last byte would have ended, not when pump got round to it: 3 bytes
    // at 1000000 baud end 30000 ns after epoch even if they are popped later.
    l.free_at = l.epoch + line_time(l.sent, l.baud);
    l.active = false;
  }
}

Clock::time_point lane_next(const Lane& l) { return l.epoch + line_time(l.sent + 1, l.baud); }

void release_up(int p, const uint8_t* data, size_t n) {
  Port& port = g_ports[p];
  // from_unit doubles as the write position: at 262100, 100 bytes fill the last 44 places of the
  // ring and then the first 56.
  uint64_t at = port.counters.from_unit;
  for (size_t i = 0; i < n;) {
    size_t off = static_cast<size_t>((at + i) % kPortCaptureSize);
    size_t k = kPortCaptureSize - off;
    if (k > n - i) k = n - i;
    std::memcpy(port.capture + off, data + i, k);
    i += k;
  }
  // Counted before the listeners run, so port_counters and port_capture called from one already
  // include these bytes.
  port.counters.from_unit += n;
  for (size_t i = 0; i < g_listener_count; ++i) {
    if (g_listeners[i].port == p) g_listeners[i].fn(p, data, n, g_listeners[i].ctx);
  }
}

void on_master(int fd, short revents, void* ctx);
void pump(int p);

void on_timer(void* ctx) {
  int p = static_cast<int>(reinterpret_cast<intptr_t>(ctx));
  g_ports[p].timer = 0;
  pump(p);
}

void update_watch(int p) {
  Port& port = g_ports[p];
  short ev = 0;
  // With the up lane full the pty is not read, and the unit's further bytes wait there until pump
  // makes room.
  if (lane_space(port.up) > 0) ev |= POLLIN;
  if (port.blocked_out) ev |= POLLOUT;
  loop_set_events(port.master, ev);
}

// Moves every byte that is due in both directions and arms the timer for the next one.
void pump(int p) {
  Port& port = g_ports[p];
  if (port.master < 0) return;
  port.in_pump = true;
  auto now = Clock::now();
  bool pace = paced(p);

  size_t n = lane_due(port.up, now, pace);
  while (n > 0) {
    size_t k = sizeof port.up.buf - port.up.head;
    if (k > n) k = n;
    // The pointer leads into the lane itself, so the pop has to wait until the listeners have
    // returned.
    release_up(p, port.up.buf + port.up.head, k);
    lane_pop(port.up, k);
    n -= k;
  }

  // Worked out after the listeners ran, so on an unpaced port their answers leave in this same
  // pass; on a paced one a fresh burst starts no earlier than now and waits for the timer.
  n = lane_due(port.down, now, pace);
  port.blocked_out = false;
  while (n > 0) {
    size_t k = sizeof port.down.buf - port.down.head;
    if (k > n) k = n;
    ssize_t w = ::write(port.master, port.down.buf + port.down.head, k);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // the unit is not reading and the pty is full: the bytes wait (late) for room
      port.blocked_out = true;
      break;
    }
    port.counters.to_unit += static_cast<uint64_t>(w);
    lane_pop(port.down, static_cast<size_t>(w));
    n -= static_cast<size_t>(w);
  }

  if (port.timer != 0) loop_timer_cancel(port.timer);
  port.timer = 0;
  bool any = false;
  Clock::time_point next{};
  for (const Lane* l : {&port.up, &port.down}) {
    // Blocked bytes are already overdue and a timer for them would fire at once, over and over;
    // POLLOUT brings pump back instead.
    if (l->count == 0 || (l == &port.down && port.blocked_out)) continue;
    Clock::time_point t = pace ? lane_next(*l) : now;
    if (!any || t < next) next = t;
    any = true;
  }
  if (any) {
    port.timer = loop_timer_at(next, on_timer, reinterpret_cast<void*>(static_cast<intptr_t>(p)));
  }
  update_watch(p);
  port.in_pump = false;
}

void on_master(int fd, short revents, void* ctx) {
  int p = static_cast<int>(reinterpret_cast<intptr_t>(ctx));
  Port& port = g_ports[p];
  if (revents & POLLIN) {
    // Reading no more than the lane can hold means lane_push takes it all and nothing read is
    // lost.
    size_t room = lane_space(port.up);
    if (room > sizeof g_chunk) room = sizeof g_chunk;
    ssize_t n = room > 0 ? ::read(fd, g_chunk, room) : 0;
    if (n > 0) {
      size_t taken = lane_push(port.up, p, g_chunk, static_cast<size_t>(n));
      capture_bytes(p, true, g_chunk, taken);
    }
  }
  pump(p);
}

int make_raw(int fd, bool uart) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return -1;
  ::cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (uart) ::cfsetspeed(&t, B38400);
  return ::tcsetattr(fd, TCSANOW, &t);
}

// On failure the descriptors stay in g_ports, where ports_open has ports_close release them.
int open_one(const char* root, int p) {
  Port& port = g_ports[p];
  port.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (port.master < 0) return -1;
  char slave[128];
  if (::grantpt(port.master) != 0 || ::unlockpt(port.master) != 0 ||
      ::ptsname_r(port.master, slave, sizeof slave) != 0) {
    return -1;
  }
  port.slave = ::open(slave, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (port.slave < 0) return -1;
  // A new pty echoes and maps CR/LF; the unit opens the AT device without setting it up.
  if (make_raw(port.slave, kIsUart[p]) != 0) return -1;
  std::snprintf(port.link, sizeof port.link, "%s/dev/%s", root, kNames[p]);
  ::unlink(port.link);
  if (::symlink(slave, port.link) != 0) {
    // Keeps ports_close from removing a path that was not linked here.
    port.link[0] = '\0';
    return -1;
  }
  return loop_watch(port.master, POLLIN, on_master, reinterpret_cast<void*>(static_cast<intptr_t>(p)));
}

}  // namespace

const char* port_name(int port) { return port >= 0 && port < kPortCount ? kNames[port] : "?"; }

int port_by_name(const char* name) {
  for (int p = 0; p < kPortCount; ++p) {
    if (std::strcmp(name, kNames[p]) == 0) return p;
  }
  return kPortCount;
}

// Resets the table without closing anything, so open ports need ports_close first.
int ports_open(const char* root, bool pacing) {
  g_pacing = pacing;
  g_listener_count = 0;
  for (Port& port : g_ports) {
    port.master = -1;
    port.slave = -1;
    port.link[0] = '\0';
    port.up.head = port.up.count = 0;
    port.up.active = false;
    port.up.free_at = Clock::time_point{};
    port.down = port.up;
    port.timer = 0;
    port.in_pump = false;
    port.blocked_out = false;
    port.counters = PortCounters{};
  }
  // Set ahead of the first open_one, since ports_close does nothing without it and must undo a
  // partial start.
  g_open = true;
  for (int p = 0; p < kPortCount; ++p) {
    if (open_one(root, p) != 0) {
      std::fprintf(stderr, "iot-sim: cannot make the pty for %s: %s\n", kNames[p], std::strerror(errno));
      ports_close();
      return -1;
    }
  }
  return 0;
}

void ports_close() {
  // Before the first ports_open the descriptors are zero, and closing them would hit descriptor 0.
  if (!g_open) return;
  for (Port& port : g_ports) {
    if (port.timer != 0) loop_timer_cancel(port.timer);
    port.timer = 0;
    if (port.master >= 0) {
      loop_unwatch(port.master);
      ::close(port.master);
    }
    if (port.slave >= 0) ::close(port.slave);
    if (port.link[0] != '\0') ::unlink(port.link);
    port.master = port.slave = -1;
    port.link[0] = '\0';
  }
  g_listener_count = 0;
  g_open = false;
}

void ports_set_pacing(bool on) {
  g_pacing = on;
  for (int p = 0; p < kPortCount; ++p) {
    // bursts restart their time base from now
    g_ports[p].up.active = g_ports[p].up.count > 0 && on;
    g_ports[p].down.active = g_ports[p].down.count > 0 && on;
    for (Lane* l : {&g_ports[p].up, &g_ports[p].down}) {
      l->epoch = Clock::now();
      // Unpaced lanes drain at once yet still add line time to free_at, so it may lie well ahead;
      // left alone, it would stall the first paced burst.
      l->free_at = l->epoch;
      l->sent = 0;
      l->baud = port_baud(p);
    }
    pump(p);
  }
}

bool ports_pacing() { return g_pacing; }

// There is no call to drop a single listener: ctx has to stay valid until ports_close or the next
// ports_open.
int port_listen(int port, PortBytesFn fn, void* ctx) {
  if (port < 0 || port >= kPortCount || g_listener_count >= kMaxPortListeners) return -1;
  g_listeners[g_listener_count++] = Listener{port, fn, ctx};
  return 0;
}

size_t port_send(int port, const void* data, size_t len) {
  if (port < 0 || port >= kPortCount || g_ports[port].master < 0) return 0;
  size_t n = lane_push(g_ports[port].down, port, static_cast<const uint8_t*>(data), len);
  capture_bytes(port, false, static_cast<const uint8_t*>(data), n);
  // Called from a listener, a nested pump would find the up bytes now being delivered still in the
  // lane and deliver them again; the outer pump looks at the down lane afterwards.
  if (!g_ports[port].in_pump) pump(port);
  return n;
}

int port_master_fd(int port) { return port >= 0 && port < kPortCount ? g_ports[port].master : -1; }

unsigned port_baud(int port) {
  if (port < 0 || port >= kPortCount || g_ports[port].master < 0) return kDefaultBaud;
  termios t{};
  if (::tcgetattr(g_ports[port].master, &t) != 0) return kDefaultBaud;
  speed_t s = ::cfgetospeed(&t);
  return s == B0 ? kDefaultBaud : baud_of(s);
}

PortCounters port_counters(int port) {
  return port >= 0 && port < kPortCount ? g_ports[port].counters : PortCounters{};
}

void port_count_frame(int port) {
  if (port >= 0 && port < kPortCount) ++g_ports[port].counters.frames;
}

size_t port_capture(int port, uint64_t from, uint8_t* out, size_t max, uint64_t* start) {
  *start = from;
  if (port < 0 || port >= kPortCount) return 0;
  const Port& p = g_ports[port];
  uint64_t end = p.counters.from_unit;
  // After 300000 bytes the ring holds offsets 37856 to 299999, so a request from 0 is moved to
  // 37856.
  uint64_t oldest = end > kPortCaptureSize ? end - kPortCaptureSize : 0;
  if (from < oldest) from = oldest;
  if (from > end) from = end;
  *start = from;
  uint64_t n64 = end - from;
  size_t n = n64 < max ? static_cast<size_t>(n64) : max;
  for (size_t i = 0; i < n; ++i) out[i] = p.capture[(from + i) % kPortCaptureSize];
  return n;
}

}  // namespace sim
