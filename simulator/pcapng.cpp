#include "simulator/pcapng.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace pcapng {
namespace {

constexpr uint32_t kBlockShb = 0x0A0D0D0A;
constexpr uint32_t kBlockIdb = 0x00000001;
constexpr uint32_t kBlockEpb = 0x00000006;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint16_t kOptEnd = 0;
constexpr uint16_t kOptShbUserAppl = 4;
constexpr uint16_t kOptIfName = 2;
constexpr uint16_t kOptIfDescription = 3;
constexpr uint16_t kOptIfSpeed = 8;
constexpr uint16_t kOptIfTsresol = 9;
constexpr uint16_t kOptEpbFlags = 2;
constexpr uint8_t kTsresolNs = 9;  // timestamps in units of 10^-9 s

// Options and fixed fields of one block, built in place (a block's header part is small).
struct Block {
  uint8_t b[64 + 2 * (4 + kMaxText + 4)];
  size_t n = 0;

  void put(const void* p, size_t len) {
    std::memcpy(b + n, p, len);
    n += len;
  }
  void u16(uint16_t v) { put(&v, 2); }
  void u32(uint32_t v) { put(&v, 4); }
  void u64(uint64_t v) { put(&v, 8); }
  void pad() {
    while (n % 4 != 0) b[n++] = 0;
  }
  // An option of len value bytes, padded to 32 bits.
  void option(uint16_t code, const void* value, size_t len) {
    u16(code);
    u16(static_cast<uint16_t>(len));
    put(value, len);
    pad();
  }
  void text_option(uint16_t code, const char* text) {
    if (text == nullptr || text[0] == '\0') return;
    size_t len = strnlen(text, kMaxText);
    option(code, text, len);
  }
};

bool write_all(Writer* w, iovec* iov, int count) {
  if (w->fd < 0 || w->failed) return false;
  size_t want = 0;
  for (int i = 0; i < count; ++i) want += iov[i].iov_len;
  size_t done = 0;
  while (done < want) {
    ssize_t k = ::writev(w->fd, iov, count);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      w->failed = true;
      return false;
    }
    done += static_cast<size_t>(k);
    // a short write: move the vector on past what went out
    size_t skip = static_cast<size_t>(k);
    while (count > 0 && skip >= iov[0].iov_len) {
      skip -= iov[0].iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov[0].iov_base = static_cast<uint8_t*>(iov[0].iov_base) + skip;
      iov[0].iov_len -= skip;
    }
  }
  return true;
}

// Writes a block: type, total length, body, total length again.
bool write_block(Writer* w, uint32_t type, const Block& head, const uint8_t* data, size_t data_len,
                 const Block& tail) {
  static const uint8_t kZeros[4] = {};
  size_t pad = (4 - data_len % 4) % 4;
  uint32_t total = static_cast<uint32_t>(12 + head.n + data_len + pad + tail.n);
  uint32_t lead[2] = {type, total};
  iovec iov[6] = {
      {lead, sizeof lead},
      {const_cast<uint8_t*>(head.b), head.n},
      {const_cast<uint8_t*>(data), data_len},
      {const_cast<uint8_t*>(kZeros), pad},
      {const_cast<uint8_t*>(tail.b), tail.n},
      {&total, sizeof total},
  };
  return write_all(w, iov, 6);
}

bool write_section(Writer* w) {
  Block head, tail;
  head.u32(kByteOrderMagic);
  head.u16(1);
  head.u16(0);
  head.u64(~0ULL);  // section length not given
  tail.text_option(kOptShbUserAppl, "iotsvr capture");
  tail.u16(kOptEnd);
  tail.u16(0);
  return write_block(w, kBlockShb, head, nullptr, 0, tail);
}

}  // namespace

bool open(Writer* w, const char* path) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  if (!open_fd(w, fd)) {
    int e = errno;
    ::close(fd);
    w->fd = -1;
    errno = e;
    return false;
  }
  return true;
}

bool open_fd(Writer* w, int fd) {
  *w = Writer{};
  w->fd = fd;
  return write_section(w);
}

int add_interface(Writer* w, uint16_t linktype, const char* name, const char* description,
                  uint64_t bits_per_s) {
  if (w->fd < 0 || w->failed || w->interfaces >= kMaxInterfaces) return -1;
  Block head, tail;
  head.u16(linktype);
  head.u16(0);
  head.u32(kSnapLen);
  tail.text_option(kOptIfName, name);
  tail.text_option(kOptIfDescription, description);
  if (bits_per_s != 0) tail.option(kOptIfSpeed, &bits_per_s, 8);
  tail.option(kOptIfTsresol, &kTsresolNs, 1);
  tail.u16(kOptEnd);
  tail.u16(0);
  if (!write_block(w, kBlockIdb, head, nullptr, 0, tail)) return -1;
  return w->interfaces++;
}

bool packet(Writer* w, int interface, uint64_t utc_ns, Dir dir, const uint8_t* data, size_t len) {
  if (interface < 0 || interface >= w->interfaces) return false;
  size_t cap = len < kSnapLen ? len : kSnapLen;
  Block head, tail;
  head.u32(static_cast<uint32_t>(interface));
  head.u32(static_cast<uint32_t>(utc_ns >> 32));
  head.u32(static_cast<uint32_t>(utc_ns));
  head.u32(static_cast<uint32_t>(cap));
  head.u32(static_cast<uint32_t>(len));
  if (dir != Dir::kUnknown) {
    uint32_t flags = static_cast<uint32_t>(dir);  // bits 0-1: 01 inbound, 10 outbound
    tail.option(kOptEpbFlags, &flags, 4);
    tail.u16(kOptEnd);
    tail.u16(0);
  }
  if (!write_block(w, kBlockEpb, head, data, cap, tail)) return false;
  ++w->packets;
  return true;
}

void close(Writer* w) {
  if (w->fd >= 0) ::close(w->fd);
  w->fd = -1;
}

uint64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace pcapng
