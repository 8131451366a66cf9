// The MCU port over a real pty, with its receiver, handler and poll threads running.
#include "link/mcu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/modes.h"
#include "link/frame.h"
#include "port_env.h"

namespace porttest {
namespace {

using std::chrono::milliseconds;

Bytes key_frames_written(int on) {
  mcu_line().read_for(300, 300);  // drain earlier output
  set_power_key_line(on);
  return await_frame(mcu_line(), MSG_ACC_IO_STATUS, 3000);
}

TEST(McuPort, KeyLineFrames) {
  EXPECT_EQ(key_frames_written(1),
            (Bytes{0x02, 0x07, 0x06, 0x03, 0xF4, 0x02, 0x00, 0x00, 0x00, 0xDB, 0xC2, 0x03}));
  EXPECT_EQ(key_frames_written(0),
            (Bytes{0x02, 0x07, 0x06, 0x03, 0xF4, 0x02, 0x00, 0x01, 0x00, 0xEA, 0xF1, 0x03}));
}

TEST(McuPort, WatchdogFramesInOrder) {
  mcu_line().read_for(300, 300);
  iot_ctl_mcu_watchdog(1);
  EXPECT_EQ(get_ping_status(), 1);
  std::vector<Bytes> on = mcu_cmd_frames(mcu_line().read_for(2000, 300));
  ASSERT_EQ(on.size(), 4U);
  const uint8_t subs[] = {MCU_WDG_TIMEOUT, MCU_WDG_ON, MCU_WDG_FEED, MCU_WDG_FEED};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(on[i][3], MCU_CMD_WATCHDOG);
    EXPECT_EQ(on[i][4], subs[i]) << i;
    EXPECT_EQ(on[i][6], 60) << i;
  }
  EXPECT_EQ(on[2], (Bytes{0x5E, 0x00, 0x09, 0xFF, 0xFF, 0x00, 0x3C, 0xF1, 0x63}));
  iot_ctl_mcu_watchdog(0);
  EXPECT_EQ(get_ping_status(), 0);
  std::vector<Bytes> off = mcu_cmd_frames(mcu_line().read_for(2000, 300));
  ASSERT_EQ(off.size(), 1U);
  EXPECT_EQ(off[0][4], MCU_WDG_OFF);
  EXPECT_EQ(off[0][6], 1);
  qp410_timer();  // off: no feed
  EXPECT_TRUE(mcu_cmd_frames(mcu_line().read_for(300, 100)).empty());
}

// The answer completes the exchange through the receive callback, as the MCU-port handlers do.
TEST(McuPort, RequestAnsweredAndTimedOut) {
  mcu_seen_clear();
  {
    std::lock_guard<std::mutex> lk(mcu_seen().m);
    mcu_seen().hook = [](const Bytes& f) {
      if (frame_msg_id(f.data()) == MSG_BLE_APP_VERSION)
        mcu_request_complete(f.data(), static_cast<int>(f.size()));
    };
  }
  uint8_t req[kFrameOverhead];
  int n = frame_from_template(extra_read[kExtraBleSoftware], nullptr, 0, req, sizeof req);
  std::thread device([] {
    Bytes got = await_frame(mcu_line(), MSG_BLE_APP_VERSION, 3000);
    if (!got.empty()) mcu_line().write(frame(ADDR_UNIT, ADDR_MCU, MSG_BLE_APP_VERSION, {1, 0, 7, 0}));
  });
  uint8_t dest[kMcuSlotBytes];
  int got = request_mcu_data(req, n, 0, dest);
  device.join();
  ASSERT_EQ(got, 14);
  EXPECT_EQ(dest[kOffPayload + 2], 7);
  EXPECT_EQ(mcu_request_pending(), 0);

  // nobody answers: 0 after the wait, pending flag idle again
  EXPECT_EQ(request_mcu_data(req, n, 0, dest), 0);
  EXPECT_EQ(mcu_request_pending(), 0);
  EXPECT_EQ(request_mcu_data(nullptr, n, 0, dest), 0);
  mcu_seen_clear();
}

// Ready frames are handled lowest slot first: while the handler is busy with a frame, a newer
// frame can take a lower slot than an older one that is still waiting.
TEST(McuPort, ReadyFramesAreHandledInSlotOrder) {
  mcu_seen_clear();
  std::mutex gate_m;
  std::condition_variable gate_cv;
  int released = 0;
  std::atomic<int> entered{0};
  {
    std::lock_guard<std::mutex> lk(mcu_seen().m);
    mcu_seen().hook = [&](const Bytes&) {
      int me = ++entered;
      std::unique_lock<std::mutex> g(gate_m);
      gate_cv.wait_for(g, std::chrono::seconds(10), [&] { return released >= me; });
    };
  }
  auto release_one = [&] {
    {
      std::lock_guard<std::mutex> g(gate_m);
      ++released;
    }
    gate_cv.notify_all();
  };
  auto frame_n = [](uint8_t n) { return frame(ADDR_UNIT, ADDR_MCU, MSG_BATTERY_VOLTAGE, {n, 0}); };
  auto wait_entered = [&](int n) {
    for (int i = 0; i < 500 && entered.load() < n; ++i) std::this_thread::sleep_for(milliseconds(10));
    return entered.load() >= n;
  };
  auto wait_ready = [](int ready) {
    for (int i = 0; i < 500; ++i) {
      int c[3];
      mcu_pool_counts(c);
      if (c[2] >= ready) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  };
  // The receiver takes its next slot as soon as it has handed one over.
  mcu_line().write(frame_n(1));  // slot 0, held in the callback; receiver now fills slot 1
  ASSERT_TRUE(wait_entered(1));
  // a slot stays ready while its callback runs
  mcu_line().write(frame_n(2));  // slot 1; receiver fills slot 2
  ASSERT_TRUE(wait_ready(2));
  release_one();  // slot 0 freed; the handler takes slot 1 (frame 2) and holds it
  ASSERT_TRUE(wait_entered(2));
  mcu_line().write(frame_n(3));  // slot 2; receiver takes the lowest free slot, 0
  mcu_line().write(frame_n(4));  // slot 0
  ASSERT_TRUE(wait_ready(3));    // slots 0 (frame 4) and 2 (frame 3) wait behind slot 1
  release_one();
  release_one();
  release_one();
  ASSERT_TRUE(mcu_wait_frames(4, 5000));
  std::vector<int> order;
  {
    std::lock_guard<std::mutex> lk(mcu_seen().m);
    for (const Bytes& f : mcu_seen().frames) order.push_back(f[kOffPayload]);
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 3}));
  mcu_seen_clear();
}

TEST(McuPort, UpdateModeDropsFramesAndLeavesThePoolFree) {
  mcu_seen_clear();
  set_ota_mode(1);
  Bytes burst;
  for (int i = 0; i < 100; ++i) {
    Bytes f = frame(ADDR_UNIT, ADDR_MCU, MSG_MAIN_BATTERY_STATUS, {static_cast<uint8_t>(i)});
    burst.insert(burst.end(), f.begin(), f.end());
  }
  mcu_line().write(burst);
  // wait until the receiver has read the whole burst
  for (int i = 0; i < 500 && mcu_line().unread_by_slave() > 0; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(mcu_line().unread_by_slave(), 0);
  std::this_thread::sleep_for(milliseconds(200));
  int counts[3];
  mcu_pool_counts(counts);
  {
    std::lock_guard<std::mutex> lk(mcu_seen().m);
    EXPECT_TRUE(mcu_seen().frames.empty());
  }
  set_ota_mode(0);
  EXPECT_EQ(counts[0], kMcuPoolSlots - 1);  // one slot is always being filled by the receiver
  EXPECT_EQ(counts[2], 0);
  mcu_line().write(frame(ADDR_UNIT, ADDR_MCU, MSG_MAIN_BATTERY_STATUS, {0xAB}));
  ASSERT_TRUE(mcu_wait_frames(1, 5000));
  std::lock_guard<std::mutex> lk(mcu_seen().m);
  ASSERT_EQ(mcu_seen().frames.size(), 1U);
  EXPECT_EQ(mcu_seen().frames[0][kOffPayload], 0xAB);
}

TEST(McuPort, StalledFrameIsDroppedAndTheNextOneAssembles) {
  mcu_seen_clear();
  Bytes stalled = frame(ADDR_UNIT, ADDR_MCU, MSG_BATTERY_VOLTAGE, {0x11, 0x22});
  mcu_line().write(Bytes(stalled.begin(), stalled.begin() + 6));
  std::this_thread::sleep_for(milliseconds(kMcuAssembly.byte_timeout_ms + 700));
  mcu_line().write(Bytes(stalled.begin() + 6, stalled.end()));
  mcu_line().write(frame(ADDR_UNIT, ADDR_MCU, MSG_BATTERY_VOLTAGE, {0x33, 0x44}));
  ASSERT_TRUE(mcu_wait_frames(1, 5000));
  std::this_thread::sleep_for(milliseconds(200));
  std::lock_guard<std::mutex> lk(mcu_seen().m);
  ASSERT_EQ(mcu_seen().frames.size(), 1U);
  EXPECT_EQ(mcu_seen().frames[0][kOffPayload], 0x33);
}

TEST(McuPort, PollAsksForBothBatteries) {
  EXPECT_FALSE(await_frame(mcu_line(), MSG_BATTERY_VOLTAGE, 12000).empty());
  EXPECT_FALSE(await_frame(mcu_line(), MSG_MAIN_BATTERY_STATUS, 12000).empty());
}

}  // namespace
}  // namespace porttest
