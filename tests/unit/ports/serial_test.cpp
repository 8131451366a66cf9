// The shared serial layer over a real pty pair.
#include "link/serial.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "link/frame.h"
#include "support/pty.h"
#include "support/temp_root.h"

namespace {

// A device's answer or broadcast that has reached the port but is not read yet must survive a
// write by another thread (the bike-bus poll writes twice a second).
TEST(Serial, WriteKeepsInputThatHasArrivedButIsNotReadYet) {
  iottest::TempRoot root;
  iottest::PtyPair line;
  line.link_as(root.dir(), "/dev/ttyHSL1");
  int fd = serial_open("/dev/ttyHSL1", kLinkBaud);
  ASSERT_GE(fd, 0);

  uint8_t answer[16];
  const uint8_t lock[] = {0x01};
  int n = frame_build(answer, sizeof answer, ADDR_REMOTE, ADDR_MOTOR, MSG_MOTOR_LOCK, lock, 1);
  line.write(std::vector<uint8_t>(answer, answer + n));
  // let the line discipline take the bytes in before the write
  uint8_t first = 0;
  ASSERT_EQ(serial_read_byte(fd, 2000, &first), 1);
  EXPECT_EQ(first, kFrameStart);

  const uint8_t poll[] = {0x02, 0x01, 0x06, 0x0D, 0x01, 0x00, 0x00, 0x00, 0x00, 0x03};
  EXPECT_EQ(serial_write_all(fd, poll, sizeof poll), static_cast<int>(sizeof poll));

  std::vector<uint8_t> rest;
  uint8_t b = 0;
  while (serial_read_byte(fd, 200, &b) == 1) rest.push_back(b);
  EXPECT_EQ(rest, std::vector<uint8_t>(answer + 1, answer + n));
  EXPECT_EQ(line.read_for(2000), std::vector<uint8_t>(poll, poll + sizeof poll));
  ::close(fd);
}

TEST(Serial, OpenFlushesWhatWaitedBeforeAndSetsTheSpeed) {
  iottest::TempRoot root;
  iottest::PtyPair line;
  line.link_as(root.dir(), "/dev/ttyHSL2");
  line.write({0x55, 0x02, 0x07});
  usleep(50000);
  int fd = serial_open("/dev/ttyHSL2", kLinkBaud);
  ASSERT_GE(fd, 0);
  uint8_t b = 0;
  EXPECT_EQ(serial_read_byte(fd, 100, &b), 0);
  termios t{};
  ASSERT_EQ(tcgetattr(line.master(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), kLinkBaud);
  EXPECT_EQ(t.c_lflag & ICANON, 0U);
  ::close(fd);
  EXPECT_EQ(serial_open("/dev/ttyHSL9", kLinkBaud), -1);
}

}  // namespace
