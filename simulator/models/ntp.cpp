// The time responder: an NTP server on a loopback UDP port that answers the unit's time requests
// (simulator/ntp_answer.h) with the machine's clock plus an offset, so a demo or a test can move
// the unit's clock on purpose. The socket is opened before the sandbox is laid out: the sample
// iot.ini names it as NtpServer1. A kept sandbox keeps its iot.ini, so the port it names is taken
// again when free.
//
//   iot-sim ctl model ntp offset SECONDS   answers carry the machine's clock + SECONDS (may be < 0)
//   iot-sim ctl model ntp silent|talk      requests go unanswered / are answered again
//   iot-sim ctl model ntp status           port, offset, silent, requests, answered, ignored
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "simulator/loop.h"
#include "simulator/model.h"
#include "simulator/ntp_answer.h"
#include "simulator/sandbox.h"

namespace {

constexpr const char kIni[] = "/iot/conf/iot.ini";
constexpr const char kIniEntry[] = "NtpServer1=127.0.0.1:";
constexpr size_t kIniScan = 8192;  // iot.ini is far smaller; a longer one is read in part
constexpr int kMaxPerWake = 16;    // datagrams taken per readable event before others get a turn
constexpr int64_t kMaxOffset = int64_t{100} * 365 * 24 * 3600;

struct State {
  int fd = -1;
  uint16_t port = 0;
  int64_t offset = 0;  // seconds added to the machine's clock
  bool silent = false;
  uint64_t requests = 0, answered = 0, ignored = 0;
};
State g;

// The port of "NtpServer1=127.0.0.1:P" at the start of a line of a kept iot.ini, or 0.
uint16_t port_in_ini() {
  static char buf[kIniScan + 1];
  const int fd = ::open(sim::world_path(kIni).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = ::read(fd, buf, kIniScan);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  for (const char* p = std::strstr(buf, kIniEntry); p != nullptr; p = std::strstr(p + 1, kIniEntry)) {
    if (p != buf && p[-1] != '\n') continue;
    char* end = nullptr;
    const long v = std::strtol(p + sizeof kIniEntry - 1, &end, 10);
    if (end != p + sizeof kIniEntry - 1 && v > 0 && v <= 0xFFFF) return static_cast<uint16_t>(v);
    return 0;
  }
  return 0;
}

int bind_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  g.port = ntohs(a.sin_port);
  return fd;
}

sim::NtpStamp now_stamp() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  t.tv_sec = static_cast<time_t>(static_cast<int64_t>(t.tv_sec) + g.offset);
  return sim::ntp_stamp(t);
}

void on_readable(int fd, short, void*) {
  // One byte more than a request: a longer datagram arrives cut and is refused by its length.
  uint8_t req[sim::kNtpPacketSize + 1];
  uint8_t ans[sim::kNtpPacketSize];
  for (int i = 0; i < kMaxPerWake; ++i) {
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    const ssize_t n = ::recvfrom(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) return;  // EAGAIN: all taken
    ++g.requests;
    const sim::NtpStamp received = now_stamp();
    if (g.silent || sim::ntp_answer(req, static_cast<size_t>(n), received, now_stamp(), ans) == 0) {
      ++g.ignored;
      continue;
    }
    if (::sendto(fd, ans, sizeof ans, 0, reinterpret_cast<sockaddr*>(&from), flen) ==
        static_cast<ssize_t>(sizeof ans)) {
      ++g.answered;
    } else {
      ++g.ignored;
    }
  }
}

bool prepare(const sim::World& w) {
  const uint16_t kept = w.ntp_port == 0 ? port_in_ini() : 0;
  g.fd = bind_loopback(w.ntp_port != 0 ? w.ntp_port : kept);
  if (g.fd < 0 && kept != 0) {
    std::printf("iot-sim: ntp: port %u that iot.ini names is taken; iot.ini must be edited\n",
                static_cast<unsigned>(kept));
    g.fd = bind_loopback(0);
  }
  if (g.fd < 0) {
    std::fprintf(stderr, "iot-sim: ntp: no loopback UDP port: %s\n", std::strerror(errno));
    return false;
  }
  char line[64];
  std::snprintf(line, sizeof line, "%s%u", kIniEntry, static_cast<unsigned>(g.port));
  if (sim::sandbox_ini_add(line) != 0) {
    std::fprintf(stderr, "iot-sim: ntp: no room in the sample iot.ini\n");
    return false;
  }
  std::printf("iot-sim: ntp responder on 127.0.0.1:%u\n", static_cast<unsigned>(g.port));
  return true;
}

bool start(const sim::World&) {
  if (sim::loop_watch(g.fd, POLLIN, on_readable, nullptr) != 0) {
    std::fprintf(stderr, "iot-sim: ntp: no loop watch left\n");
    return false;
  }
  return true;
}

void stop() {
  if (g.fd < 0) return;
  sim::loop_unwatch(g.fd);
  ::close(g.fd);
  g.fd = -1;
}

int control(int argc, char** argv, char* out, size_t cap, size_t* len) {
  const char* cmd = argc > 0 ? argv[0] : "";
  if (std::strcmp(cmd, "offset") == 0 && argc == 2) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(argv[1], &end, 10);
    if (errno != 0 || end == argv[1] || *end != '\0' || v > kMaxOffset || v < -kMaxOffset) {
      return sim::model_reply(out, cap, len, -1, "offset: whole seconds, at most 100 years either way\n");
    }
    g.offset = v;
    return sim::model_reply(out, cap, len, 0, "offset %" PRId64 "\n", g.offset);
  }
  if ((std::strcmp(cmd, "silent") == 0 || std::strcmp(cmd, "talk") == 0) && argc == 1) {
    g.silent = cmd[0] == 's';
    return sim::model_reply(out, cap, len, 0, "%s\n", cmd);
  }
  if (std::strcmp(cmd, "status") == 0 && argc == 1) {
    return sim::model_reply(out, cap, len, 0,
                            "port=%u\noffset=%" PRId64 "\nsilent=%d\nrequests=%" PRIu64 "\nanswered=%" PRIu64
                            "\nignored=%" PRIu64 "\n",
                            static_cast<unsigned>(g.port), g.offset, g.silent ? 1 : 0, g.requests, g.answered,
                            g.ignored);
  }
  return sim::model_reply(out, cap, len, -1, "usage: model ntp offset SECONDS | silent | talk | status\n");
}

const sim::Model kNtp = {"ntp", start, nullptr, nullptr, control, stop, prepare};

}  // namespace

SIM_MODEL(kNtp)
