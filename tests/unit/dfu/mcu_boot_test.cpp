// Switching the MCU line to the BLE chip's bootloader and the whole update entry, against the
// simulator's MCU model (with its bootloader behind it) on a pty: the probes, the sequence, an
// MCU that never answers, the reader's hand-over between openings, and the 64-byte buffer.
#include "dfu/mcu_boot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dfu/dfu_serial.h"
#include "iotsvr.h"
#include "line_fixture.h"
#include "link/mcu.h"
#include "platform/clock.h"
#include "simulator/bike/dfu_target.h"
#include "simulator/bike/mcu_boot.h"
#include "simulator/bike/mcu_model.h"
#include "support/dfu_package.h"
#include "support/minisign.h"
#include "support/temp_root.h"

namespace {

using iottest::Bytes;

// A quiet second is 200 ms, a request waits 400 ms: room on a loaded machine. An ARM test
// program runs under an emulator on a loaded build machine: it is given two and a half times
// that (an answered probe came in after its wait and was asked again).
#if defined(__arm__)
constexpr int kClockScale = 2;
#else
constexpr int kClockScale = 5;
#endif

const Bytes kVersionProbe = {0x5E, 0x00, 0x07, 0x20, 0x01, 0x0C, 0xC0};
const Bytes kSwitch = {0x5E, 0x00, 0x07, 0x54, 0x01, 0x0C, 0xE7};
const Bytes kAbort = {0x0C, 0xC0};
const Bytes kPing = {0x09, 0x01, 0xC0};

int count(const Bytes& hay, const Bytes& needle);
// The version probe ends with the same two bytes as the abort: aborts are the rest.
int aborts(const Bytes& hay) { return count(hay, kAbort) - count(hay, kVersionProbe); }

int count(const Bytes& hay, const Bytes& needle) {
  int n = 0;
  for (auto it = hay.begin(); (it = std::search(it, hay.end(), needle.begin(), needle.end())) != hay.end();
       ++it)
    ++n;
  return n;
}

class McuLine : public dfutest::LineTest {
 protected:
  McuLine() : LineTest(kClockScale) {}
  void SetUp() override {
    LineTest::SetUp();
    pump.locked([this] {
      simbike::mcu_reset(platform::steady_now());
      simbike::mcu_set_output(iottest::ModelPump::to_master, pty.get());
    });
    pump.add_line(pty->master(), [this](const uint8_t* d, size_t n) {
      from_unit.insert(from_unit.end(), d, d + n);
      if (model) simbike::mcu_input(d, n, platform::steady_now());
    });
    pump.start([this] {
      if (model) simbike::mcu_tick(platform::steady_now());
    });
  }
  void TearDown() override {
    pump.stop();
    CloseDfuCom();
    LineTest::TearDown();
  }

  void ctl(std::vector<std::string> args) {
    pump.control(simbike::mcu_control, std::move(args), platform::steady_now);
  }
  Bytes unit_bytes() {
    return pump.locked([this] { return from_unit; });
  }
  // From now on the pump only records: the test plays the line itself.
  void record_only() {
    pump.locked([this] { model = false; });
  }

  bool model = true;  // under the pump's lock: the pump plays the MCU model, else it only records
  Bytes from_unit;
};

TEST_F(McuLine, AnAnsweringMcuIsSwitchedAndItsBootloaderAnswers) {
  EXPECT_EQ(switch_mcu_to_boot(), 1);
  EXPECT_EQ(mcu_get_dfu_uart_status(), 1);
  simbike::McuBootView v;
  simbike::DfuTargetView t;
  {
    std::lock_guard<std::mutex> lk(pump.mutex());
    v = simbike::mcu_boot_view();
    t = simbike::dfu_target_view();
  }
  EXPECT_EQ(v.version_probes, 1u);
  EXPECT_EQ(v.switch_requests, 1u);
  EXPECT_TRUE(v.boot_line);
  EXPECT_EQ(t.pings, 1u);
  EXPECT_EQ(dfu_readers_running(), 0);  // every opening's reader is gone with its port
  Bytes sent = unit_bytes();
  EXPECT_EQ(aborts(sent), 0);
  EXPECT_EQ(count(sent, kPing), 1);
}

TEST_F(McuLine, AnMcuThatNeverAnswersGetsThreeProbesThenTheAbortOnAReopenedPort) {
  ctl({"silent"});
  EXPECT_EQ(switch_mcu_to_boot(), 0);
  Bytes sent = unit_bytes();
  EXPECT_EQ(count(sent, kVersionProbe), 3);
  EXPECT_EQ(count(sent, kSwitch), 0);
  EXPECT_EQ(aborts(sent), 1);
  // the three probes, then the abort, and nothing else
  ASSERT_EQ(sent.size(), 3 * kVersionProbe.size() + kAbort.size());
  EXPECT_TRUE(std::equal(kAbort.begin(), kAbort.end(), sent.end() - 2));
  EXPECT_EQ(dfu_readers_running(), 0);
}

TEST_F(McuLine, TheUpdateEntrySendsThePackageThroughTheSwitchedLine) {
  Bytes app = iottest::dfu_test_image(6000, 11);
  root->mkdir("/iot/conf");
  ASSERT_TRUE(iottest::write_dfu_package(root->path("/iot/conf/ble.zip"), {{"application", app, "", ""}}));
  EXPECT_EQ(uart_mcu_update("ttyHSL2", "/iot/conf/ble.zip"), 0);
  std::lock_guard<std::mutex> lk(pump.mutex());
  simbike::DfuTargetView t = simbike::dfu_target_view();
  EXPECT_EQ(t.images, 1u);
  EXPECT_EQ(t.bytes, app.size());
  EXPECT_EQ(t.crc, iottest::crc32_of(app));
}

TEST_F(McuLine, WithAKeyOnlyAPackageSignedForTheBleChipReachesTheLine) {
  Bytes app = iottest::dfu_test_image(6000, 13);
  root->mkdir("/iot/conf");
  root->mkdir("/keys");
  ASSERT_TRUE(iottest::write_dfu_package(root->path("/iot/conf/ble.zip"), {{"application", app, "", ""}}));
  iottest::MinisignPair keys;
  ASSERT_TRUE(iottest::minisign_keygen(root->path("/keys"), &keys));
  root->write("/iot/conf/update.pub", keys.pub_text());
  const std::string pkg = root->path("/iot/conf/ble.zip");
  struct {
    const char* what;
    std::string comment;  // empty: no signature file
    int result;
  } const cases[] = {
      {"unsigned", "", 1},
      {"signed for the display", "target=display version=4", 1},
      {"signed for the BLE chip", "target=ble version=4", 0},
      {"older than the one installed", "target=ble version=3", 1},
  };
  for (const auto& c : cases) {
    std::remove((pkg + ".minisig").c_str());
    if (!c.comment.empty()) {
      ASSERT_FALSE(iottest::minisign_sign(keys, pkg, c.comment).empty());
    }
    const size_t before = unit_bytes().size();
    EXPECT_EQ(uart_mcu_update("ttyHSL2", "/iot/conf/ble.zip"), c.result) << c.what;
    if (c.result != 0) {
      EXPECT_EQ(unit_bytes().size(), before) << c.what << ": the MCU line was not touched";
    } else {
      platform::sleep_ms(300);  // the pump takes the transfer's last bytes before the next case counts
    }
  }
  std::lock_guard<std::mutex> lk(pump.mutex());
  EXPECT_EQ(simbike::dfu_target_view().images, 1u);
  EXPECT_EQ(root->read("/iot/conf/update.state"), "ble=4\n");
}

TEST_F(McuLine, WithAnMcuThatNeverAnswersTheEntryTriesThreeTimesThenTheTransferAnyway) {
  root->mkdir("/iot/conf");
  ASSERT_TRUE(iottest::write_dfu_package(root->path("/iot/conf/ble.zip"),
                                         {{"application", iottest::dfu_test_image(100, 12), "", ""}}));
  ctl({"silent"});
  EXPECT_EQ(uart_mcu_update("ttyHSL2", "/iot/conf/ble.zip"), 1);
  Bytes sent = unit_bytes();
  EXPECT_EQ(count(sent, kVersionProbe), 9);
  EXPECT_EQ(aborts(sent), 3);
  // then the transfer's first ping (id 1 or later: the id counts over the process)
  auto last_abort = std::find_end(sent.begin(), sent.end(), kAbort.begin(), kAbort.end());
  ASSERT_NE(last_abort, sent.end());
  ASSERT_GT(sent.end() - last_abort, 2);
  EXPECT_EQ(*(last_abort + 2), 0x09);
}

TEST_F(McuLine, TheNextOpeningOfTheLineGetsEveryByte) {
  record_only();
  ASSERT_EQ(OpenDfuCom(38400), 1);
  ASSERT_EQ(dfu_start_reader(), 1);
  platform::sleep_ms(100);  // the reader is waiting in its poll
  CloseDfuCom();
  // the transfer opens the same device at once (and gets the number just released)
  uart_drv_t port{"ttyHSL2", -1};
  ASSERT_EQ(uart_slip_open(&port), 0);
  const Bytes answer = {0x60, 0x09, 0x01, 0x01, 0xC0};
  pty->write(answer);
  Bytes got;
  while (got.size() < answer.size()) {
    uint8_t buf[16];
    uint32_t n = 0;
    if (uart_drv_receive(&port, buf, sizeof buf, &n) != 0) break;  // 5 s without a byte
    got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(got, answer);
  uart_slip_close(&port);
}

TEST_F(McuLine, AnAnswerLongerThanTheBufferKeepsItsFirst64Bytes) {
  record_only();
  ASSERT_EQ(OpenDfuCom(38400), 1);
  ASSERT_EQ(dfu_start_reader(), 1);
  Bytes answer = iottest::dfu_test_image(100, 13);
  std::thread device([&] {
    // the device answers once the request is on the line
    while (unit_bytes().size() < kPing.size()) platform::sleep_ms(10);
    pty->write(answer);
  });
  uint8_t got[kDfuRecvBufSize + 16];
  std::fill(std::begin(got), std::end(got), 0xEE);
  int dropped = dfu_recv_dropped();
  EXPECT_EQ(request_dfu_data(kPing.data(), static_cast<int>(kPing.size()), got), kDfuRecvBufSize);
  device.join();
  EXPECT_TRUE(std::equal(got, got + kDfuRecvBufSize, answer.begin()));
  EXPECT_EQ(got[kDfuRecvBufSize], 0xEE);
  EXPECT_EQ(dfu_recv_dropped() - dropped, 100 - kDfuRecvBufSize);
  CloseDfuCom();
}

TEST_F(McuLine, AnAnswerThatNeverPausesNeverCompletesTheRequest) {
  record_only();
  ASSERT_EQ(OpenDfuCom(38400), 1);
  ASSERT_EQ(dfu_start_reader(), 1);
  std::atomic<bool> done{false};
  std::thread device([&] {
    while (!done) {
      pty->write({0x55});
      platform::sleep_ms(kDfuQuietMs / 4);
    }
  });
  uint8_t got[kDfuRecvBufSize];
  EXPECT_EQ(request_dfu_data(kPing.data(), static_cast<int>(kPing.size()), got), 0);
  done = true;
  device.join();
  CloseDfuCom();
}

}  // namespace
