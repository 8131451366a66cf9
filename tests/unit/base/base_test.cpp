// The leaf helpers every module uses: byte order, CRC-16/ARC, the byte ring FIFO, the host
// callbacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/crc.h"
#include "base/host.h"
#include "base/ring_fifo.h"
#include "iotsvr.h"

namespace {

// Both spellings of the function must agree on each case. Empty input gives 0, which is also the
// value the checksum starts from.
TEST(Base, Crc16ArcCheckValues) {
  struct Case {
    std::string data;
    uint16_t crc;
  } cases[] = {
      {"", 0x0000},
      {"123456789", 0xBB3D},
      {std::string(1, '\x01'), 0xC0C1},
      {std::string(1, '\xff'), 0x4040},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const auto* p = reinterpret_cast<const uint8_t*>(c.data.data());
    const int n = static_cast<int>(c.data.size());
    EXPECT_EQ(crc16_IBM(p, n), c.crc);
    EXPECT_EQ(crc16_ibm(p, n), c.crc);
  }
  // Each byte value enters the checksum once, which reaches inputs the short cases above do not.
  uint8_t all[256];
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(crc16_IBM(all, 256), 0xBAD3);
  // A null pointer or a negative length gives 0 without reading data. A caller therefore cannot
  // tell a refused call from empty input by the result.
  EXPECT_EQ(crc16_IBM(nullptr, 5), 0);
  EXPECT_EQ(crc16_IBM(all, -1), 0);
}

// Bytes are swapped on this little-endian machine. 0xabab and 0 look the same either way round, so
// the first two pairs carry the proof.
TEST(Base, ByteOrderOfTheOfflineStore) {
  struct Case {
    uint16_t in, out;
  } cases[] = {{0x1234, 0x3412}, {0x00ff, 0xff00}, {0xabab, 0xabab}, {0, 0}};
  for (const Case& c : cases) EXPECT_EQ(m_ntohS(c.in), c.out) << c.in;
  // the development machines are little-endian, as the unit is
  EXPECT_EQ(checkCPUenDian(), 0);
}

// Converting to and from network order is the same swap, so applying both returns the original
// value.
TEST(Base, ByteOrderAlwaysSwaps) {
  EXPECT_EQ(m_htons(0x1234), 0x3412);
  EXPECT_EQ(m_ntohs(0x3412), 0x1234);
  EXPECT_EQ(m_htonl(0x11223344U), 0x44332211U);
  EXPECT_EQ(m_ntohl(0x44332211U), 0x11223344U);
  EXPECT_EQ(checkCPUendian(), 0);
}

// Four cells hold three entries. Popping an empty ring gives -1, as a null argument does, while
// pushing to a full one gives -2.
TEST(Base, RingFifoKeepsOneCellFree) {
  ring_fifo_t f;
  uint8_t area[4];
  EXPECT_EQ(ring_fifo_init(nullptr, area, 4), -1);
  EXPECT_EQ(ring_fifo_init(&f, nullptr, 4), -1);
  ASSERT_EQ(ring_fifo_init(&f, area, 4), 0);
  uint8_t out = 0;
  EXPECT_EQ(ring_fifo_pop(&f, &out), -1);
  EXPECT_EQ(ring_fifo_push(nullptr, 1), -1);
  // wrap around twice: order and size stay right
  for (int round = 0; round < 3; ++round) {
    // Values differ between rounds (1 to 3, then 11 to 13, then 21 to 23), so a stale cell left
    // from an earlier round would show.
    for (uint8_t i = 1; i <= 3; ++i) EXPECT_EQ(ring_fifo_push(&f, static_cast<uint8_t>(round * 10 + i)), 0);
    EXPECT_EQ(ring_fifo_isFull(&f), 1);
    // The refused 99 must not overwrite anything: the size stays 3 and the last pop still returns
    // the third value.
    EXPECT_EQ(ring_fifo_push(&f, 99), -2);
    EXPECT_EQ(get_ring_fifo_size(&f), 3U);
    EXPECT_EQ(ring_fifo_pop(&f, &out), 0);
    EXPECT_EQ(out, round * 10 + 1);
    EXPECT_EQ(get_ring_fifo_size(&f), 2U);
    EXPECT_EQ(ring_fifo_pop(&f, &out), 0);
    EXPECT_EQ(ring_fifo_pop(&f, &out), 0);
    EXPECT_EQ(out, round * 10 + 3);
    EXPECT_EQ(ring_fifo_isEmpty(&f), 1);
  }
  EXPECT_EQ(ring_fifo_pop(&f, nullptr), -1);
}

// The callbacks below capture nothing, so they record their calls in variables at namespace level.
std::vector<std::string> g_events;
// Adds up the lengths passed, not the number of calls: one message of three bytes makes it 3.
int g_bt_calls = 0;

TEST(Base, CallbacksNeedDataAndARegisteredHost) {
  cb_event_msg("gsensor", "motion");  // nothing registered yet: dropped
  iot_cb_t cb{[](const uint8_t*, int len) { g_bt_calls += len; },
              [](const char* n, const char* v) { g_events.push_back(std::string(n) + "/" + v); }};
  EXPECT_EQ(init_cb(&cb), 1);
  cb_event_msg("gsensor", "motion");
  cb_event_msg("gsensor", nullptr);
  cb_event_msg(nullptr, "fall");
  const uint8_t data[3] = {1, 2, 3};
  cb_bt_msg(data, 3);
  cb_bt_msg(nullptr, 3);
  // Of the four event calls only one arrives: the one before registration and the two with a null
  // argument are dropped.
  EXPECT_EQ(g_events, std::vector<std::string>{"gsensor/motion"});
  EXPECT_EQ(g_bt_calls, 3);
  // Registering null callbacks must make messages vanish instead of being called through a null
  // pointer, so the sum stays at 3.
  iot_cb_t none{nullptr, nullptr};
  init_cb(&none);
  cb_bt_msg(data, 3);
  EXPECT_EQ(g_bt_calls, 3);
}

}  // namespace
