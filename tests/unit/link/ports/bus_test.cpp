// The bike-bus port over a real pty: receiver, ring, handler, dispatcher, exchange, control
// operations and poll task, with a scripted device on the master.
#include "link/bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/modes.h"
#include "link/bike_state.h"
#include "link/frame.h"
#include "link/mcu.h"
#include "port_env.h"

namespace porttest {
namespace {

using std::chrono::milliseconds;

// Waits until the getter's value differs from `from`; the last value read.
template <typename F>
auto await_change(F get, decltype(get()) from, int timeout_ms) {
  auto v = get();
  for (int i = 0; i < timeout_ms / 10 && v == from; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    v = get();
  }
  return v;
}

TEST(BusPort, FramesReachTheBikeStateThroughRingAndDispatcher) {
  bike_state_reset_for_test();
  auto odo = [] { return motor_info_get_protocol().odo; };
  // noise, a frame too long for the 64-byte buffer, a stall mid-frame, then the real one
  Bytes oversize = frame(ADDR_UNIT, ADDR_MOTOR, MSG_ODOMETER, Bytes(60, 0x11));
  Bytes stalled = frame(ADDR_UNIT, ADDR_MOTOR, MSG_ODOMETER, {0x01, 0x00, 0x00, 0x00});
  Bytes in = oversize;
  in.insert(in.begin(), {0xFF, 0x00, 0x41});
  bus_line().write(in);
  bus_line().write(Bytes(stalled.begin(), stalled.begin() + 8));
  std::this_thread::sleep_for(milliseconds(kBusAssembly.byte_timeout_ms + 700));
  bus_line().write(Bytes(stalled.begin() + 8, stalled.end()));
  bus_line().write(frame(ADDR_UNIT, ADDR_MOTOR, MSG_ODOMETER, {0x10, 0x27, 0x00, 0x00}));
  EXPECT_EQ(await_change(odo, 0xFFFFFFFFU, 5000), 10000U);
  // a frame for the phone app never reaches the table
  bus_line().write(frame(ADDR_APP, ADDR_MOTOR, MSG_ODOMETER, {0x20, 0x4E, 0x00, 0x00}));
  bus_line().write(frame(ADDR_UNIT, ADDR_MOTOR, MSG_SUPPORT_LEVEL, {0x03}));
  EXPECT_EQ(await_change([] { return motor_info_get_protocol().CurrentSupportLevel; }, 0xFF, 5000), 3);
  EXPECT_EQ(odo(), 10000U);
}

TEST(BusPort, RequestTimeOutLeavesThePendingFlagIdle) {
  uint8_t req[kFrameOverhead];
  int n = frame_from_template(extra_read[kExtraGdSoftware], nullptr, 0, req, sizeof req);
  uint8_t dest[kBusResponseBytes];
  EXPECT_EQ(request_lock_com(req, n, 1, dest), 0);
  EXPECT_EQ(lock_request_pending(), 0);
  EXPECT_EQ(request_lock_ms_data(req, n, 0, dest), 0);
  EXPECT_EQ(lock_request_pending(), 0);
  EXPECT_EQ(request_lock_com(req, n, 1, nullptr), 0);
}

// A device on the bus that answers one id with a frame.
std::thread answer_once(uint16_t id, Bytes answer) {
  return std::thread([id, answer] {
    if (!await_frame(bus_line(), id, 4000).empty()) bus_line().write(answer);
  });
}

TEST(BusPort, VersionAnswerCompletesThePendingRequestNotTheMotorRecord) {
  bike_state_reset_for_test();
  // the motor's version answer arrives while a display version request waits
  std::thread dev =
      answer_once(MSG_SOFTWARE_VERSION, frame(ADDR_UNIT, ADDR_MOTOR, MSG_SOFTWARE_VERSION, {1, 2, 3, 4}));
  uint8_t ver[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(get_display_software_version(ver), 1);
  dev.join();
  EXPECT_EQ(ver[3], 4);
  mc_info_t m = motor_info_get_protocol();
  EXPECT_EQ(m.MotorSoftwareVersion[0], 0xFF);
  // not pending: from the motor it is the motor's own version; from the display nothing changes
  bus_line().write(frame(ADDR_UNIT, ADDR_DISPLAY, MSG_SOFTWARE_VERSION, {9, 9, 9, 9}));
  bus_line().write(frame(ADDR_UNIT, ADDR_MOTOR, MSG_SOFTWARE_VERSION, {5, 6, 7, 8}));
  EXPECT_EQ(await_change([] { return motor_info_get_protocol().MotorSoftwareVersion[0]; }, 0xFF, 5000), 5);
}

TEST(BusPort, LockConfirmedOnTheFirstAttempt) {
  bike_state_reset_for_test();
  std::atomic<int> requests{0};
  std::thread motor([&] {
    for (;;) {
      Bytes req = await_frame(bus_line(), MSG_MOTOR_LOCK, 2500);
      if (req.empty()) return;
      if (req[kOffSource] != ADDR_REMOTE) continue;  // the poll's own lock query
      ++requests;
      bus_line().write(frame(ADDR_REMOTE, ADDR_MOTOR, MSG_MOTOR_LOCK, {req[kOffPayload]}));
    }
  });
  const uint8_t cmd[2] = {0x01, 0x00};
  uint16_t result = 0;
  EXPECT_EQ(get_ctrl_lock_info(cmd, &result), 1);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(get_MotorLockStatus(), 1);
  motor.join();
  EXPECT_EQ(requests.load(), 1);
}

TEST(BusPort, PowerOnNeverConfirmedTriesThreeTimesAndRestoresTheState) {
  // the display keeps broadcasting state 1, never the requested 2
  std::atomic<bool> stop{false};
  std::thread display([&] {
    while (!stop) {
      bus_line().write(frame(ADDR_BROADCAST, ADDR_DISPLAY, MSG_SYSTEM_STATUS, {0x01}));
      std::this_thread::sleep_for(milliseconds(300));
    }
  });
  std::thread mcu([&] { mcu_line().read_for(300, 300); });
  mcu.join();
  Bytes mcu_out;
  std::thread mcu_reader([&] { mcu_out = mcu_line().read_for(9000, 2500); });
  const uint8_t cmd[2] = {0x01, 0x00};
  uint16_t result = 7;
  EXPECT_EQ(get_ctrl_ecu_info(cmd, &result), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(get_ctl_system_power(), kPowerIdle);
  stop = true;
  display.join();
  mcu_reader.join();
  int resets = 0, sets = 0;
  Bytes reset(reset_key_cmd.begin(), reset_key_cmd.end());
  Bytes set(set_key_cmd.begin(), set_key_cmd.end());
  std::vector<Bytes> key;
  for (const Bytes& f : link_frames(mcu_out)) {
    if (f == reset) key.push_back(f), ++resets;
    if (f == set) key.push_back(f), ++sets;
  }
  EXPECT_EQ(resets, 3);
  EXPECT_EQ(sets, 1);
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(key.back(), set);
  EXPECT_EQ(get_BikeOnStatus(), 1);  // the broadcasts still set the bike's state
}

TEST(BusPort, PollWalksTheCycleAndPausesInFactoryAndUpdateMode) {
  EXPECT_FALSE(await_frame(bus_line(), MSG_ODOMETER, 20000).empty());
  for (auto set_mode : {set_factory_mode, set_ota_mode}) {
    set_mode(1);
    bus_line().read_for(1500, 1500);  // a poll frame may be on its way when the mode changes
    Bytes quiet = bus_line().read_for(2500, 2500);
    EXPECT_TRUE(link_frames(quiet).empty()) << link_frames(quiet).size() << " poll frames while paused";
    set_mode(0);
    Bytes resumed = bus_line().read_for(5000, 200);
    EXPECT_FALSE(link_frames(resumed).empty());
  }
}

}  // namespace
}  // namespace porttest
