// The serial layer and the engine's reader-less read over a real pty pair.
#include "link/serial.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "link/frame.h"
#include "link/port.h"
#include "support/pty.h"
#include "support/temp_root.h"

namespace {

// A port without reader thread, as the DFU line uses it. Ports live for the process (as the
// service's own do), so each is kept here.
Port* raw_port(const char* device) {
  static std::vector<Port*>* made = new std::vector<Port*>;
  Port* p = port_create(PortConfig{device, kLinkBaud, kBusAssembly, PortQueue::kNone, 0, 0, 0, "t_raw",
                                   "t_raw", nullptr, nullptr});
  made->push_back(p);
  return p;
}

int read_byte(Port* p, int timeout_ms, uint8_t* b) { return port_read(p, b, 1, timeout_ms); }

// A device's answer or broadcast that has reached the port but is not read yet must survive a
// write by another thread (the bike-bus poll writes twice a second).
TEST(Serial, WriteKeepsInputThatHasArrivedButIsNotReadYet) {
  iottest::TempRoot root;
  iottest::PtyPair line;
  line.link_as(root.dir(), "/dev/ttyHSL1");
  Port* port = raw_port("/dev/ttyHSL1");
  ASSERT_EQ(port_open(port), 1);

  uint8_t answer[16];
  const uint8_t lock[] = {0x01};
  int n = frame_build(answer, sizeof answer, ADDR_REMOTE, ADDR_MOTOR, MSG_MOTOR_LOCK, lock, 1);
  line.write(std::vector<uint8_t>(answer, answer + n));
  // let the line discipline take the bytes in before the write
  uint8_t first = 0;
  ASSERT_EQ(read_byte(port, 2000, &first), 1);
  EXPECT_EQ(first, kFrameStart);

  const uint8_t poll[] = {0x02, 0x01, 0x06, 0x0D, 0x01, 0x00, 0x00, 0x00, 0x00, 0x03};
  EXPECT_EQ(port_write(port, poll, sizeof poll), static_cast<int>(sizeof poll));

  std::vector<uint8_t> rest;
  uint8_t b = 0;
  while (read_byte(port, 200, &b) == 1) rest.push_back(b);
  EXPECT_EQ(rest, std::vector<uint8_t>(answer + 1, answer + n));
  EXPECT_EQ(line.read_for(2000), std::vector<uint8_t>(poll, poll + sizeof poll));
  port_close(port);
  EXPECT_EQ(read_byte(port, 100, &b), -1);
  EXPECT_EQ(port_write(port, poll, sizeof poll), 0);
  EXPECT_EQ(port_handle(port), 0);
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
  EXPECT_EQ(::read(fd, &b, 1), -1);
  termios t{};
  ASSERT_EQ(tcgetattr(line.master(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), kLinkBaud);
  EXPECT_EQ(t.c_lflag & ICANON, 0U);
  ::close(fd);
  EXPECT_EQ(serial_open("/dev/ttyHSL9", kLinkBaud), -1);
}

}  // namespace

namespace {

// A read that waits on the line when the port is closed on another thread ends at once, and
// the descriptor is released only after it.
TEST(Serial, CloseEndsAWaitingRead) {
  iottest::TempRoot root;
  iottest::PtyPair line;
  line.link_as(root.dir(), "/dev/ttyHSL4");
  Port* port = raw_port("/dev/ttyHSL4");
  ASSERT_EQ(port_open(port), 1);
  EXPECT_GE(port_handle(port), kFirstSerialFd);
  int got = 0;
  std::thread reader([&] {
    uint8_t b[4];
    got = port_read(port, b, sizeof b, 60000);
  });
  usleep(100000);
  port_close(port);
  reader.join();
  EXPECT_EQ(got, -1);
  EXPECT_FALSE(port_is_open(port));
}

}  // namespace
