// Platform socket: frame codec and the library's client.
#include "platform/simlink.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/le.h"
#include "platform/clock.h"
#include "platform/forever.h"
#include "platform/os.h"
#include "platform/thread.h"

namespace simlink {

void encode_header(const Header& h, uint8_t out[kHeaderSize]) {
  out[0] = kMagic0;
  out[1] = kMagic1;
  out[2] = h.kind;
  out[3] = h.service;
  put_le16(out + 4, h.message);
  put_le16(out + 6, h.length);
  put_le32(out + 8, h.id);
  put_le32(out + 12, static_cast<uint32_t>(h.result));
}

bool decode_header(const uint8_t* in, Header* out) {
  if (in[0] != kMagic0 || in[1] != kMagic1) return false;
  if (in[2] < kKindRequest || in[2] > kKindIndication) return false;
  uint16_t len = get_le16(in + 6);
  if (len > kMaxPayload) return false;
  out->kind = in[2];
  out->service = in[3];
  out->message = get_le16(in + 4);
  out->length = len;
  out->id = get_le32(in + 8);
  out->result = static_cast<int32_t>(get_le32(in + 12));
  return true;
}

void assembler_reset(Assembler* a) {
  a->fill = 0;
  a->broken = false;
}

bool assembler_feed(Assembler* a, const uint8_t* data, size_t len, FrameFn fn, void* ctx) {
  while (len > 0 && !a->broken) {
    // Take the header first, then exactly the payload it announces: never more than one frame
    // is held, so the buffer bound is the frame bound.
    size_t want = kHeaderSize;
    Header h;
    // A full header still held here means its payload is due, since a frame without one is
    // delivered at once. h is local to the round, so it is decoded again.
    if (a->fill >= kHeaderSize) {
      decode_header(a->buf, &h);  // validated when the header completed
      want = kHeaderSize + h.length;
    }
    // With a 4-byte payload and a read of 18 bytes, the first round takes 16 and the second 2; the
    // next call resumes at fill 18 and takes the last 2.
    size_t take = want - a->fill;
    if (take > len) take = len;
    std::memcpy(a->buf + a->fill, data, take);
    a->fill += take;
    data += take;
    len -= take;
    if (a->fill < want) break;
    if (want == kHeaderSize) {
      if (!decode_header(a->buf, &h)) {
        a->broken = true;
        break;
      }
      if (h.length > 0) continue;
    }
    a->fill = 0;
    fn(h, a->buf + kHeaderSize, ctx);
  }
  return !a->broken;
}

// --- client ---------------------------------------------------------------------------------------
namespace {

struct Pending {
  bool used;
  bool done;
  int status;  // 0 answered, kErrIo when the connection went away
  uint32_t id;
  int32_t result;
  uint8_t* out;
  size_t cap;
  size_t len;
  bool truncated;
};

struct Callback {
  IndicationFn fn;
  void* ctx;
};

// Lock order: g_write_mu before g_mu.
std::mutex g_write_mu;  // one frame at a time on the socket; held while the socket is closed
std::mutex g_mu;        // everything below
// a request or the reader may still wait on it while the process exits
Forever<std::condition_variable> g_cv;
int g_fd = -1;
bool g_reader_running = false;
uint32_t g_next_id = 1;
Pending g_pending[kMaxPending];
Callback g_callbacks[kServiceCount];

// Used by the indication thread only.
Assembler g_asm;
uint8_t g_rx[kMaxFrame];

void on_frame(const Header& h, const uint8_t* payload, void*) {
  if (h.kind == kKindAnswer) {
    std::lock_guard<std::mutex> lk(g_mu);
    for (Pending& p : g_pending) {
      // Matching is by id alone. A second answer with the same id is skipped once done is set, so
      // it cannot overwrite a result the requester has yet to pick up.
      if (!p.used || p.done || p.id != h.id) continue;
      size_t n = h.length;
      p.truncated = n > p.cap;
      if (n > p.cap) n = p.cap;
      // request() sets cap to 0 for a null answer buffer, so n is 0 then and the null pointer
      // never reaches memcpy.
      if (n > 0) std::memcpy(p.out, payload, n);
      p.len = n;
      p.result = h.result;
      p.status = 0;
      p.done = true;
      g_cv->notify_all();
      return;
    }
    return;  // late answer of a request that timed out
  }
  if (h.kind == kKindIndication && h.service < kServiceCount) {
    Callback cb{};
    {
      std::lock_guard<std::mutex> lk(g_mu);
      // Copied so that the callback runs without g_mu: it may then call connected() or
      // on_indication(), which lock that mutex themselves.
      cb = g_callbacks[h.service];
    }
    if (cb.fn != nullptr) cb.fn(h.service, h.message, payload, h.length, cb.ctx);
  }
  // a request from the simulator side has no meaning here: ignored
}

// Once started, this thread alone closes fd; others only shut it down, which makes read() return 0
// and leads to the cleanup.
void* reader(void* arg) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  for (;;) {
    ssize_t n = ::read(fd, g_rx, sizeof g_rx);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!assembler_feed(&g_asm, g_rx, static_cast<size_t>(n), on_frame, nullptr)) {
      std::printf("simlink: broken frame from the platform socket, closing\n");
      break;
    }
  }
  // Taking g_write_mu first waits out a sender still using fd. Without it the number could be
  // reused by another open while a frame is being written.
  std::lock_guard<std::mutex> wl(g_write_mu);
  std::lock_guard<std::mutex> lk(g_mu);
  ::close(fd);
  if (g_fd == fd) g_fd = -1;
  for (Pending& p : g_pending) {
    if (p.used && !p.done) {
      p.status = kErrIo;
      p.done = true;
    }
  }
  g_reader_running = false;
  g_cv->notify_all();
  return nullptr;
}

// Writes the whole frame or returns false, possibly after part of it has gone out. The caller
// holds g_write_mu, or frames from two threads would mix in the stream.
bool send_frame(int fd, const Header& h, const void* payload) {
  uint8_t head[kHeaderSize];
  encode_header(h, head);
  iovec iov[2] = {{head, kHeaderSize}, {const_cast<void*>(payload), h.length}};
  size_t total = kHeaderSize + h.length;
  size_t sent = 0;
  int idx = 0;
  while (sent < total) {
    msghdr m{};
    m.msg_iov = iov + idx;
    m.msg_iovlen = h.length > 0 ? static_cast<size_t>(2 - idx) : 1;
    ssize_t w = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    sent += static_cast<size_t>(w);
    size_t left = static_cast<size_t>(w);
    // Steps past what was sent: with a 10-byte payload and w = 20, the header uses up 16, and the
    // payload entry moves on by 4 with 6 bytes left.
    while (idx < 2 && left >= iov[idx].iov_len) {
      left -= iov[idx].iov_len;
      ++idx;
    }
    if (idx < 2) {
      iov[idx].iov_base = static_cast<uint8_t*>(iov[idx].iov_base) + left;
      iov[idx].iov_len -= left;
    }
  }
  return true;
}

}  // namespace

int connect(const char* machine_path) {
  platform::Path mapped;
  if (machine_path == nullptr) {
    mapped = platform::path(kSocketUnitPath);
    machine_path = mapped.c_str();
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (machine_path[0] == '\0' || std::strlen(machine_path) >= sizeof addr.sun_path) return kErrNotConnected;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", machine_path);

  std::unique_lock<std::mutex> lk(g_mu);
  if (g_fd >= 0) return 0;
  // a previous connection's thread may still be letting go of its socket
  platform::wait_for(*g_cv, lk, std::chrono::seconds(2), [] { return !g_reader_running; });
  if (g_reader_running) return kErrNotConnected;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kErrNotConnected;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return kErrNotConnected;
  }
  assembler_reset(&g_asm);
  // g_mu stays held until g_fd and g_reader_running are set, so a reader that ends at once cannot
  // do its cleanup before them and leave them stale.
  if (platform::start_thread("simlink", reader, reinterpret_cast<void*>(static_cast<intptr_t>(fd))) != 0) {
    ::close(fd);
    return kErrNotConnected;
  }
  g_fd = fd;
  g_reader_running = true;
  return 0;
}

// Only shuts the socket down; the reader wakes, closes it and clears g_fd. The wait gives up g_mu
// meanwhile, which the reader needs, and is limited to two seconds.
void disconnect() {
  std::unique_lock<std::mutex> lk(g_mu);
  if (g_fd >= 0) ::shutdown(g_fd, SHUT_RDWR);
  platform::wait_for(*g_cv, lk, std::chrono::seconds(2), [] { return !g_reader_running; });
}

bool connected() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_fd >= 0;
}

int request(uint8_t service, uint16_t message, const void* payload, size_t len, int32_t* result, void* answer,
            size_t answer_cap, size_t* answer_len, std::chrono::milliseconds timeout) {
  if (len > kMaxPayload) return kErrTooLarge;
  if (answer == nullptr) answer_cap = 0;
  // Fixed before anything blocks, so time spent waiting for g_write_mu counts against the timeout.
  const platform::Steady::time_point deadline = platform::steady_now() + timeout;
  Pending* slot = nullptr;
  Header h;
  h.kind = kKindRequest;
  h.service = service;
  h.message = message;
  h.length = static_cast<uint16_t>(len);
  {
    // The slot is registered before the frame is sent, because the answer may arrive before this
    // thread gets to wait.
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_fd < 0) return kErrNotConnected;
    for (Pending& p : g_pending) {
      if (!p.used) {
        slot = &p;
        break;
      }
    }
    if (slot == nullptr) return kErrBusy;
    // After id 0xFFFFFFFF the counter wraps to 0, and the next request takes 1.
    if (g_next_id == 0) g_next_id = 1;  // 0 is the id of indications
    *slot = Pending{true, false, 0, g_next_id++, 0, static_cast<uint8_t*>(answer), answer_cap, 0, false};
    h.id = slot->id;
  }
  bool sent = false;
  {
    std::lock_guard<std::mutex> wl(g_write_mu);
    int fd = -1;
    {
      std::lock_guard<std::mutex> lk(g_mu);
      fd = g_fd;
    }
    // the socket is closed only under g_write_mu, so fd stays ours while we hold it
    if (fd >= 0) sent = send_frame(fd, h, payload);
    // Part of the frame may be out, and the peer could not find the next boundary. The shutdown
    // makes the reader close the connection.
    if (!sent && fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  std::unique_lock<std::mutex> lk(g_mu);
  if (!sent) {
    slot->used = false;
    return kErrIo;
  }
  platform::wait_until(*g_cv, lk, deadline, [slot] { return slot->done; });
  int rc = kErrTimeout;
  if (slot->done) {
    rc = slot->status;
    if (rc == 0) {
      if (result != nullptr) *result = slot->result;
      if (answer_len != nullptr) *answer_len = slot->len;
      // The outputs are set even so: a 100-byte answer for a 64-byte buffer gives *answer_len 64
      // and kErrTruncated.
      if (slot->truncated) rc = kErrTruncated;
    }
  }
  // Freed under g_mu: from here a late answer finds no slot with its id, and nothing writes to the
  // caller's buffer any more.
  slot->used = false;
  return rc;
}

int on_indication(uint8_t service, IndicationFn fn, void* ctx) {
  if (service >= kServiceCount) return -1;
  std::lock_guard<std::mutex> lk(g_mu);
  g_callbacks[service] = Callback{fn, ctx};
  return 0;
}

}  // namespace simlink
