// The capture writer's blocks as a reader walks them: every block's two length fields agree and
// keep 32-bit alignment, packets keep their bytes, interface and direction, and a packet beyond
// the snapshot length is cut with its original length kept.
#include "simulator/pcapng.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The first test writes a capture to a temporary file, closes it and walks the raw bytes with
// blocks_of, which uses none of the writer's code, then compares the fields with what was sent.
// The second uses a pipe with no reader to force a write error and checks that the writer stays
// stopped.
struct Block {
  uint32_t type;
  std::vector<uint8_t> body;  // between the leading and the trailing length
};

// Copies instead of casting, so the pointer need not be aligned. The value is read in host byte
// order.
uint32_t u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

std::vector<Block> blocks_of(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<Block> out;
  size_t at = 0;
  // The smallest block is 12 bytes: type, leading length and trailing length, four each.
  while (at + 12 <= b.size()) {
    uint32_t type = u32(&b[at]), len = u32(&b[at + 4]);
    EXPECT_EQ(len % 4, 0u) << "block at " << at;
    EXPECT_GE(len, 12u);
    // A length under 12 might never advance the walk, and one beyond the file would read past the
    // buffer. After the break, the check below the loop reports the leftover bytes.
    if (len < 12 || at + len > b.size()) break;
    EXPECT_EQ(u32(&b[at + len - 4]), len) << "trailing length of the block at " << at;
    out.push_back({type, std::vector<uint8_t>(b.begin() + static_cast<long>(at) + 8,
                                              b.begin() + static_cast<long>(at + len) - 4)});
    at += len;
  }
  EXPECT_EQ(at, b.size()) << "the file ends inside a block";
  return out;
}

TEST(Pcapng, BlocksWalkAndPacketsKeepBytesInterfaceAndDirection) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pcapng_test.XXXXXX").string();
  // mkstemp fills in the X's in place, so path points into tmpl and holds the final name.
  char* path = tmpl.data();
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  pcapng::Writer w;
  ASSERT_TRUE(pcapng::open(&w, path));
  ASSERT_EQ(
      pcapng::add_interface(&w, pcapng::kLinkBikeBus, "ttyHSL1", "ttyHSL1, bike bus, 38400 baud 8N1", 38400),
      0);
  ASSERT_EQ(pcapng::add_interface(&w, pcapng::kLinkMcu, "ttyHSL2", "", 0), 1);
  const uint8_t frame[] = {0x02, 0x01, 0x06, 0x0D, 0x01, 0x00, 0x00};
  std::vector<uint8_t> big(pcapng::kSnapLen + 10, 0x55);
  struct Sent {
    int iface;
    pcapng::Dir dir;
    const uint8_t* data;
    size_t len;
  } sent[] = {
      {0, pcapng::Dir::kFromUnit, frame, sizeof frame},  // 7 bytes: padded to 8
      {1, pcapng::Dir::kToUnit, frame, 1},
      {0, pcapng::Dir::kUnknown, frame, 4},
      {1, pcapng::Dir::kFromUnit, big.data(), big.size()},
  };
  for (const Sent& s : sent)
    ASSERT_TRUE(pcapng::packet(&w, s.iface, 1798860000123456789ULL, s.dir, s.data, s.len));
  EXPECT_FALSE(pcapng::packet(&w, 2, 0, pcapng::Dir::kUnknown, frame, 1)) << "no such interface";
  EXPECT_EQ(w.packets, 4u);
  pcapng::close(&w);

  auto blocks = blocks_of(path);
  // One section header, two interfaces and four packets, so packet i is block 3 + i.
  ASSERT_EQ(blocks.size(), 1u + 2u + 4u);
  EXPECT_EQ(blocks[0].type, 0x0A0D0D0Au);
  EXPECT_EQ(u32(blocks[0].body.data()), 0x1A2B3C4Du);
  EXPECT_EQ(blocks[1].type, 1u);
  EXPECT_EQ(blocks[1].body[0] | (blocks[1].body[1] << 8), pcapng::kLinkBikeBus);
  std::string idb(blocks[1].body.begin(), blocks[1].body.end());
  EXPECT_NE(idb.find("ttyHSL1, bike bus, 38400 baud 8N1"), std::string::npos);
  for (size_t i = 0; i < 4; ++i) {
    const Block& b = blocks[3 + i];
    const Sent& s = sent[i];
    ASSERT_EQ(b.type, 6u);
    const uint8_t* p = b.body.data();
    EXPECT_EQ(u32(p), static_cast<uint32_t>(s.iface));
    // The timestamp is stored as two 32-bit halves, the high one first.
    uint64_t ts = (static_cast<uint64_t>(u32(p + 4)) << 32) | u32(p + 8);
    EXPECT_EQ(ts, 1798860000123456789ULL);
    size_t cap = s.len < pcapng::kSnapLen ? s.len : pcapng::kSnapLen;
    EXPECT_EQ(u32(p + 12), cap);
    EXPECT_EQ(u32(p + 16), s.len) << "original length";
    EXPECT_EQ(std::memcmp(p + 20, s.data, cap), 0);
    // Data is padded to a multiple of four before the options: 7 bytes take 8, so options start at
    // 28.
    size_t opt = 20 + (cap + 3) / 4 * 4;
    if (s.dir == pcapng::Dir::kUnknown) {
      EXPECT_EQ(b.body.size(), opt) << "no options";
    } else {
      // Twelve bytes of options: a 4-byte option header, the 4-byte flags and a 4-byte end marker.
      ASSERT_EQ(b.body.size(), opt + 12);
      EXPECT_EQ(p[opt] | (p[opt + 1] << 8), 2) << "epb_flags";
      EXPECT_EQ(u32(p + opt + 4), static_cast<uint32_t>(s.dir));
    }
  }
  ::unlink(path);
}

TEST(Pcapng, AFailedWriteStopsTheWriter) {
  pcapng::Writer w;
  ASSERT_FALSE(pcapng::open(&w, "/nonexistent-dir/x.pcapng"));
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_TRUE(pcapng::open_fd(&w, p[1]));
  // Succeeds while the pipe's read end is still open, so the later failure belongs to the packet
  // alone.
  ASSERT_EQ(pcapng::add_interface(&w, pcapng::kLinkMcu, "x", "y", 0), 0);
  ::close(p[0]);  // nobody reads: the next write fails (SIGPIPE ignored below)
  // By default SIGPIPE would kill the test process; ignored, it lets the write return an error.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  const uint8_t b[4] = {1, 2, 3, 4};
  EXPECT_FALSE(pcapng::packet(&w, 0, 0, pcapng::Dir::kToUnit, b, sizeof b));
  EXPECT_TRUE(w.failed);
  // The failure is remembered: a second packet is refused as well, and neither is counted.
  EXPECT_FALSE(pcapng::packet(&w, 0, 0, pcapng::Dir::kToUnit, b, sizeof b));
  EXPECT_EQ(w.packets, 0u);
  ::signal(SIGPIPE, old);
  pcapng::close(&w);
}

}  // namespace
