// The MCU model: answers to the unit's queries, the key line, the watchdog log, the MAC answer
// and a mixed input stream of link frames, MCU command frames and pass-through packets.
#include "simulator/bike/mcu_model.h"

#include <gtest/gtest.h>

#include <string>

#include "base/bytes.h"
#include "base/crc.h"
#include "capture.h"

namespace {

using namespace simbike;
using namespace simbike_test;
using std::chrono::seconds;

// Tests feed bytes to the model through mcu_input and judge it by three things: the bytes it
// writes into a Capture, the key reports gathered in KeyLog, and the counters in mcu_view. Link
// frames, command frames and packets take the same input path, so the model must tell them apart
// by content. The app side is driven through app_control, and what it received is read back with
// app_rx_frame. Time stands still unless a test moves now, and captured output piles up until
// out.clear().
struct KeyLog {
  std::vector<bool> changes;
  static void sink(bool held, Clock::time_point, void* ctx) {
    static_cast<KeyLog*>(ctx)->changes.push_back(held);
  }
};

class Mcu : public ::testing::Test {
 protected:
  // The model is reached through free functions, so its state outlives a fixture object. It is
  // reset and both sinks are pointed at this test's own members before each test; otherwise they
  // would still refer to a destroyed fixture.
  void SetUp() override {
    now = Clock::time_point{} + seconds(1000);
    mcu_reset(now);
    mcu_set_output(Capture::sink, &out);
    mcu_set_key_line_sink(KeyLog::sink, &keys);
  }
  void send(const Bytes& b) { mcu_input(b.data(), b.size(), now); }
  // The buffer starts at the payload plus the fixed overhead and is then cut to the length the
  // builder returns.
  static Bytes command(uint8_t cmd, const Bytes& data) {
    Bytes f(data.size() + kMcuCmdOverhead);
    int n =
        mcu_cmd_build(cmd, data.data(), static_cast<int>(data.size()), f.data(), static_cast<int>(f.size()));
    f.resize(static_cast<size_t>(n));
    return f;
  }
  // Wraps a complete link frame, its own CRC included, so a test can damage the carried frame
  // separately from the wrapping.
  static Bytes packet(const Bytes& frame) {
    Bytes p(frame.size() + kBlePackageOverhead);
    int n =
        ble_package_build(frame.data(), static_cast<int>(frame.size()), p.data(), static_cast<int>(p.size()));
    p.resize(static_cast<size_t>(n));
    return p;
  }

  Clock::time_point now;
  Capture out;
  KeyLog keys;
};

struct QueryCase {
  uint16_t id;
  uint8_t asker;
  Bytes payload;
};

TEST_F(Mcu, QueriesAreAnsweredToTheAsker) {
  // Battery voltage is asked by both the unit and the app: the payload must be the same while the
  // reply's target follows the asker.
  const QueryCase cases[] = {
      {MSG_BATTERY_VOLTAGE, ADDR_UNIT, {0x0F, 0x6E}},  // 3950 mV, big-endian
      {MSG_BATTERY_VOLTAGE, ADDR_APP, {0x0F, 0x6E}},
      {MSG_MAIN_BATTERY_STATUS, ADDR_UNIT, {0x01}},
      {MSG_ACC_IO_STATUS, ADDR_APP, {0x00, 0x00}},
      {MSG_BATTERY_CHARGING, ADDR_APP, {0x00}},
      {MSG_BLE_APP_VERSION, ADDR_UNIT, {1, 3, 0, 9}},
      {MSG_BLE_MAC, ADDR_APP, {0xC0, 0xFF, 0xEE, 0x20, 0x24, 0x05}},
      {MSG_BLE_CONNECT, ADDR_APP, {0x00}},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.id);
    send(frame(ADDR_MCU, c.asker, c.id));
    std::vector<Bytes> got = out.frames();
    // Cleared in every round, so the size check sees one answer only, and the two template queries
    // after the loop start from an empty capture.
    out.clear();
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0][kOffTarget], c.asker);
    EXPECT_EQ(got[0][kOffSource], ADDR_MCU);
    EXPECT_EQ(frame_msg_id(got[0].data()), c.id);
    EXPECT_EQ(payload_of(got[0]), c.payload);
  }
  // the poll's own templates
  send(from_template(ble_read[0]));
  send(from_template(ble_read[1]));
  EXPECT_EQ(out.frames().size(), 2U);
}

TEST_F(Mcu, KeyLineFramesAreCountedAndDriveTheLineWithoutAnswers) {
  // reset_key_cmd is the frame that makes the model report the key as held, and set_key_cmd the
  // one that lets it go.
  const Bytes press(reset_key_cmd.begin(), reset_key_cmd.end());
  const Bytes release(set_key_cmd.begin(), set_key_cmd.end());
  send(press);
  send(press);
  send(press);
  send(release);
  McuView v = mcu_view();
  EXPECT_EQ(v.key_press_frames, 3U);
  EXPECT_EQ(v.key_release_frames, 1U);
  EXPECT_FALSE(v.key_held);
  // The sink is called for each frame, not only when the level changes: three presses in a row
  // give three true entries.
  EXPECT_EQ(keys.changes, (std::vector<bool>{true, true, true, false}));
  EXPECT_TRUE(out.bytes.empty());
  // Press and release share one message id, so 3 + 1 frames count as 4.
  EXPECT_EQ(mcu_rx_count(ADDR_MCU, MSG_ACC_IO_STATUS), 4U);
}

TEST_F(Mcu, WatchdogFramesAreLoggedInOrder) {
  // The payload is a sub-command byte and a 16-bit value, high byte first: 0x00 0x3C is logged as
  // 60.
  send(command(MCU_CMD_WATCHDOG, {MCU_WDG_TIMEOUT, 0x00, 0x3C}));
  send(command(MCU_CMD_WATCHDOG, {MCU_WDG_ON, 0x00, 0x3C}));
  // Checked here because the OFF command at the end clears the flag again.
  EXPECT_TRUE(mcu_view().watchdog_on);
  send(command(MCU_CMD_WATCHDOG, {MCU_WDG_FEED, 0x00, 0x3C}));
  send(command(MCU_CMD_WATCHDOG, {MCU_WDG_FEED, 0x00, 0x3C}));
  send(command(MCU_CMD_WATCHDOG, {MCU_WDG_OFF, 0x00, 0x01}));
  McuView v = mcu_view();
  // Stops the test on a wrong count, before the loop reads five entries. Repeated feeds are logged
  // separately, not merged.
  ASSERT_EQ(v.watchdog_count, 5);
  const WatchdogEntry want[] = {{0xA0, 60}, {0xB1, 60}, {0xFF, 60}, {0xFF, 60}, {0xB0, 1}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(v.watchdog[i].sub, want[i].sub) << i;
    EXPECT_EQ(v.watchdog[i].value, want[i].value) << i;
  }
  EXPECT_FALSE(v.watchdog_on);
  EXPECT_TRUE(out.bytes.empty());
}

TEST_F(Mcu, MacCommandIsAnsweredWithACommandFrame) {
  send(command(MCU_CMD_GET_MAC, Bytes(7, 0x00)));
  ASSERT_EQ(out.bytes.size(), 13U);
  const Bytes& a = out.bytes;
  EXPECT_EQ(a[0], kMcuCmdStart);
  // Byte 2 holds the length of the whole frame, 13, not just that of the address.
  EXPECT_EQ(a[2], 13);
  EXPECT_EQ(a[3], MCU_CMD_GET_MAC);
  EXPECT_EQ(Bytes(a.begin() + 5, a.begin() + 11), (Bytes{0xC0, 0xFF, 0xEE, 0x20, 0x24, 0x05}));
  // The CRC covers bytes 0 to 10, from the start byte to the last address byte, and is sent high
  // byte first.
  uint16_t crc = crc16_ibm(a.data(), 11);
  EXPECT_EQ(a[11], crc >> 8);
  EXPECT_EQ(a[12], crc & 0xFF);
  EXPECT_EQ(mcu_view().mac_requests, 1U);
}

TEST_F(Mcu, MixedStreamInOddChunksWithBadPartsCounted) {
  Bytes stream = {0x00, 0x41, 0x54, 0x99};  // noise, and an "AT" that is not a packet
  auto add = [&](const Bytes& b) { stream.insert(stream.end(), b.begin(), b.end()); };
  add(packet(frame(ADDR_APP, ADDR_UNIT, MSG_IMEI, {'8', '6', '1'})));
  add(command(MCU_CMD_BLE_DISCONNECT, {0x01}));
  add(from_template(ble_read[0]));
  add({0x0D, 0x0A});
  add(command(MCU_CMD_PASS_DATA, {1, 2, 3, 4, 5}));
  Bytes bad = command(MCU_CMD_BLE_REBOOT, {0x02});
  // Flipping one bit in the last byte breaks the checksum, so this reboot must not be counted:
  // ble_reboots stays 0.
  bad.back() ^= 0x01;
  add(bad);
  Bytes bad_packet = packet(frame(ADDR_APP, ADDR_UNIT, MSG_SN, {'x'}));
  bad_packet[8] ^= 0x40;  // inside the carried frame: its CRC no longer holds
  add(bad_packet);
  // A good packet right after the damaged ones shows that the parser finds the next start again.
  // MSG_SN therefore counts 1, not 2.
  add(packet(frame(ADDR_APP, ADDR_UNIT, MSG_SN, {'S', 'N'})));
  // Chunks of five bytes ignore frame boundaries, so the model has to keep a partial frame from
  // one call to the next. The last chunk takes whatever is left.
  for (size_t off = 0; off < stream.size(); off += 5) {
    mcu_input(stream.data() + off, std::min<size_t>(5, stream.size() - off), now);
  }
  McuView v = mcu_view();
  EXPECT_EQ(v.packets_to_app, 2U);
  EXPECT_EQ(mcu_packet_count(MSG_IMEI), 1U);
  EXPECT_EQ(mcu_packet_count(MSG_SN), 1U);
  EXPECT_EQ(v.ble_disconnects, 1U);
  EXPECT_EQ(v.ble_reboots, 0U);
  EXPECT_EQ(v.pass_data_bytes, 5U);
  EXPECT_EQ(v.bad_input, 2U);
  EXPECT_EQ(out.frames().size(), 1U);  // the voltage query
  // a command frame stalled past the byte time-out is dropped; the next one is taken
  Bytes reboot = command(MCU_CMD_BLE_REBOOT, {0x02});
  // Only four bytes arrive, then the clock passes the time-out and the tick discards them. If they
  // stayed, the full frame sent next would be read as their continuation.
  mcu_input(reboot.data(), 4, now);
  now += kInputByteTimeout + std::chrono::milliseconds(10);
  mcu_tick(now);
  send(reboot);
  EXPECT_EQ(mcu_view().ble_reboots, 1U);
}

TEST_F(Mcu, ScenarioSettingsChangeTheAnswers) {
  char buf[512];
  size_t len = 0;
  char a0[] = "backup", a1[] = "3100";
  char* argv[] = {a0, a1};
  ASSERT_EQ(mcu_control(2, argv, buf, sizeof buf, &len, now), 0);
  char b0[] = "silent";
  char* argv2[] = {b0};
  send(from_template(ble_read[0]));
  std::vector<Bytes> got = out.frames();
  ASSERT_EQ(got.size(), 1U);
  // 3100 is 0x0C1C: 12 * 256 + 28.
  EXPECT_EQ(payload_of(got[0]), (Bytes{0x0C, 0x1C}));
  out.clear();
  ASSERT_EQ(mcu_control(1, argv2, buf, sizeof buf, &len, now), 0);
  send(from_template(ble_read[0]));
  EXPECT_TRUE(out.bytes.empty());
  char c0[] = "backup", c1[] = "-1";
  char* argv3[] = {c0, c1};
  EXPECT_EQ(mcu_control(2, argv3, buf, sizeof buf, &len, now), -1);
}

TEST_F(Mcu, TheAppSendsFramesAndKeepsThePacketsTheUnitSent) {
  char reply[2048];
  size_t len = 0;
  // In order: start 02, target 06 (unit), source 04 (app), id 00F4, length 0000.
  char a0[] = "send", a1[] = "02060400F40000";  // header only: the app seals it
  char* argv[] = {a0, a1};
  ASSERT_EQ(app_control(2, argv, reply, sizeof reply, &len), 0) << std::string(reply, len);
  ASSERT_EQ(out.frames().size(), 1U);
  EXPECT_EQ(out.frames()[0], frame(ADDR_UNIT, ADDR_APP, MSG_IMEI));
  char bad[] = "0206";
  char* argv_bad[] = {a0, bad};
  EXPECT_EQ(app_control(2, argv_bad, reply, sizeof reply, &len), -1);

  Bytes answer = frame(ADDR_APP, ADDR_UNIT, MSG_IMEI, {'8', '6', '7'});
  send(packet(answer));
  send(packet(frame(ADDR_APP, ADDR_UNIT, MSG_APP_VERSION, {1, 2, 3, 5})));
  EXPECT_EQ(app_rx_total(), 2U);
  uint8_t got[kMaxBuiltFrame];
  int n = app_rx_frame(0, got, sizeof got);
  EXPECT_EQ(Bytes(got, got + n), answer);
  char r0[] = "rx";
  char* argv_rx[] = {r0};
  ASSERT_EQ(app_control(1, argv_rx, reply, sizeof reply, &len), 0);
  std::string text(reply, len);
  EXPECT_NE(text.find("sent 1\nreceived 2\nrx 0 02 04 06 00 F4 03 00 38 36 37"), std::string::npos) << text;
  // only the last kAppLogMax are kept
  for (uint32_t i = 0; i < kAppLogMax; ++i) send(packet(answer));
  // Frames are indexed by arrival, not by place in the log. After kAppLogMax more packets the
  // first two are gone, so 0 and 1 yield nothing and 2 is the oldest left.
  EXPECT_EQ(app_rx_frame(0, got, sizeof got), 0);
  EXPECT_EQ(app_rx_frame(2, got, sizeof got), static_cast<int>(answer.size()));
}

}  // namespace
