/*
 * Accepts clients on a Unix socket, cuts their bytes into frames and passes each request to the
 * handler registered for its service. Answers and indications go through queue(), which appends to
 * the connection's buffer and sends at once what the socket takes; the rest leaves on POLLOUT. A
 * send can drop the client, so code that goes on afterwards looks at c.fd again. The receive and
 * answer buffers are shared by all connections without a lock, which relies on everything running
 * on the loop's thread.
 */
#include "simulator/platform_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "simulator/loop.h"

namespace sim {
namespace {

using simlink::Header;
using simlink::kHeaderSize;
using simlink::kMaxFrame;
using simlink::kMaxPayload;

struct Conn {
  int fd;  // -1: free
  // Raised by drop(), so a PlatformRequest kept for a deferred answer stops matching once its
  // client is gone, even when the slot serves someone new.
  uint32_t generation;
  simlink::Assembler rx;
  uint8_t tx[kPlatformTxBuffer];
  size_t tx_fill;
};

struct Service {
  ServiceFn fn;
  void* ctx;
};

Conn g_conns[kMaxPlatformClients];
Service g_services[simlink::kServiceCount];
int g_listen_fd = -1;
char g_path[108];
uint64_t g_requests = 0;
uint8_t g_rx_chunk[kMaxFrame];
uint8_t g_answer[kMaxPayload];

void drop(Conn& c) {
  if (c.fd < 0) return;
  // Unwatched before the close, because the system may hand the same descriptor number to the next
  // socket.
  loop_unwatch(c.fd);
  ::close(c.fd);
  c.fd = -1;
  c.tx_fill = 0;
  ++c.generation;
}

void flush(Conn& c) {
  while (c.tx_fill > 0) {
    // Without MSG_NOSIGNAL a send to a closed peer would raise SIGPIPE, whose default action ends
    // the process.
    ssize_t w = ::send(c.fd, c.tx, c.tx_fill, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (w <= 0) {
      drop(c);
      return;
    }
    std::memmove(c.tx, c.tx + w, c.tx_fill - static_cast<size_t>(w));
    c.tx_fill -= static_cast<size_t>(w);
  }
  // POLLOUT is asked for only while bytes wait; an idle socket is nearly always writable and would
  // keep waking the loop.
  loop_set_events(c.fd, static_cast<short>(c.tx_fill > 0 ? POLLIN | POLLOUT : POLLIN));
}

// Queues one frame; false (and the client dropped) when it cannot take it.
bool queue(Conn& c, const Header& h, const void* payload) {
  if (c.fd < 0) return false;
  if (c.tx_fill + kHeaderSize + h.length > sizeof c.tx) {
    std::printf("iot-sim: platform client stuck, dropped\n");
    drop(c);
    return false;
  }
  simlink::encode_header(h, c.tx + c.tx_fill);
  if (h.length > 0) std::memcpy(c.tx + c.tx_fill + kHeaderSize, payload, h.length);
  c.tx_fill += kHeaderSize + h.length;
  flush(c);
  return c.fd >= 0;
}

int32_t serve_sim(const PlatformRequest& req, const uint8_t* payload, size_t len, uint8_t* answer,
                  size_t* answer_len, void*) {
  if (req.message != simlink::kSimPing) return simlink::kResultUnknownMessage;
  std::memcpy(answer, payload, len);
  *answer_len = len;
  return simlink::kResultOk;
}

void on_frame(const Header& h, const uint8_t* payload, void* ctx) {
  Conn& c = *static_cast<Conn*>(ctx);
  if (h.kind != simlink::kKindRequest) return;  // clients send requests only
  ++g_requests;
  PlatformRequest req;
  req.conn = static_cast<uint16_t>(&c - g_conns);
  req.generation = c.generation;
  req.id = h.id;
  req.service = h.service;
  req.message = h.message;
  size_t answer_len = 0;
  int32_t result = simlink::kResultUnknownService;
  if (h.service < simlink::kServiceCount && g_services[h.service].fn != nullptr) {
    result =
        g_services[h.service].fn(req, payload, h.length, g_answer, &answer_len, g_services[h.service].ctx);
  }
  // Nothing is sent now; the handler must keep a copy of req, a local here, for platform_answer().
  if (result == kAnswerLater) return;
  if (answer_len > kMaxPayload) answer_len = kMaxPayload;
  platform_answer(req, result, g_answer, answer_len);
}

void on_conn(int, short revents, void* ctx) {
  Conn& c = *static_cast<Conn*>(ctx);
  if (revents & POLLOUT) flush(c);
  if (c.fd < 0) return;
  // A hang-up or error also goes to read(), which hands over remaining bytes first and then
  // reports the end that drops the client.
  if (revents & (POLLIN | POLLHUP | POLLERR)) {
    ssize_t n = ::read(c.fd, g_rx_chunk, sizeof g_rx_chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      drop(c);
      return;
    }
    if (!simlink::assembler_feed(&c.rx, g_rx_chunk, static_cast<size_t>(n), on_frame, &c)) {
      std::printf("iot-sim: broken frame on the platform socket, client dropped\n");
      drop(c);
    }
  }
}

// Takes the first free slot. With all eight in use the ninth client is accepted and closed at
// once, so it sees an end instead of waiting in the backlog.
void on_listen(int fd, short, void*) {
  int cfd = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (cfd < 0) return;
  for (Conn& c : g_conns) {
    if (c.fd < 0) {
      c.fd = cfd;
      c.tx_fill = 0;
      // A half-received frame from the slot's previous client must not run into the new stream.
      simlink::assembler_reset(&c.rx);
      if (loop_watch(cfd, POLLIN, on_conn, &c) != 0) drop(c);
      return;
    }
  }
  ::close(cfd);  // all slots taken
}

}  // namespace

int platform_register(uint8_t service, ServiceFn fn, void* ctx) {
  if (service >= simlink::kServiceCount || service == simlink::kServiceSim) return -1;
  g_services[service] = Service{fn, ctx};
  return 0;
}

int platform_start(const char* machine_path) {
  if (std::strlen(machine_path) >= sizeof(sockaddr_un::sun_path)) return -1;
  std::snprintf(g_path, sizeof g_path, "%s", machine_path);
  // Static storage starts at 0, a valid descriptor number, so the slots need marking as free.
  for (Conn& c : g_conns) c.fd = -1;
  g_services[simlink::kServiceSim] = Service{serve_sim, nullptr};
  g_requests = 0;
  g_listen_fd = loop_listen_unix(g_path, on_listen);
  return g_listen_fd >= 0 ? 0 : -1;
}

void platform_stop() {
  for (Conn& c : g_conns) drop(c);
  loop_unlisten_unix(g_listen_fd, g_path);
  g_listen_fd = -1;
  // The ping handler goes too; platform_start() puts it back, while other services must register
  // again.
  for (Service& s : g_services) s = Service{nullptr, nullptr};
}

int platform_answer(const PlatformRequest& req, int32_t result, const void* payload, size_t len) {
  if (req.conn >= kMaxPlatformClients || len > kMaxPayload) return -1;
  Conn& c = g_conns[req.conn];
  if (c.fd < 0 || c.generation != req.generation) return -1;
  Header h;
  h.kind = simlink::kKindAnswer;
  h.service = req.service;
  h.message = req.message;
  h.length = static_cast<uint16_t>(len);
  h.id = req.id;
  h.result = result;
  return queue(c, h, payload) ? 0 : -1;
}

int platform_indicate(uint8_t service, uint16_t indication, const void* payload, size_t len) {
  if (len > kMaxPayload) return 0;
  Header h;
  h.kind = simlink::kKindIndication;
  h.service = service;
  h.message = indication;
  h.length = static_cast<uint16_t>(len);
  int n = 0;
  for (Conn& c : g_conns) {
    if (c.fd >= 0 && queue(c, h, payload)) ++n;
  }
  return n;
}

int platform_client_count() {
  int n = 0;
  for (const Conn& c : g_conns) n += c.fd >= 0 ? 1 : 0;
  return n;
}

uint64_t platform_request_count() { return g_requests; }

}  // namespace sim
