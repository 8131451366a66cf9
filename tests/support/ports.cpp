/*
 * Finds free loopback ports and tells whether a given process listens on one. A port is probed by
 * binding a socket and closing it again, so it is free at that moment but not reserved. The
 * listening check makes up for this: it takes the inodes of the sockets listening on the port from
 * /proc/net/tcp and looks for one of them among the process's descriptors under /proc. No state is
 * kept between calls.
 */
#include "support/ports.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace iottest {
namespace {

constexpr int kLowestPort = 10000;
// The random choice is used only if at least this many ports lie below the ephemeral range. With a
// range starting at 32768 the span is 22768, and ports 10000 to 32767 are drawn.
constexpr int kMinSpan = 1000;
constexpr int kAttempts = 64;
constexpr unsigned kTcpListen = 0x0A;

// Binds 127.0.0.1:port (0: the kernel's choice) and returns the port bound, 0 on failure.
int bind_loopback(int sock_type, int port) {
  int fd = ::socket(AF_INET, sock_type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  int got = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    // Read back from the socket because for port 0 only the kernel knows the number.
    got = ntohs(a.sin_port);
  }
  ::close(fd);
  return got;
}

int ephemeral_low() {
  int lo = 0, hi = 0;
  FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
  // A 0 from here fails the span test in pick_loopback_port, which then leaves the choice to the
  // kernel.
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%d %d", &lo, &hi) != 2) lo = 0;
  std::fclose(f);
  return lo;
}

// Socket inodes listening on a loopback or wildcard address at port.
std::vector<unsigned long> listening_inodes(int port) {
  std::vector<unsigned long> out;
  FILE* f = std::fopen("/proc/net/tcp", "r");
  if (f == nullptr) return out;
  char line[512];
  if (std::fgets(line, sizeof line, f) == nullptr) {  // the header
    std::fclose(f);
    return out;
  }
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned addr = 0, lport = 0, state = 0;
    unsigned long inode = 0;
    // "sl: local rem st tx:rx tr:when retrnsmt uid timeout inode"
    if (std::sscanf(line, " %*u: %8X:%4X %*8X:%*4X %2X %*X:%*X %*X:%*X %*X %*u %*u %lu", &addr, &lport,
                    &state, &inode) != 4)
      continue;
    // the kernel prints the address as the stored (network-order) word
    const bool ours = addr == 0 || addr == htonl(INADDR_LOOPBACK);
    // The port column is hexadecimal in host order, so port 10000 stands there as 2710 and
    // compares directly.
    if (state == kTcpListen && static_cast<int>(lport) == port && ours && inode != 0) out.push_back(inode);
  }
  std::fclose(f);
  return out;
}

}  // namespace

int pick_loopback_port(int sock_type) {
  const int lo = ephemeral_low();
  if (lo - kLowestPort >= kMinSpan) {
    // Seeded per call, so that tests running side by side draw different sequences.
    std::random_device rd;
    std::mt19937 gen(rd());
    std::uniform_int_distribution<int> pick(kLowestPort, lo - 1);
    for (int i = 0; i < kAttempts; ++i) {
      int port = pick(gen);
      if (bind_loopback(sock_type, port) == port) return port;
    }
  }
  // Reached when the span is too small or every draw was taken; 0 then means that this bind failed
  // too.
  return bind_loopback(sock_type, 0);
}

bool listens_on(pid_t pid, int port) {
  const std::vector<unsigned long> inodes = listening_inodes(port);
  if (inodes.empty()) return false;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  // A process that has already gone has no such directory and counts as not listening.
  if (d == nullptr) return false;
  bool found = false;
  while (!found) {
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    // readlink adds no terminator; the zeroed buffer and the byte held back provide it.
    char link[64] = {};
    const std::string p = dir + "/" + e->d_name;
    ssize_t n = ::readlink(p.c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    unsigned long inode = 0;
    // A socket's link reads like "socket:[12345]", giving inode 12345; links to files and pipes do
    // not match and are skipped.
    if (std::sscanf(link, "socket:[%lu]", &inode) != 1) continue;
    for (unsigned long i : inodes) found = found || i == inode;
  }
  ::closedir(d);
  return found;
}

}  // namespace iottest
