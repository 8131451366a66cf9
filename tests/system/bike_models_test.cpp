// iot-sim's bike models on its real, paced ptys: the test plays the unit on ttyHSL1 and ttyHSL2
// and drives the scenarios through the control interface.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "link/frame.h"
#include "system/harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// The unit's line set-up: raw 8N1 at 38400 baud.
int open_as_unit(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  cfsetospeed(&t, B38400);
  tcsetattr(fd, TCSANOW, &t);
  tcflush(fd, TCIFLUSH);
  return fd;
}

void send(int fd, const Bytes& b) {
  ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
}

Bytes query(uint8_t target, uint8_t source, uint16_t id, const Bytes& payload = {}) {
  Bytes f(payload.size() + kFrameOverhead);
  f.resize(static_cast<size_t>(frame_build(f.data(), static_cast<int>(f.size()), target, source, id,
                                           payload.data(), static_cast<int>(payload.size()))));
  return f;
}

// Reads the line until a valid frame from `source` with `id` arrives; empty on time-out. Noise,
// other frames and the tail of a frame cut by the flush at open are skipped as the unit's bus
// reader skips them (its 64-byte buffer drops a false start with a long length at once).
Bytes await(int fd, uint8_t source, uint16_t id, std::chrono::milliseconds timeout, int* skipped = nullptr) {
  uint8_t buf[kBusAssembly.buffer];
  FrameAssembler a;
  assembler_init(&a, buf, sizeof buf, LengthRule::kWord);
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    uint8_t in[256];
    ssize_t r = read(fd, in, sizeof in);
    for (ssize_t i = 0; i < r; ++i) {
      FeedResult fr = assembler_feed(&a, in[i]);
      if (fr == FeedResult::kMore && a.pos == 0 && in[i] != kFrameStart && skipped != nullptr) ++*skipped;
      if (fr != FeedResult::kFrame) continue;
      if (buf[kOffSource] == source && frame_msg_id(buf) == id) return Bytes(buf, buf + assembler_length(&a));
    }
  }
  return {};
}

uint32_t odometer_of(const Bytes& f) {
  return static_cast<uint32_t>(f[7] | (f[8] << 8) | (f[9] << 16) | (f[10] << 24));
}

class BikeModels : public ::testing::Test {
 protected:
  void SetUp() override {
    iotsys::SimOptions opt;
    opt.unit = false;
    opt.broker = false;
    ASSERT_TRUE(world.start(opt)) << world.error();
    bus = open_as_unit(world.path("/dev/ttyHSL1"));
    mcu = open_as_unit(world.path("/dev/ttyHSL2"));
    ASSERT_GE(bus, 0);
    ASSERT_GE(mcu, 0);
  }
  void TearDown() override {
    if (bus >= 0) close(bus);
    if (mcu >= 0) close(mcu);
    if (HasFailure()) std::cerr << world.logs_tail();
  }
  std::string ctl(const std::string& req) {
    int rc = -1;
    std::string body = world.ctl(req, &rc);
    EXPECT_EQ(rc, 0) << req << ": " << body;
    return body;
  }
  iotsys::World world;
  int bus = -1;
  int mcu = -1;
};

TEST_F(BikeModels, RideScenarioMovesTheOdometerTheUnitPolls) {
  Bytes a;
  ASSERT_TRUE(world.wait_until(
      [&] {
        send(bus, query(ADDR_MOTOR, ADDR_UNIT, MSG_ODOMETER));
        a = await(bus, ADDR_MOTOR, MSG_ODOMETER, 1s);
        return !a.empty();
      },
      30s));
  EXPECT_EQ(a[kOffTarget], ADDR_UNIT);
  uint32_t before = odometer_of(a);
  ctl("model gd32 ride 36");  // 10 m/s
  ASSERT_TRUE(world.wait_until(
      [&] {
        send(bus, query(ADDR_MOTOR, ADDR_UNIT, MSG_ODOMETER));
        Bytes f = await(bus, ADDR_MOTOR, MSG_ODOMETER, 1s);
        return !f.empty() && odometer_of(f) >= before + 10;
      },
      30s));
  ctl("model gd32 park");
  EXPECT_NE(ctl("model gd32 state").find("speed_dkmh 0\n"), std::string::npos);
  EXPECT_NE(ctl("model gd32 rx").find("01 06 010D "), std::string::npos);
  // the display's broadcasts come by themselves
  EXPECT_FALSE(await(bus, ADDR_DISPLAY, MSG_SYSTEM_STATUS, 3s).empty());
}

TEST_F(BikeModels, KeyLineFromTheMcuPortPowersTheBikeOn) {
  ctl("model gd32 power off");
  Bytes press(reset_key_cmd.begin(), reset_key_cmd.end());
  send(mcu, press);
  Bytes on = await(bus, ADDR_DISPLAY, MSG_SYSTEM_STATUS, 5s);
  ASSERT_FALSE(on.empty());
  // the first broadcast after the power-off one carries the on state
  while (!on.empty() && on[kOffPayload] == 0) on = await(bus, ADDR_DISPLAY, MSG_SYSTEM_STATUS, 3s);
  ASSERT_FALSE(on.empty());
  EXPECT_EQ(on[kOffPayload], 2);
  EXPECT_NE(ctl("model mcu state").find("key_press_frames 1\n"), std::string::npos);
  // the MCU answers the backup-battery poll, big-endian millivolts
  ctl("model mcu backup 3100");
  send(mcu, query(ADDR_MCU, ADDR_UNIT, MSG_BATTERY_VOLTAGE));
  Bytes v = await(mcu, ADDR_MCU, MSG_BATTERY_VOLTAGE, 3s);
  ASSERT_EQ(v.size(), 12U);
  EXPECT_EQ(v[kOffPayload], 0x0C);
  EXPECT_EQ(v[kOffPayload + 1], 0x1C);
}

TEST_F(BikeModels, NoiseAndAStalledSenderOnTheRealLine) {
  ctl("model gd32 noise 5");
  int skipped = 0;
  Bytes soc;
  ASSERT_TRUE(world.wait_until(
      [&] {
        send(bus, query(ADDR_BMS2, ADDR_UNIT, MSG_BATTERY_SOC));
        soc = await(bus, ADDR_BMS2, MSG_BATTERY_SOC, 1s, &skipped);
        return !soc.empty();
      },
      30s));
  EXPECT_EQ(soc[kOffPayload], 100);
  EXPECT_GE(skipped, 5);
  ctl("model gd32 noise 0");
  ctl("model gd32 pack 2 remove");
  send(bus, query(ADDR_BMS2, ADDR_UNIT, MSG_BATTERY_SOC));
  EXPECT_TRUE(await(bus, ADDR_BMS2, MSG_BATTERY_SOC, 1500ms).empty());
  // a stalled sender: the frame after the cut one comes whole once the sender recovers
  ctl("model gd32 stall 2500");
  send(bus, query(ADDR_BMS1, ADDR_UNIT, MSG_BATTERY_SOC));
  EXPECT_TRUE(await(bus, ADDR_BMS1, MSG_BATTERY_SOC, 1s).empty());
  ASSERT_TRUE(world.wait_until(
      [&] {
        send(bus, query(ADDR_BMS1, ADDR_UNIT, MSG_BATTERY_SOC));
        return !await(bus, ADDR_BMS1, MSG_BATTERY_SOC, 500ms).empty();
      },
      30s));
}

}  // namespace
