/*
 * Sets the unit's clock from a time server and reports whether the cloud session is usable. The
 * thread tries the configured servers in order, each through sntp_start, which splits the setting,
 * resolves the host, connects a datagram socket and leaves the request and answer to exchange. A
 * failure at any step gives 0 and moves the thread on to the next server; the first success ends
 * it. The online checks are separate and only read the state of the MQTT session and the WAN link.
 */
#include "cloud/sntp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cloud/links.h"
#include "cloud/mqtt.h"
#include "config/config.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/os.h"
#include "platform/thread.h"

namespace {

constexpr size_t kServerSize = 64;
constexpr int kHeaderDumpPerLine = 16;
constexpr uint8_t kClientHeader = 0x0B;  // leap 0, version 1, mode 3
constexpr int kModeServer = 4;
constexpr int kModeBroadcast = 5;
constexpr size_t kOffTransmit = 40;

// Names and addresses of public time services, in the order they are tried.
constexpr const char* kDefaultServers[kNtpServerCount] = {
    "time.cloudflare.com", "time.google.com", "pool.ntp.org", "time.windows.com", "162.159.200.1",
    "216.239.35.0",        "129.6.15.28",     "132.163.96.1", "203.107.6.88",     "ntp.aliyun.com",
};

std::atomic<int> g_wait_ms{1000};

// "host" or "host:port" into host and port; false when the port is not a number 1..65535.
bool split_server(const char* server, char* host, size_t host_size, uint16_t* port) {
  // The last colon separates the port: "pool.ntp.org:1123" gives the host "pool.ntp.org" and port
  // 1123. An empty host, or one that leaves no room for the terminator, is refused.
  const char* colon = std::strrchr(server, ':');
  size_t n = colon != nullptr ? static_cast<size_t>(colon - server) : std::strlen(server);
  if (n == 0 || n >= host_size) return false;
  std::memcpy(host, server, n);
  host[n] = '\0';
  if (colon == nullptr) {
    *port = kNtpPort;
    return true;
  }
  char* end = nullptr;
  long v = std::strtol(colon + 1, &end, 10);
  // Refuses "host:" (no digits), "host:12x" (text after the number) and "host:70000" (out of
  // range).
  if (end == colon + 1 || *end != '\0' || v < 1 || v > 0xFFFF) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

// The server's IPv4 address. A dotted address is taken as it is: the resolver allocates on every
// call, and a unit whose servers do not answer asks again every pass for as long as it runs.
bool resolve(const char* host, uint16_t port, sockaddr_in* out) {
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  if (::inet_pton(AF_INET, host, &out->sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    // The hints limit the answer to IPv4 datagram entries, and only the first entry of the list is
    // used.
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return false;
    bool ok = res->ai_family == AF_INET && res->ai_addrlen >= sizeof(sockaddr_in);
    // copied out, not cast: ai_addr is only as aligned as a sockaddr (ARMv7 -Wcast-align)
    if (ok)
      std::memcpy(&out->sin_addr,
                  reinterpret_cast<const uint8_t*>(res->ai_addr) + offsetof(sockaddr_in, sin_addr),
                  sizeof out->sin_addr);
    freeaddrinfo(res);
    if (!ok) return false;
  }
  out->sin_port = htons(port);
  return true;
}

bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A timeout, a failed poll and an event without POLLIN all count as not readable.
  return ::poll(&p, 1, g_wait_ms.load(std::memory_order_relaxed)) > 0 && (p.revents & POLLIN) != 0;
}

void log_header(const char* host, const uint8_t* b) {
  // Three characters per byte: a row of 16 takes 48 and the terminator fits in the 50.
  char line[kHeaderDumpPerLine * 3 + 2];
  mlog(0, "%d:%s   host:%s mode error \n", __LINE__, "sntp_start", host);
  for (int row = 0; row < kNtpPacketLen; row += kHeaderDumpPerLine) {
    int n = 0;
    for (int i = 0; i < kHeaderDumpPerLine; ++i) {
      n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "%02X ", b[row + i]);
    }
    mlog(0, "%s\n", line);
  }
}

// Steps 3 to 6 of an exchange on a connected socket.
int exchange(int fd, const char* host, int hour_offset) {
  uint8_t req[kNtpPacketLen] = {};
  req[0] = kClientHeader;
  // The protocol counts seconds from 1900, most significant byte first: Unix time 0 becomes
  // 2208988800 and is sent as 83 AA 7E 80. The fraction after it stays zero.
  uint32_t now = static_cast<uint32_t>(platform::wall_seconds()) + kNtpEpochOffset;
  req[kOffTransmit] = static_cast<uint8_t>(now >> 24);
  req[kOffTransmit + 1] = static_cast<uint8_t>(now >> 16);
  req[kOffTransmit + 2] = static_cast<uint8_t>(now >> 8);
  req[kOffTransmit + 3] = static_cast<uint8_t>(now);
  if (::send(fd, req, sizeof req, 0) != static_cast<ssize_t>(sizeof req)) return 0;

  bool ready = false;
  // Waits up to three times, about 3 seconds with the default wait, and stops at the first packet.
  for (int i = 0; i < kNtpWaits && !ready; ++i) ready = wait_readable(fd);
  if (!ready) return 0;
  uint8_t ans[kNtpRecvMax];
  ssize_t got = ::recv(fd, ans, sizeof ans, 0);
  // A failed receive counts as no bytes, because got is used below as an offset into ans.
  if (got < 0) got = 0;
  // After a short first packet there is one more wait, and what then arrives is appended. Fewer
  // than 48 bytes in total is a failure.
  if (got < kNtpPacketLen && wait_readable(fd)) {
    ssize_t more = ::recv(fd, ans + got, sizeof ans - static_cast<size_t>(got), 0);
    if (more > 0) got += more;
  }
  if (got < kNtpPacketLen) return 0;

  // The mode is the low three bits of the first byte: 0x24 gives 4, a server's answer, and is
  // accepted.
  int mode = ans[0] & 0x07;
  if (mode != kModeServer && mode != kModeBroadcast) {
    log_header(host, ans);
    return 0;
  }
  uint32_t secs = (static_cast<uint32_t>(ans[kOffTransmit]) << 24) |
                  (static_cast<uint32_t>(ans[kOffTransmit + 1]) << 16) |
                  (static_cast<uint32_t>(ans[kOffTransmit + 2]) << 8) | ans[kOffTransmit + 3];
  timespec t{};
  // Calculated in signed 64 bits, so a negative hour offset works too. 3908988800 becomes
  // 1700000000, and with an hour offset of 1 it becomes 1700003600.
  t.tv_sec = static_cast<time_t>(static_cast<int64_t>(secs) - kNtpEpochOffset +
                                 static_cast<int64_t>(hour_offset) * 3600);
  t.tv_nsec = 0;
  // A clock that could not be set counts as a failed exchange, so the caller goes on to the next
  // server.
  if (platform::set_wall(t) != 0) {
    mlog(0, "%d:%s   host:%s settimeofday \n", __LINE__, "sntp_start", host);
    return 0;
  }
  mlog(2, "%d:%s   host:%s get time ok \n", __LINE__, "sntp_start", host);
  return 1;
}

void stnp_handle_loop() {
  for (;;) {
    for (int i = 0; i < kNtpServerCount; ++i) {
      char server[kServerSize];
      // Read again on every pass, so the thread asks the configuration each time rather than
      // keeping its own list. An entry set to empty text is skipped.
      get_ntp_server(i, server, sizeof server);
      if (server[0] != '\0' && sntp_start(server, 0) == 1) return;
    }
    platform::sleep_ms(kNtpPassPauseMs);
  }
}

}  // namespace

void get_ntp_server(int index, char* out, int size) {
  if (out == nullptr || size <= 0) return;
  // An index outside the table leaves an empty string, which the thread's loop skips. Index 0
  // reads NtpServer1.
  out[0] = '\0';
  if (index < 0 || index >= kNtpServerCount) return;
  char key[16];
  std::snprintf(key, sizeof key, "NtpServer%d", index + 1);
  iniGetString(kIniSection, key, out, size, kDefaultServers[index]);
}

void load_sntp() {
  int rc = platform::start_thread("iot-sntp", stnp_handle_loop);
  if (rc != 0) mlog(0, "%d/%s time sync thread not started: %d\n", __LINE__, __func__, rc);
}

int sntp_start(const char* server, int hour_offset) {
  if (server == nullptr) return 0;
  char host[kServerSize];
  uint16_t port = 0;
  sockaddr_in addr{};
  if (!split_server(server, host, sizeof host, &port) || !resolve(host, port, &addr)) return 0;
  int result = 0;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A connected datagram socket only receives from the server asked: another host's packet
  // cannot set the clock.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    result = exchange(fd, host, hour_offset);
  }
  // Also reached when connect failed, so the socket is closed on each path that opened one.
  if (fd >= 0) ::close(fd);
  return result;
}

int get_iot_online_status() {
  const CloudLinks& l = cloud_links();
  // A missing WAN address is only printed; the result depends on the session and its subscription
  // alone.
  if (l.wan_ipv4_valid == nullptr || l.wan_ipv4_valid() != 1) std::printf("WanIP_Failed \r");
  if (get_mqqt_connected() != 1) {
    std::printf("MQTT_Connected_Failed \r");
    return 0;
  }
  if (get_mqtt_subscribel() != 1) {
    std::printf("Sub_Failed \r");
    return 0;
  }
  return 1;
}

extern "C" void check_iot_online(char* text) {
  if (text == nullptr) return;
  const CloudLinks& l = cloud_links();
  bool wan = l.wan_ipv4_valid != nullptr && l.wan_ipv4_valid() == 1;
  bool mqtt = get_mqqt_connected() == 1 && get_mqtt_subscribel() == 1;
  // Both parts are appended, so text must already hold a terminated string. The longest result,
  // "WanIP_Failed;MQTT_Failed", needs 25 more bytes, terminator included.
  std::strcat(text, wan ? "WanIP_OK;" : "WanIP_Failed;");
  std::strcat(text, mqtt ? "MQTT_OK" : "MQTT_Failed");
}

void sntp_set_wait_ms_for_test(int ms) { g_wait_ms.store(ms, std::memory_order_relaxed); }
