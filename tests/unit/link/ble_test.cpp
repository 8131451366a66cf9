// The BLE bridge: routing between the MCU port, the bike bus, the factory port and the phone
// app, the app/display control translation, the MCU data kept, the host's BLE data pool.
#include "link/ble.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/host.h"
#include "fake_links.h"
#include "iotsvr.h"
#include "link/bike_state.h"

namespace linktest {
namespace {

// Drives the bridge's entry points with hand-made frames and checks what comes out on the
// recording ports of LinkFixture. Frames enter through the MCU side (route_mcu), the bus side
// (route_bus) or a handler called directly; the tests then compare the recorded frames, the stored
// MCU values or the state of the data pool. Bridge and bike state live outside the fixture, so
// SetUp resets both before each test.
int route_mcu(const Bytes& f) { return dev_bluetooth_recv_handler(f.data(), static_cast<int>(f.size())); }
int route_bus(const Bytes& f) { return router_ble_data(f.data(), static_cast<int>(f.size())); }

bool crc_ok(const Bytes& f) { return check_ardel_msg_valid(f.data(), static_cast<int>(f.size())) == 1; }

// The bridge is also reset on the way out, while the fake link table is still installed, because
// the base TearDown removes that table.
class Ble : public LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    ble_reset_for_test();
    bike_state_reset_for_test();
  }
  void TearDown() override {
    ble_reset_for_test();
    LinkFixture::TearDown();
  }
};

// Two things change on the way to the app: the source becomes the unit instead of the MCU, and the
// two voltage bytes trade places, so 0C 1C leaves as 1C 0C. The MAC answer below has its source
// rewritten too, but its payload order must survive.
TEST_F(Ble, VoltageAnswerForTheAppArrivesSwappedFromTheUnit) {
  ASSERT_EQ(route_mcu(frame(ADDR_APP, ADDR_MCU, MSG_BATTERY_VOLTAGE, {0x0C, 0x1C})), 0);
  auto out = w.frames(kApp);
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0], frame(ADDR_APP, ADDR_UNIT, MSG_BATTERY_VOLTAGE, {0x1C, 0x0C}));
  // any other answer for the app keeps its payload
  w.clear();
  route_mcu(frame(ADDR_APP, ADDR_MCU, MSG_BLE_MAC, {1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(w.frames(kApp).at(0), frame(ADDR_APP, ADDR_UNIT, MSG_BLE_MAC, {1, 2, 3, 4, 5, 6}));
}

struct ForwardCase {
  const char* name;
  uint16_t id;
  uint8_t target;
  int factory;
  PortId port;
  Bytes expect_header;  // target, source, id low, id high
};

// The app addresses the display in every case. Outside factory mode, control and status leave on
// the bus as coming from 0x06 for 0x01, with ids 0xF105 and 0xF106, while another id keeps its
// addresses. In factory mode the control frame goes to the factory port instead, still for 0x03
// but with source 0x06.
TEST_F(Ble, AppFramesForOthersGoToTheBusOrTheToolTranslated) {
  const Bytes payload = {0x11, 0x22, 0x33, 0x44};
  const ForwardCase cases[] = {
      {"control", MSG_APP_CONTROL, ADDR_DISPLAY, 0, kBus, {0x01, 0x06, 0x05, 0xF1}},
      {"status", MSG_APP_STATUS, ADDR_DISPLAY, 0, kBus, {0x01, 0x06, 0x06, 0xF1}},
      {"other id as received", MSG_LIGHT, ADDR_DISPLAY, 0, kBus, {0x03, 0x04, 0x19, 0x01}},
      {"factory mode", MSG_APP_CONTROL, ADDR_DISPLAY, 1, kFactory, {0x03, 0x06, 0x03, 0xF1}},
  };
  for (const ForwardCase& c : cases) {
    w.clear();
    set_factory_mode(c.factory);
    ASSERT_EQ(route_mcu(frame(c.target, ADDR_APP, c.id, payload)), 0) << c.name;
    auto out = w.frames(c.port);
    ASSERT_EQ(out.size(), 1U) << c.name;
    // Bytes 1 to 4 are the addresses and the id, low byte first; byte 0 is the start byte and is
    // left out.
    EXPECT_EQ(Bytes(out[0].begin() + 1, out[0].begin() + 5), c.expect_header) << c.name;
    EXPECT_EQ(payload_of(out[0]), payload) << c.name;
    // A rewritten header invalidates the old CRC, so this fails if the frame is not resealed after
    // translation.
    EXPECT_TRUE(crc_ok(out[0])) << c.name;
    // Counting over all ports proves that the frame was not sent to a second one as well.
    EXPECT_EQ(w.total(), 1U) << c.name;
  }
}

TEST_F(Ble, BusFramesForTheAppAreRoutedButNeverTheUnitsOwn) {
  // A frame whose source is the unit itself is dropped here; sending it on would echo the unit's
  // own traffic to the app.
  route_bus(frame(ADDR_APP, ADDR_UNIT, MSG_DISPLAY_STATUS, {1, 2, 3, 4}));
  EXPECT_EQ(w.total(), 0U);
  Bytes status = frame(ADDR_APP, ADDR_MOTOR, MSG_DISPLAY_STATUS, {1, 2, 3, 4});
  route_bus(status);
  // The GD32 answer reaches the app with the unit as its source, whereas the motor's status frame
  // keeps its own source.
  route_bus(frame(ADDR_APP, ADDR_GD32, MSG_GD32_APP_VERSION, {1, 0, 2, 0}));
  auto out = w.frames(kApp);
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[0], status);  // 0xF106 is not translated
  EXPECT_EQ(out[1], frame(ADDR_APP, ADDR_UNIT, MSG_GD32_APP_VERSION, {1, 0, 2, 0}));
}

// Worked through for 2F 01: bits 0 to 3 give 0x0F, bit 5 moves down to 0x10, and bit 0 of the
// second byte becomes 0x20, together 0x3F. The last two input bytes, 55 66, must not leak: the
// app's form ends in three zero bytes.
TEST_F(Ble, DisplayControlBecomesTheAppsFormWithItsBitsMapped) {
  struct Case {
    uint8_t b0, b1, want;
  };
  const Case cases[] = {
      {0x2F, 0x01, 0x3F},  // bits 0-3, bit 5 -> 4, byte 1 bit 0 -> 5
      {0x0F, 0x00, 0x0F}, {0x20, 0x00, 0x10},
      {0x00, 0x01, 0x20}, {0xD0, 0xFE, 0x00},  // bits 4, 6, 7 and byte 1's upper bits are dropped
  };
  for (const Case& c : cases) {
    w.clear();
    Bytes f = frame(ADDR_MOTOR, ADDR_DISPLAY, MSG_DISPLAY_CONTROL, {c.b0, c.b1, 0x55, 0x66});
    ASSERT_EQ(handle_disp_ctrl(f.data(), static_cast<int>(f.size())), 0);
    auto out = w.frames(kApp);
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0], frame(ADDR_APP, ADDR_DISPLAY, MSG_APP_CONTROL, {c.want, 0, 0, 0})) << int(c.b0);
  }
  // In OTA mode the same valid frame is refused with -1 and nothing reaches the app.
  set_ota_mode(1);
  w.clear();
  Bytes f = frame(ADDR_MOTOR, ADDR_DISPLAY, MSG_DISPLAY_CONTROL, {0x2F, 0x01, 0, 0});
  EXPECT_EQ(handle_disp_ctrl(f.data(), static_cast<int>(f.size())), -1);
  EXPECT_EQ(w.total(), 0U);
}

TEST_F(Ble, FramesForTheUnitReachItsTable) {
  route_mcu(frame(ADDR_UNIT, ADDR_APP, MSG_IMEI));
  route_mcu(frame(ADDR_UNIT, ADDR_APP, MSG_ODOMETER));  // no entry: dropped
  auto out = w.frames(kApp);
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0], frame(ADDR_APP, ADDR_UNIT, MSG_IMEI, text("867584031234567")));
  EXPECT_EQ(w.total(), 1U);
}

// A value is taken over when the MCU is the source. The same status id coming from the app is a
// query, answered with the stored value in two bytes, low byte first.
TEST_F(Ble, McuDataIsKept) {
  route_mcu(frame(ADDR_UNIT, ADDR_MCU, MSG_BATTERY_VOLTAGE, {0x0F, 0x6E}));
  EXPECT_EQ(get_iot_battery_info().iot_battery_pack_voltage, 0x0F6E);  // big-endian on the wire
  route_mcu(frame(ADDR_UNIT, ADDR_MCU, MSG_MAIN_BATTERY_STATUS, {0x01}));
  EXPECT_EQ(get_iot_battery_info().MainBatteryStatus, 1);
  // the app reads the status; its payload sets nothing
  route_mcu(frame(ADDR_UNIT, ADDR_APP, MSG_MAIN_BATTERY_STATUS, {0x07}));
  // Still 1, not 7: the payload of the app's query was ignored.
  EXPECT_EQ(get_iot_battery_info().MainBatteryStatus, 1);
  auto out = w.frames(kApp);
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0], frame(ADDR_APP, ADDR_UNIT, MSG_MAIN_BATTERY_STATUS, {0x01, 0x00}));
  EXPECT_EQ(w.total(), 1U);
}

// No data thread runs in this test, so filled buffers stay occupied and can be counted. The return
// value does not reveal a full pool: all five calls return 1, yet the count stops at
// kBtPoolBuffers. Lengths of zero or above kBtBufferBytes return 0 and occupy nothing.
TEST_F(Ble, TheFifthBufferIsDroppedAndLongDataRefused) {
  const uint8_t d[kBtBufferBytes + 1] = {1, 2, 3};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(bt_msg_arrived_handle(d, 10), 1);
  EXPECT_EQ(bt_pool_used(), kBtPoolBuffers);
  ble_reset_for_test();
  EXPECT_EQ(bt_msg_arrived_handle(d, kBtBufferBytes + 1), 0);
  EXPECT_EQ(bt_msg_arrived_handle(d, 0), 0);
  EXPECT_EQ(bt_pool_used(), 0);
  EXPECT_EQ(bt_msg_arrived_handle(d, kBtBufferBytes), 1);
  EXPECT_EQ(bt_pool_used(), 1);
}

// The callback is a lambda without captures, so it reaches its results through these globals; the
// mutex guards the vector between the data thread and the test.
std::mutex g_cb_m;
std::condition_variable g_cb_cv;
std::vector<Bytes> g_cb_got;

TEST_F(Ble, TheDataThreadHandsEachBufferToTheHost) {
  iot_cb_t cb{[](const uint8_t* d, int n) {
                std::lock_guard<std::mutex> lk(g_cb_m);
                g_cb_got.emplace_back(d, d + n);
                g_cb_cv.notify_all();
              },
              nullptr};
  // The callback is registered before the thread starts, so the first buffer already finds it.
  init_cb(&cb);
  ASSERT_EQ(mcu_bt_init(), 1);
  const uint8_t a[3] = {0xA1, 0xA2, 0xA3};
  const uint8_t b[kBtBufferBytes] = {0xB0};
  bt_msg_arrived_handle(a, 3);
  bt_msg_arrived_handle(b, kBtBufferBytes);
  {
    std::unique_lock<std::mutex> lk(g_cb_m);
    // The predicate is checked under the lock, so a delivery made before the wait began is not
    // missed. The two buffers must arrive in the order they were queued, the second one filled to
    // its limit.
    ASSERT_TRUE(g_cb_cv.wait_for(lk, std::chrono::seconds(20), [] { return g_cb_got.size() >= 2; }));
    EXPECT_EQ(g_cb_got[0], Bytes(a, a + 3));
    EXPECT_EQ(g_cb_got[1], Bytes(b, b + kBtBufferBytes));
  }
  // The block above has released the mutex by now; the callback needs it, and holding it here
  // could stall a thread that is still delivering.
  EXPECT_EQ(free_iot(), 1);
  iot_cb_t none{nullptr, nullptr};
  init_cb(&none);
}

TEST_F(Ble, TheMacAnswerIsKept) {
  // The third byte, 0x0D, is the total length of 13. The address is the six bytes from offset 5,
  // which must come back in the same order. The handler gets a pointer without a length, so the
  // array has to be complete.
  const uint8_t answer[13] = {0x5E, 0x00, 0x0D, 0x0A, 0x00, 0xC0, 0xFF, 0xEE, 0x20, 0x24, 0x05, 0, 0};
  handle_bt_mac_info(answer);
  uint8_t mac[6] = {};
  EXPECT_EQ(get_bt_mac_info(mac), 1);
  EXPECT_EQ(Bytes(mac, mac + 6), (Bytes{0xC0, 0xFF, 0xEE, 0x20, 0x24, 0x05}));
}

}  // namespace
}  // namespace linktest
