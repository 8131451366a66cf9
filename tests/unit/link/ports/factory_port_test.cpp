// The factory port over a real pty: slots, the byte time-out, oversize frames, and answers
// written back to the tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "link/factory.h"
#include "link/frame.h"
#include "port_env.h"

namespace porttest {
namespace {

using std::chrono::milliseconds;
constexpr uint8_t kTool = 0x09;

// Answers the tool received (link frames with this id) within the time.
std::vector<Bytes> answers(uint16_t id, size_t want, int timeout_ms) {
  std::vector<Bytes> got;
  Bytes pending;
  auto deadline = std::chrono::steady_clock::now() + milliseconds(timeout_ms);
  while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
    Bytes in = factory_line().read_for(100, 20);
    pending.insert(pending.end(), in.begin(), in.end());
    got.clear();
    for (const Bytes& f : link_frames(pending)) {
      if (frame_msg_id(f.data()) == id) got.push_back(f);
    }
  }
  return got;
}

Bytes led_query(uint8_t marker) { return frame(ADDR_UNIT, kTool, MSG_NET_LED_TEST, {marker, 0}); }

TEST(FactoryPort, OversizeAndStalledFramesAreDroppedAndTheNextIsAnswered) {
  factory_line().read_for(200, 200);
  // payload_len 2500 does not fit a 2100-byte slot: dropped whole, nothing written past the slot
  Bytes oversize = {kFrameStart, ADDR_UNIT, kTool, 0x26, 0xF4, 0xC4, 0x09};
  oversize.resize(oversize.size() + 64, 0x11);
  factory_line().write(oversize);
  // a frame that pauses longer than the 100 ms byte time-out is lost
  // (its tail after the pause holds no start byte, so it cannot be taken for a new frame)
  uint8_t marker = 0x21;
  Bytes stalled = led_query(marker);
  while (std::count(stalled.begin() + kOffPayload, stalled.end(), kFrameStart) > 0)
    stalled = led_query(++marker);
  factory_line().write(Bytes(stalled.begin(), stalled.begin() + kOffPayload));
  std::this_thread::sleep_for(milliseconds(kFactoryAssembly.byte_timeout_ms + 300));
  factory_line().write(Bytes(stalled.begin() + kOffPayload, stalled.end()));
  factory_line().write(led_query(0x22));
  std::vector<Bytes> got = answers(MSG_NET_LED_TEST, 2, 3000);  // waits out a second answer
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0][kOffTarget], kTool);
  EXPECT_EQ(got[0][kOffPayload], 0x22);
}

// Eight GPS LED tests of 250 ms each in one burst: the five slots fill, the receiver waits for the
// handler, and every query is answered.
TEST(FactoryPort, FullSlotListWaitsAndLosesNoFrame) {
  factory_line().read_for(200, 200);
  Bytes burst;
  for (uint8_t i = 0; i < 8; ++i) {
    Bytes q = frame(ADDR_UNIT, kTool, MSG_GPS_LED_TEST, {i, 0});
    burst.insert(burst.end(), q.begin(), q.end());
  }
  factory_line().write(burst);
  bool saw_full = false;
  for (int i = 0; i < 100 && !saw_full; ++i) {
    int c[3];
    factory_pool_counts(c);
    saw_full = c[0] == 0;
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(saw_full);
  std::vector<Bytes> got = answers(MSG_GPS_LED_TEST, 8, 10000);
  ASSERT_EQ(got.size(), 8U);
  std::vector<int> markers;
  for (const Bytes& f : got) markers.push_back(f[kOffPayload]);
  std::sort(markers.begin(), markers.end());
  EXPECT_EQ(markers, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

}  // namespace
}  // namespace porttest
