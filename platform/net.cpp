#include "platform/net.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

// The search never operates on a descriptor it does not own: other threads open and close their
// own sockets meanwhile, and an fstat or getpeername on a number that one of them is closing is
// a data race (and may hit a reused number). The names of the descriptor links and the kernel's
// connection tables are read by path instead; only the matching descriptors are handed back.
//
// It starts from this process's own descriptors, not from the tables: those list every
// connection of the network namespace, and on a host with many units talking to one broker the
// table holds hundreds of rows with the same peer, only one of them ours.

constexpr int kBatch = 64;        // socket descriptors matched against the tables per pass
constexpr size_t kLineMax = 512;  // a table row is about 150 characters
constexpr size_t kLinkMax = 64;   // "socket:[4294967295]"
constexpr int kV6Words = 4;

struct Peer {
  bool v6 = false;  // the address is IPv6 (a mapped IPv4 address is kept as IPv4)
  uint32_t v4 = 0;  // network byte order, as in s_addr
  uint32_t words[kV6Words] = {};
  uint16_t port = 0;  // host byte order
};

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// The caller's address is copied out before it is read as an IPv4/IPv6 record: a plain sockaddr
// is only 2-byte aligned (ARMv7 faults or warns on the wider view), and it may be shorter.
bool peer_of(const sockaddr* p, socklen_t len, Peer* out) {
  if (p->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in a{};
    std::memcpy(&a, p, sizeof a);
    out->v6 = false;
    out->v4 = a.sin_addr.s_addr;
    out->port = ntohs(a.sin_port);
    return true;
  }
  if (p->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 a{};
    std::memcpy(&a, p, sizeof a);
    out->port = ntohs(a.sin6_port);
    if (std::memcmp(a.sin6_addr.s6_addr, kMappedPrefix, sizeof kMappedPrefix) == 0) {
      out->v6 = false;
      std::memcpy(&out->v4, a.sin6_addr.s6_addr + 12, sizeof out->v4);
    } else {
      out->v6 = true;
      std::memcpy(out->words, a.sin6_addr.s6_addr, sizeof out->words);
    }
    return true;
  }
  return false;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// n hex digits into *v; the table prints each 32-bit word of an address as the machine holds
// it, so copying the words back gives the address bytes on either byte order.
bool hex_word(const char* s, int n, uint32_t* v) {
  uint32_t x = 0;
  for (int i = 0; i < n; ++i) {
    int d = hex_digit(s[i]);
    if (d < 0) return false;
    x = (x << 4) | static_cast<uint32_t>(d);
  }
  *v = x;
  return true;
}

const char* skip_spaces(const char* s) {
  while (*s == ' ') ++s;
  return s;
}
const char* skip_field(const char* s) {
  while (*s != ' ' && *s != '\0' && *s != '\n') ++s;
  return skip_spaces(s);
}

// "ADDR:PORT" of a table row against the peer (ADDR is 8 or 32 hex digits).
bool row_address_is(const char* s, bool v6_table, const Peer& peer) {
  uint32_t w[kV6Words] = {};
  const int words = v6_table ? kV6Words : 1;
  for (int i = 0; i < words; ++i) {
    if (!hex_word(s + 8 * i, 8, &w[i])) return false;
  }
  s += 8 * words;
  if (*s != ':') return false;
  uint32_t port = 0;
  if (!hex_word(s + 1, 4, &port) || port != peer.port) return false;
  if (!v6_table) return !peer.v6 && w[0] == peer.v4;
  if (peer.v6) return std::memcmp(w, peer.words, sizeof w) == 0;
  uint8_t bytes[16];
  std::memcpy(bytes, w, sizeof bytes);
  return std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0 &&
         std::memcmp(bytes + 12, &peer.v4, sizeof peer.v4) == 0;
}

// This process's socket descriptors and their inodes, a batch at a time.
struct Batch {
  int fds[kBatch];
  unsigned long inodes[kBatch];
  int count = 0;
};

// Marks in matched the batch entries whose inode is a row of the table with the peer as its
// remote end.
void match_table(const char* table, bool v6, const Peer& peer, const Batch& b, bool* matched) {
  FILE* f = std::fopen(table, "re");
  if (f == nullptr) return;
  char line[kLineMax];
  bool header = true;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (header) {
      header = false;
      continue;
    }
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    const char* s = skip_field(skip_spaces(line));  // past "sl"
    s = skip_field(s);                              // past the local address
    if (!row_address_is(s, v6, peer)) continue;
    for (int i = 0; i < 7; ++i) s = skip_field(s);  // rem st queues timer retrnsmt uid timeout
    char* end = nullptr;
    unsigned long inode = std::strtoul(s, &end, 10);
    if (end == s || inode == 0) continue;  // a closed connection keeps no socket
    for (int i = 0; i < b.count; ++i) {
      if (b.inodes[i] == inode) matched[i] = true;
    }
  }
  std::fclose(f);
}

// Appends the batch's descriptors connected to the peer to fds (at most max in all).
void flush(const Peer& peer, Batch* b, int* fds, int max, int* found) {
  if (b->count == 0) return;
  bool matched[kBatch] = {};
  // Kernel views of this process, not unit file paths.
  if (!peer.v6) match_table("/proc/self/net/tcp", false, peer, *b, matched);
  match_table("/proc/self/net/tcp6", true, peer, *b, matched);
  for (int i = 0; i < b->count && *found < max; ++i) {
    if (matched[i]) fds[(*found)++] = b->fds[i];
  }
  b->count = 0;
}

}  // namespace

int sockets_to_peer(const sockaddr* peer, socklen_t peer_len, int* fds, int max) {
  if (peer == nullptr || fds == nullptr || max <= 0 || peer_len == 0) return 0;
  Peer p;
  if (!peer_of(peer, peer_len, &p)) return 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  const int dir_fd = ::dirfd(d);
  Batch batch;
  int found = 0;
  while (found < max) {
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char link[kLinkMax];
    ssize_t n = ::readlinkat(dir_fd, e->d_name, link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(link, "socket:[%lu]", &inode) != 1) continue;
    batch.fds[batch.count] = static_cast<int>(std::strtol(e->d_name, nullptr, 10));
    batch.inodes[batch.count] = inode;
    if (++batch.count == kBatch) flush(p, &batch, fds, max, &found);
  }
  flush(p, &batch, fds, max, &found);
  ::closedir(d);
  return found;
}

}  // namespace platform
