/*
 * Sends one-line requests over a Unix stream socket and turns the length-framed replies into a
 * result code and a body. call() fixes one deadline and hands it to call_once(), which opens a
 * fresh connection for each round, so a chain of "again" replies shares a single time budget.
 * status() and port_read() build on call() and turn its failures into empty results. No state is
 * kept between calls.
 */
#include "simulator/ctl_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "simulator/control.h"

namespace simctl {
namespace {

using Clock = std::chrono::steady_clock;

// Gives poll's result, or 0 once the deadline has passed. The time left is worked out again on
// each turn, so a run of signals cannot stretch the wait.
int wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int call_once(const std::string& root, const std::string& request, std::string* body,
              Clock::time_point deadline) {
  if (body != nullptr) body->clear();
  std::string path = root + sim::kCtlSocketUnitPath;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A line feed inside the request would reach the server as two requests. A path that does not
  // fit with its terminator is refused, since snprintf would cut it to a different path.
  if (path.size() >= sizeof addr.sun_path || request.find('\n') != std::string::npos) return kUnreachable;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kUnreachable;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return kUnreachable;
  }
  std::string line = request + "\n";
  size_t sent = 0;
  while (sent < line.size()) {
    if (wait_fd(fd, POLLOUT, deadline) <= 0) break;
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; a plain write would raise SIGPIPE and
    // could end the calling process.
    ssize_t w = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    sent += static_cast<size_t>(w);
  }
  std::string reply;
  size_t want = std::string::npos;  // header + body length, once the header is in
  int kind = kUnreachable;
  char buf[65536];
  // Skipped when the request was not sent in full. Until the header line is in, want stays npos
  // and reading goes on; after that the total length decides.
  while (sent == line.size() && (want == std::string::npos || reply.size() < want)) {
    if (wait_fd(fd, POLLIN, deadline) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
    size_t nl = reply.find('\n');
    if (want == std::string::npos && nl != std::string::npos) {
      std::string head = reply.substr(0, nl);
      size_t sp = head.find(' ');
      if (sp == std::string::npos) break;
      std::string word = head.substr(0, sp);
      char* end = nullptr;
      unsigned long long len = std::strtoull(head.c_str() + sp + 1, &end, 10);
      if ((word != "ok" && word != "err") || *end != '\0') break;
      kind = word == "ok" ? kOk : kErrReply;
      // For "ok 5\nhello" the line feed is at 4, so want is 4 + 1 + 5 = 10, the size of the whole
      // reply.
      want = nl + 1 + static_cast<size_t>(len);
    }
  }
  ::close(fd);
  // kind may already say kOk when the peer closes or time runs out in mid-body, so the length is
  // checked before it is believed.
  if (want == std::string::npos || reply.size() < want) return kUnreachable;
  if (body != nullptr) *body = reply.substr(reply.find('\n') + 1, want - reply.find('\n') - 1);
  return kind;
}

}  // namespace

int call(const std::string& root, const std::string& request, std::string* body,
         std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string own;
  std::string* b = body != nullptr ? body : &own;
  int rc = call_once(root, request, b, deadline);
  // "again REQUEST\n": the model waits on the unit; ask REQUEST after a short pause
  while (rc == kOk && b->size() > kAgain.size() + 1 && b->compare(0, kAgain.size(), kAgain) == 0 &&
         b->back() == '\n' && b->find('\n') == b->size() - 1 && Clock::now() < deadline) {
    // "again status\n" has 13 characters and the prefix 6, so 13 - 6 - 1 = 6 characters remain:
    // "status". It is a copy because call_once() clears *b.
    std::string next = b->substr(kAgain.size(), b->size() - kAgain.size() - 1);
    ::poll(nullptr, 0, static_cast<int>(kAgainPause.count()));
    rc = call_once(root, next, b, deadline);
  }
  return rc;
}

std::map<std::string, std::string> parse_kv(const std::string& body) {
  std::map<std::string, std::string> kv;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    // Splits at the first '=', so "a=b=c" maps a to "b=c". A repeated key keeps its last value,
    // and lines without '=' are skipped.
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

std::map<std::string, std::string> status(const std::string& root) {
  std::string body;
  if (call(root, "status", &body) != kOk) return {};
  return parse_kv(body);
}

std::string port_read(const std::string& root, const std::string& port, uint64_t from, uint64_t* next) {
  std::string body;
  // Set before the call so that on failure the caller's offset stays put and the same range can be
  // asked for again.
  if (next != nullptr) *next = from;
  if (call(root, "port-read " + port + " " + std::to_string(from), &body) != kOk) return {};
  std::istringstream in(body);
  // The body is two decimal offsets and then the hex text, which may be absent; the result is then
  // empty and *next still becomes end.
  unsigned long long start = 0;
  unsigned long long end = 0;
  std::string hex;
  in >> start >> end >> hex;
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = nibble(hex[i]);
    int lo = nibble(hex[i + 1]);
    // One bad digit discards the whole chunk and leaves *next at from, so no bytes are lost to a
    // half-decoded reply.
    if (hi < 0 || lo < 0) return {};
    bytes.push_back(static_cast<char>((hi << 4) | lo));
  }
  if (next != nullptr) *next = end;
  return bytes;
}

std::string to_hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps the table index non-negative for bytes from 0x80 up: 0xAF gives index
  // 10, then 15.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

}  // namespace simctl
