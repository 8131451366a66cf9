#include "platform/net.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

// The caller's address is copied out before it is read as an IPv4/IPv6 record: a plain sockaddr
// is only 2-byte aligned (ARMv7 faults or warns on the wider view), and it may be shorter than
// sockaddr_storage.
bool same_peer(const sockaddr_storage& a, const sockaddr* b, socklen_t b_len) {
  if (a.ss_family != b->sa_family) return false;
  if (a.ss_family == AF_INET && b_len >= sizeof(sockaddr_in)) {
    sockaddr_in x{}, y{};
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6 && b_len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 x{}, y{};
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

}  // namespace

int sockets_to_peer(const sockaddr* peer, socklen_t peer_len, int* fds, int max) {
  if (peer == nullptr || fds == nullptr || max <= 0 || peer_len == 0) return 0;
  // The process's own descriptor table; this is a kernel view, not a unit file path.
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  int dir_fd = ::dirfd(d);
  int found = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int fd = static_cast<int>(std::strtol(e->d_name, nullptr, 10));
    if (fd == dir_fd) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    if (!same_peer(ss, peer, peer_len)) continue;
    fds[found++] = fd;
    if (found == max) break;
  }
  ::closedir(d);
  return found;
}

}  // namespace platform
