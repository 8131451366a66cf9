// iot-tap: records a real bike's serial line into pcapng, the format of `iot-sim --capture`, for
// Wireshark with tools/wireshark/iotsvr.lua.
//
//   iot-tap [--port NAME] [--baud N] [--gap-ms N] -w FILE.pcapng --from-unit DEV [--to-unit DEV]
//   iot-tap [--port NAME] [--baud N] [--gap-ms N] -w FILE.pcapng --line DEV
//
// A tap cable gives each direction of a UART its own receiver: --from-unit is the device that
// hears the unit's transmit line, --to-unit the one that hears its receive line, and every packet
// carries that direction. --line records one device whose direction is not known (a shared bus,
// a single sniffer). The devices are opened read-only and set to raw 8N1 at the port's speed;
// nothing is ever written to them. A packet is one burst: the bytes of a device until it has been
// quiet for the gap (default 5 ms) or a packet's buffer (4 KiB) is full, stamped with the time
// its first byte was read. Runs until Ctrl-C (or SIGTERM); the packet count goes to stderr.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "simulator/pcapng.h"

namespace {

constexpr size_t kBurstMax = 4096;  // bytes of one packet; a longer burst goes on in the next
constexpr int kDefaultGapMs = 5;
constexpr int kCountEveryMs = 500;  // how often the count on stderr is refreshed

struct PortRole {
  const char* name;
  uint16_t linktype;
  unsigned baud;
  const char* role;
};
constexpr PortRole kPorts[] = {
    {"ttyHSL1", pcapng::kLinkBikeBus, 38400, "bike bus"},
    {"ttyHSL2", pcapng::kLinkMcu, 38400, "MCU link and BLE chip DFU"},
    {"ttyHSL3", pcapng::kLinkFactory, 115200, "factory port"},
    {"smd7", pcapng::kLinkModemAt, 0, "modem AT channel"},
};

struct Speed {
  unsigned baud;
  speed_t code;
};
constexpr Speed kSpeeds[] = {
    {1200, B1200},     {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
    {38400, B38400},   {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},
    {921600, B921600}, {1000000, B1000000}, {2000000, B2000000}, {3000000, B3000000}, {4000000, B4000000}};

struct Source {
  const char* path = nullptr;
  pcapng::Dir dir = pcapng::Dir::kUnknown;
  int fd = -1;
  uint8_t buf[kBurstMax];
  size_t len = 0;
  uint64_t first_ns = 0;  // when the burst's first byte was read
  uint64_t last_ms = 0;   // monotonic time of its last byte
};

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

constexpr const char kUsage[] =
    "usage: iot-tap [--port NAME] [--baud N] [--gap-ms N] -w FILE.pcapng --from-unit DEV [--to-unit DEV]\n"
    "       iot-tap [--port NAME] [--baud N] [--gap-ms N] -w FILE.pcapng --line DEV\n"
    "\n"
    "  -w, --write FILE   the capture (pcapng; read it with tshark -X "
    "lua_script:tools/wireshark/iotsvr.lua)\n"
    "  --from-unit DEV    the device that hears the unit's transmit line\n"
    "  --to-unit DEV      the device that hears the unit's receive line\n"
    "  --line DEV         one device, direction unknown (instead of the two above)\n"
    "  --port NAME        the unit's port: ttyHSL1 (bike bus, default), ttyHSL2 (MCU line),\n"
    "                     ttyHSL3 (factory port), smd7; chooses the link type and the speed\n"
    "  --baud N           line speed (default: the port's, 38400 or 115200)\n"
    "  --gap-ms N         a burst ends after the line is quiet this long (default 5)\n"
    "Devices are opened read-only; nothing is written to them. Ctrl-C ends the capture.\n";

uint64_t mono_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

bool open_line(Source* s, speed_t speed) {
  s->fd = ::open(s->path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (s->fd < 0) {
    std::fprintf(stderr, "iot-tap: cannot open %s: %s\n", s->path, std::strerror(errno));
    return false;
  }
  termios t{};
  if (::tcgetattr(s->fd, &t) != 0) {
    std::fprintf(stderr, "iot-tap: %s is not a serial line: %s\n", s->path, std::strerror(errno));
    return false;
  }
  ::cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | HUPCL);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (speed != B0) {
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
  }
  if (::tcsetattr(s->fd, TCSANOW, &t) != 0) {
    std::fprintf(stderr, "iot-tap: cannot set %s up: %s\n", s->path, std::strerror(errno));
    return false;
  }
  ::tcflush(s->fd, TCIFLUSH);  // what waited before the capture started is not part of it
  return true;
}

void flush_burst(pcapng::Writer* w, Source* s) {
  if (s->len == 0) return;
  if (!pcapng::packet(w, 0, s->first_ns, s->dir, s->buf, s->len)) {
    std::fprintf(stderr, "\niot-tap: cannot write the capture: %s\n", std::strerror(errno));
    g_stop = 1;
  }
  s->len = 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* out_path = nullptr;
  const PortRole* port = &kPorts[0];
  long baud = -1;
  long gap_ms = kDefaultGapMs;
  Source sources[2];
  int count = 0;
  bool line_given = false;

  static const option kOptions[] = {
      {"write", required_argument, nullptr, 'w'},
      {"from-unit", required_argument, nullptr, 'f'},
      {"to-unit", required_argument, nullptr, 't'},
      {"line", required_argument, nullptr, 'l'},
      {"port", required_argument, nullptr, 'p'},
      {"baud", required_argument, nullptr, 'b'},
      {"gap-ms", required_argument, nullptr, 'g'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  for (int c; (c = ::getopt_long(argc, argv, "w:h", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'w':
        out_path = optarg;
        break;
      case 'f':
      case 't':
      case 'l':
        if (count == 2 || (c == 'l' && count > 0) || line_given) {
          std::fputs("iot-tap: --line takes one device alone; --from-unit and --to-unit one each\n", stderr);
          return 2;
        }
        sources[count].path = optarg;
        sources[count].dir = c == 'f'   ? pcapng::Dir::kFromUnit
                             : c == 't' ? pcapng::Dir::kToUnit
                                        : pcapng::Dir::kUnknown;
        line_given = c == 'l';
        ++count;
        break;
      case 'p':
        port = nullptr;
        for (const PortRole& p : kPorts) {
          if (std::strcmp(p.name, optarg) == 0) port = &p;
        }
        if (port == nullptr) {
          std::fprintf(stderr, "iot-tap: no port %s (ttyHSL1, ttyHSL2, ttyHSL3, smd7)\n", optarg);
          return 2;
        }
        break;
      case 'b':
        baud = std::strtol(optarg, nullptr, 10);
        break;
      case 'g':
        gap_ms = std::strtol(optarg, nullptr, 10);
        if (gap_ms < 1 || gap_ms > 10000) {
          std::fputs("iot-tap: --gap-ms takes 1 to 10000\n", stderr);
          return 2;
        }
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      default:
        std::fputs(kUsage, stderr);
        return 2;
    }
  }
  if (out_path == nullptr || count == 0 || optind != argc ||
      (count == 2 && sources[0].dir == sources[1].dir)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  unsigned line_baud = baud >= 0 ? static_cast<unsigned>(baud) : port->baud;
  speed_t speed = B0;
  if (line_baud != 0) {
    for (const Speed& s : kSpeeds) {
      if (s.baud == line_baud) speed = s.code;
    }
    if (speed == B0) {
      std::fprintf(stderr, "iot-tap: no standard speed %u baud\n", line_baud);
      return 2;
    }
  }
  for (int i = 0; i < count; ++i) {
    if (!open_line(&sources[i], speed)) return 1;
  }

  pcapng::Writer w;
  if (!pcapng::open(&w, out_path)) {
    std::fprintf(stderr, "iot-tap: cannot write %s: %s\n", out_path, std::strerror(errno));
    return 1;
  }
  char desc[pcapng::kMaxText];
  if (line_baud != 0) {
    std::snprintf(desc, sizeof desc, "%s, %s, %u baud 8N1 (iot-tap %s%s%s)", port->name, port->role,
                  line_baud, sources[0].path, count == 2 ? " + " : "", count == 2 ? sources[1].path : "");
  } else {
    std::snprintf(desc, sizeof desc, "%s, %s (iot-tap %s)", port->name, port->role, sources[0].path);
  }
  if (pcapng::add_interface(&w, port->linktype, port->name, desc, line_baud) != 0) {
    std::fprintf(stderr, "iot-tap: cannot write %s: %s\n", out_path, std::strerror(errno));
    return 1;
  }

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &sa, nullptr);

  std::fprintf(stderr, "iot-tap: recording %s at %u baud into %s; Ctrl-C ends\n", port->name, line_baud,
               out_path);
  uint64_t shown = ~0ULL, shown_at = 0;
  int rc = 0;
  while (!g_stop) {
    pollfd pfd[2];
    int timeout = -1;
    uint64_t now = mono_ms();
    for (int i = 0; i < count; ++i) {
      pfd[i] = {sources[i].fd, POLLIN, 0};
      if (sources[i].len > 0) {
        uint64_t due = sources[i].last_ms + static_cast<uint64_t>(gap_ms);
        int left = due > now ? static_cast<int>(due - now) : 0;
        if (timeout < 0 || left < timeout) timeout = left;
      }
    }
    if (shown != w.packets) {
      int left = static_cast<int>(shown_at + kCountEveryMs > now ? shown_at + kCountEveryMs - now : 0);
      if (timeout < 0 || left < timeout) timeout = left;
    }
    int n = ::poll(pfd, static_cast<nfds_t>(count), timeout);
    if (n < 0 && errno != EINTR) {
      std::perror("iot-tap: poll");
      rc = 1;
      break;
    }
    now = mono_ms();
    for (int i = 0; i < count && n > 0; ++i) {
      Source& s = sources[i];
      if ((pfd[i].revents & (POLLERR | POLLNVAL)) != 0) {
        std::fprintf(stderr, "\niot-tap: %s failed\n", s.path);
        g_stop = 1;
        rc = 1;
        continue;
      }
      if ((pfd[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      uint64_t at = pcapng::now_ns();
      ssize_t k = ::read(s.fd, s.buf + s.len, sizeof s.buf - s.len);
      if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (k <= 0) {
        // a USB adapter pulled out, or a hang-up: nothing more comes from this line
        std::fprintf(stderr, "\niot-tap: %s: %s\n", s.path, k < 0 ? std::strerror(errno) : "closed");
        g_stop = 1;
        rc = 1;
        continue;
      }
      if (s.len == 0) s.first_ns = at;
      s.len += static_cast<size_t>(k);
      s.last_ms = now;
      if (s.len == sizeof s.buf) flush_burst(&w, &s);
    }
    for (int i = 0; i < count; ++i) {
      if (sources[i].len > 0 && now >= sources[i].last_ms + static_cast<uint64_t>(gap_ms))
        flush_burst(&w, &sources[i]);
    }
    if (shown != w.packets && now >= shown_at + kCountEveryMs) {
      std::fprintf(stderr, "\riot-tap: %llu packets", static_cast<unsigned long long>(w.packets));
      shown = w.packets;
      shown_at = now;
    }
  }
  for (int i = 0; i < count; ++i) {
    flush_burst(&w, &sources[i]);
    ::close(sources[i].fd);
  }
  pcapng::close(&w);
  std::fprintf(stderr, "\riot-tap: %llu packets in %s\n", static_cast<unsigned long long>(w.packets),
               out_path);
  return w.failed ? 1 : rc;
}
