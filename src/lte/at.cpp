// The AT command channel to the modem and the readers of its replies.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "log/log.h"
#include "lte/lte.h"
#include "lte/lte_hooks.h"
#include "platform/os.h"

namespace {

// Serialises every exchange: replies of different threads would otherwise mix on the device.
std::mutex at_smd7_mutex;

// Characters of the command's end that the echo check leaves out ("\r\n" and one more).
constexpr size_t kEchoTail = 3;

int exchange(const char* cmd, char* reply, int size, int wait_ms, bool log_silence) {
  if (cmd == nullptr || reply == nullptr) {
    mlog(0, "%d/%s --\n", __LINE__, __func__);
    return 0;
  }
  platform::Path dev = platform::path(kAtDevice);
  int fd = ::open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    mlog(0, "%d/%s -- open[%s] failed\n", __LINE__, __func__, kAtDevice);
    return 0;
  }
  const size_t cmd_len = std::strlen(cmd);
  int result = static_cast<int>(::write(fd, cmd, cmd_len));
  const size_t room = size > 0 ? static_cast<size_t>(size) : 0;
  const size_t echo_len = cmd_len > kEchoTail ? cmd_len - kEchoTail : 0;
  size_t kept = 0;
  while (kept < room) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, wait_ms);
    if (ready <= 0) {
      if (ready == 0 && log_silence) mlog(0, "%d/%s --%s---\n", __LINE__, __func__, cmd);
      break;
    }
    ssize_t got = ::read(fd, reply + kept, room - kept);
    result = static_cast<int>(got);
    if (got <= 0) {
      // A hung-up or failed device never becomes readable again: waiting on would spin.
      if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (got == 0 || errno != EAGAIN)) break;
      continue;
    }
    const char* fresh = reply + kept;
    kept += static_cast<size_t>(got);
    bool echo = static_cast<size_t>(got) >= echo_len && std::memcmp(fresh, cmd, echo_len) == 0;
    if (!echo) break;
  }
  if (kept < room) reply[kept] = '\0';
  ::close(fd);
  return result;
}

// strtol that never overflows into undefined behaviour; *end at the first unused character.
long read_number(const char* s, const char** end) {
  char* e = nullptr;
  errno = 0;
  long v = std::strtol(s, &e, 10);
  *end = e;
  return v;
}

}  // namespace

int exec_at(const char* cmd, char* reply, int size) {
  std::lock_guard<std::mutex> lock(at_smd7_mutex);
  return exchange(cmd, reply, size, lte_hooks::at_wait_ms(), false);
}

int exec_at_timeout(const char* cmd, char* reply, int size, int wait_s) {
  int ms = wait_s > 0 && wait_s < INT_MAX / 1000 ? wait_s * 1000 : 0;
  return exchange(cmd, reply, size, ms, true);
}

// "+CSQ: 23,99\r\n"
int at_parse_csq(const char* reply, int* rssi, int* ber) {
  if (reply == nullptr) return 0;
  const char* p = std::strstr(reply, "+CSQ:");
  if (p == nullptr) return 0;
  p += 5;
  const char* end = nullptr;
  long a = read_number(p, &end);
  if (end == p) return 0;
  p = end;
  while (*p == ' ') ++p;
  if (*p != ',') return 0;
  ++p;
  long b = read_number(p, &end);
  if (end == p) return 0;
  if (rssi != nullptr) *rssi = static_cast<int>(a < INT_MIN ? INT_MIN : (a > INT_MAX ? INT_MAX : a));
  if (ber != nullptr) *ber = static_cast<int>(b < INT_MIN ? INT_MIN : (b > INT_MAX ? INT_MAX : b));
  return 1;
}

// "+LCTSN:\"MG2307150012345\"\r\nOK\r\n"
int at_parse_lctsn(const char* reply, char* out, int out_size) {
  if (reply == nullptr || out == nullptr || out_size <= 0) return 0;
  const char* p = std::strstr(reply, "+LCTSN:");
  if (p == nullptr) return 0;
  constexpr size_t kValueOffset = 8;
  if (std::strlen(p) < kValueOffset) return 0;
  const char* sn = p + kValueOffset;
  int n = 0;
  while (n < kSnMaxChars && sn[n] != '\0' && sn[n] != '"') ++n;
  if (sn[n] != '"') return 0;
  int copy = n < out_size - 1 ? n : out_size - 1;
  std::memcpy(out, sn, static_cast<size_t>(copy));
  out[copy] = '\0';
  return copy;
}

// "+CGDCONT: 1,\"IP\",\"cmnet\",...\r\n+CGDCONT: 2,..."
int at_cgdcont_duplicate(const char* reply) {
  if (reply == nullptr) return 0;
  constexpr int kContexts = 8;
  constexpr size_t kResume = 11;  // search on from inside the match, before its ','
  const char* pos = reply;
  for (int n = 1; n <= kContexts; ++n) {
    char key[24];
    std::snprintf(key, sizeof key, "+CGDCONT: %d,", n);
    const char* hit = std::strstr(pos, key);
    if (hit == nullptr) return 0;
    pos = hit + kResume;
    if (std::strstr(pos, key) != nullptr) return n;
  }
  return 0;
}

int at_psrat_standard(const char* reply) {
  if (reply == nullptr || reply[0] == '\0') return 0;
  if (std::strstr(reply, "ERROR") != nullptr || std::strstr(reply, "PSRAT:NONE") != nullptr) return 0;
  if (std::strstr(reply, "PSRAT") == nullptr) return 0;
  struct Tech {
    const char* name;
    int standard;
  };
  // First match wins, in this order (the LTE names come before the CDMA ones that EVDO shares).
  static constexpr Tech kTechs[] = {
      {"LTE", 3},   {"TD LTE", 3},    {"+PSRAT:TDD LTE", 3}, {"TDSCDMA", 3}, {"FDD LTE", 3},
      {"HSPA+", 2}, {"HSUPA", 2},     {"HSDPA", 2},          {"WCDMA", 2},   {"EVDO", 1},
      {"CDMA", 1},  {"CDMA&EVDO", 1}, {"EHRPD", 1},          {"GPRS", 1},    {"GSM", 1},
      {"EDGE", 1},
  };
  for (const Tech& t : kTechs) {
    if (std::strstr(reply, t.name) != nullptr) return t.standard;
  }
  return 0;
}
