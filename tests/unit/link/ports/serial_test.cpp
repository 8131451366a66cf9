// The serial layer and the engine's reader-less read over a real pty pair.
#include "link/serial.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "link/frame.h"
#include "link/port.h"
#include "port_env.h"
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

namespace {

// A stream port (the DFU line's boot switching): what its reader records.
struct StreamSeen {
  std::mutex m;
  std::condition_variable cv;
  std::vector<uint8_t> bytes;
  int quiet_marks = 0;
};
StreamSeen& stream_seen() {
  static StreamSeen* s = new StreamSeen;  // the reader may outlive the test's scope
  return *s;
}
void record_stream(const uint8_t* data, int len) {
  StreamSeen& s = stream_seen();
  {
    std::lock_guard<std::mutex> lk(s.m);
    if (data == nullptr) {
      EXPECT_EQ(len, 0);
      ++s.quiet_marks;
    } else {
      s.bytes.insert(s.bytes.end(), data, data + len);
    }
  }
  s.cv.notify_all();
}
bool await_quiet_marks(int n) {
  StreamSeen& s = stream_seen();
  std::unique_lock<std::mutex> lk(s.m);
  return s.cv.wait_for(lk, std::chrono::seconds(10), [&] { return s.quiet_marks >= n; });
}

// The reader hands each burst to the owner's assembler and marks its end once (an idle line is
// not marked again); once the reader is stopped, the owner's own read gets every later byte.
TEST(Serial, StreamReaderHandsBurstsToItsOwnerAndMarksEachEndOnce) {
  iottest::TempRoot root;
  iottest::PtyPair line;
  line.link_as(root.dir(), "/dev/ttyHSL5");
  static Port* port = port_create(porttest::stream_config("/dev/ttyHSL5", "t_stream"));
  ASSERT_EQ(port_open(port), 1);
  port_set_stream(port, record_stream);
  ASSERT_EQ(port_start(port), 1);
  EXPECT_TRUE(port_reader_running(port));
  const std::vector<uint8_t> a = {0x60, 0x09, 0x01, 0x01, 0xC0, 0x00, 0x5E, 0x33};
  const std::vector<uint8_t> b = {0xB0, 0xD4, 0x09};
  line.write(a);
  ASSERT_TRUE(await_quiet_marks(1));
  usleep(400000);  // four quiet periods of an idle line
  line.write(b);
  ASSERT_TRUE(await_quiet_marks(2));
  {
    std::lock_guard<std::mutex> lk(stream_seen().m);
    std::vector<uint8_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(stream_seen().bytes, both);
    EXPECT_EQ(stream_seen().quiet_marks, 2);
  }
  port_reader_stop(port);
  EXPECT_FALSE(port_reader_running(port));
  line.write(a);
  std::vector<uint8_t> got;
  uint8_t buf[16];
  int n = 0;
  while (got.size() < a.size() && (n = port_read(port, buf, sizeof buf, 5000)) > 0)
    got.insert(got.end(), buf, buf + n);
  EXPECT_EQ(got, a);
  EXPECT_EQ(port_drain(port), 1);
  port_close(port);
  EXPECT_EQ(port_drain(port), 0);
  std::lock_guard<std::mutex> lk(stream_seen().m);
  EXPECT_EQ(stream_seen().bytes.size(), a.size() + b.size()) << "no byte to a stopped reader";
}

}  // namespace
