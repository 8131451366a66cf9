/*
 * Serves the factory tool on its own serial port, answering queries by message id.
 * init_factory_usart opens the port and installs on_frame, which hands each frame to
 * factory_dispatch; that validates it and calls the first matching entry of handle_factory_item.
 * The handlers here reply through answer, which sends by way of unit_links().to_factory. Test
 * results come through a link table installed with factory_links_set; until then they read as 0
 * and no test answer is sent.
 */
#include "link/factory.h"

#include <errno.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/modes.h"
#include "config/config.h"
#include "link/answers.h"
#include "link/frame.h"
#include "link/mcu.h"
#include "link/port.h"
#include "link/serial.h"
#include "log/log.h"
#include "platform/clock.h"

namespace {

// The port: 5 slots of 2100 bytes; the handler thread dispatches through handle_factory_item.
Port& factory_port() {
  static Port* p =
      port_create(PortConfig{kFactoryDevice, kFactoryBaud, kFactoryAssembly, PortQueue::kPool, kFactorySlots,
                             0, 0, "ecu_uart_recv", "ecu_uart_handle", nullptr, nullptr});
  return *p;
}

std::atomic<frame_handler> g_registered{nullptr};

// Used until real links are installed, so g_links is never null and only the function pointer
// inside needs a test.
constexpr FactoryLinks kNoLinks{nullptr};
// A copy, so the struct passed to factory_links_set need not outlive the call.
FactoryLinks g_links_copy{};
std::atomic<const FactoryLinks*> g_links{&kNoLinks};

// An answer of the unit to the tool, built on the stack.
int answer(const uint8_t* query, int len, const uint8_t* payload, int n) {
  // Room for four payload bytes; the callers here pass two, which makes a 12-byte answer.
  uint8_t out[kFrameOverhead + 4];
  int m = frame_build_reply(query, len, payload, n, out, sizeof out);
  // Nothing was built, so nothing is sent and the caller returns -1.
  if (m == 0) return -1;
  send_built(unit_links().to_factory, out, m);
  return 0;
}

// The values are indexes into the states array of test_state, so they must keep the order in which
// get_test_states fills it, and a new one needs a larger array.
enum TestState : uint8_t { kLteCalibration = 0, kPcbaTest1 = 1, kPcbaTest2 = 2 };

// Answers with the state and a zero byte, so state 1 gives 01 00. State 0 sends nothing and
// returns -1, so the tool sees silence and not a zero. A frame that already carries payload is
// dropped with 0.
int test_state(const uint8_t* f, int len, TestState which) {
  if (!well_formed(f, len)) return -1;
  if (frame_payload_len(f) > 0) return 0;  // a query carries no payload
  uint8_t states[3] = {0, 0, 0};
  const FactoryLinks* l = g_links.load(std::memory_order_acquire);
  if (l->get_test_states != nullptr) l->get_test_states(states);
  uint8_t s = states[which];
  switch (which) {
    case kLteCalibration:
      std::printf(" [factory_mode] read lte calibration status  = %d\r\n", s);
      if (s == 0) std::printf(" [factory_mode] lte calibration status=0,do not need to send\r");
      break;
    case kPcbaTest1:
      std::printf(" [factory_mode] read PCBA test1 mode status  = %d\r\n", s);
      if (s == 0) std::printf(" [factory_mode] test1 mode status=0,,do not need to send\r");
      break;
    case kPcbaTest2:
      std::printf(" [factory_mode] read PCBA test2 mode status  = %d\r\n", s);
      if (s == 0) std::printf(" [factory_mode] test2 mode status=0,,do not need to send\r");
      break;
  }
  if (s == 0) return -1;
  const uint8_t payload[2] = {s, 0};
  return answer(f, len, payload, 2);
}

// The two payload bytes an LED test echoes (0 where the query carries fewer).
int led_answer(const uint8_t* f, int len) {
  uint8_t payload[2] = {0, 0};
  int n = frame_payload_len(f);
  // Copies at most two bytes: a query with 05 is answered 05 00, one with 01 02 03 is answered 01
  // 02.
  for (int i = 0; i < 2 && i < n; ++i) payload[i] = frame_payload(f)[i];
  return answer(f, len, payload, 2);
}

struct FactoryItem {
  uint16_t id;
  int (*handler)(const uint8_t* frame, int len);
};

// Searched from the first entry.
constexpr FactoryItem handle_factory_item[] = {
    {MSG_FACTORY_MODE, start_factory_mode},
    {MSG_APP_VERSION, opencpu_app_version},
    {MSG_GD32_APP_VERSION, gd_app_version},
    {MSG_BOOT_VERSION, gd_boot_version},
    {MSG_BLE_APP_VERSION, ble_app_version},
    {MSG_SN, sn_msg},
    {MSG_IMEI, imei_msg},
    {MSG_LTE_CALIBRATION, lte_calibration},
    {MSG_PCBA_TEST1, PCBA_test1},
    {MSG_PCBA_TEST2, PCBA_test2},
    {MSG_BLE_MAC, ble_mac},
    {MSG_BLE_CONNECT, ble_connect},
    {MSG_BLE_EEPROM, ble_eeprom},
    {MSG_ACC_IO_STATUS, acc_io_status},
    {MSG_GPS_POSITION, gps_longitude_latitude},
    {MSG_SATELLITES_COUNT, satellites_count},
    {MSG_GPS_SIGNAL, gps_signal},
    {MSG_ICCID, iccid_msg},
    {MSG_4G_SIGNAL, get_4g_signal},
    {MSG_LTE_NETWORK, lte_network},
    {MSG_GYROSCOPE, get_gyroscope},
    {MSG_GSENSOR, get_gsensor},
    {MSG_BATTERY_CHARGING, battery_charging},
    {MSG_BATTERY_VOLTAGE, backup_battery_voltage},
    {MSG_PCBA_CAN_TEST, pcba_can_test},
    {MSG_NET_LED_TEST, net_led_test},
    {MSG_GPS_LED_TEST, gps_led_test},
    {MSG_MODEL, model_msg},
    {MSG_BOOT_MESSAGE, handle_boot_message},
};

int on_frame(const uint8_t* frame, int len) { return factory_dispatch(frame, len); }

}  // namespace

void factory_links_set(const FactoryLinks* links) {
  if (links == nullptr) {
    g_links.store(&kNoLinks, std::memory_order_release);
    return;
  }
  // The copy is filled before the pointer is stored with release; test_state loads the pointer
  // with acquire and so sees the finished table.
  g_links_copy = *links;
  g_links.store(&g_links_copy, std::memory_order_release);
}

int init_factory_usart() {
  Port* p = &factory_port();
  // If the open fails, set-up ends here with 0 and the port is not started, unlike
  // init_lock_usart, which carries on.
  if (port_open(p) != 1) {
    int e = errno;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc's strerror is thread-safe
    std::printf("start open com usart_ecu_fd[%d][%s]---------------------- .\n", e, std::strerror(e));
    std::printf("%d/%s open_com_failed.\n", __LINE__, __func__);
    return 0;
  }
  kesto_log(1, "open com success :%s.\n", kFactoryDevice);
  std::printf("\n ecu_open_com return:%d\n", 1);
  // Installed before the port starts, so the first received frame already finds its handler.
  port_set_handler(p, on_frame);
  return port_start(p) == 1 ? 1 : 0;
}

int ecu_write_com(const uint8_t* data, int len) { return port_write(&factory_port(), data, len); }

int write_data_to_ecu(const uint8_t* data, int len) {
  display_hex("write_data_to_DealerTool:", data, len);
  return ecu_write_com(data, len);
}

int ecu_usart_CloseCom() {
  port_close(&factory_port());
  return 1;
}

int opencpu_ECU_recv_register(frame_handler handler) {
  g_registered.store(handler);
  return 1;
}

int dev_ECU_recv_handler(const uint8_t*, int) { return 0; }

void set_net_led() { set_file_buf(kNetLedNode, "%d", 1); }

int factory_dispatch(const uint8_t* frame, int len) {
  // Checked before the id is read; a malformed frame gets -1 and no answer.
  if (!well_formed(frame, len)) return -1;
  uint16_t id = frame_msg_id(frame);
  // The limit applies to logging only: a longer frame is dispatched in the same way, just without
  // the dump.
  if (len <= kFactoryDumpMax) {
    dhex("--->>> factory_mode_recv <<<---", frame, len);
    std::printf("[factory_mode] ## msg_id =%x \r\n", id);
  }
  for (const FactoryItem& h : handle_factory_item) {
    if (h.id == id) return h.handler(frame, len);
  }
  return 0;
}

// Example: tool 0x09 to unit 0x06, 0xF41F, payload 01 -> answer 02 09 06 1F F4 02 00 01 00 CRC 03.
int start_factory_mode(const uint8_t* f, int len) {
  if (!well_formed(f, len) || frame_payload_len(f) < 1) return -1;
  // Until initialisation has succeeded the mode stays as it is and the tool gets no answer.
  if (get_app_init_success() == 0) {
    std::printf(" [factory_mode] unable to enter factory mode ,do not need to send\r");
    return -1;
  }
  uint8_t value = frame_payload(f)[0];
  // The byte is passed on as received, and 0 ends the mode. It is set before the answer goes out,
  // so the tool's confirmation follows the change. The bike-bus poll thread pauses while the mode
  // reads 1.
  set_factory_mode(value);
  if (value != 0) {
    std::printf(" [factory_mode] start factory mode  \r");
  } else {
    std::printf(" [factory_mode] end factory mode \r");
  }
  const uint8_t payload[2] = {value, 0};
  return answer(f, len, payload, 2);
}

int lte_calibration(const uint8_t* f, int len) { return test_state(f, len, kLteCalibration); }
int PCBA_test1(const uint8_t* f, int len) { return test_state(f, len, kPcbaTest1); }
int PCBA_test2(const uint8_t* f, int len) { return test_state(f, len, kPcbaTest2); }

int net_led_test(const uint8_t* f, int len) {
  if (!well_formed(f, len)) return -1;
  // Nothing in this test switches the LED off again, unlike the GPS LED test.
  set_net_led();
  return led_answer(f, len);
}

int gps_led_test(const uint8_t* f, int len) {
  if (!well_formed(f, len)) return -1;
  set_file_buf(kGpsLedNode, "%d", 1);
  // The sleep runs on the port's handler thread, so later frames wait and the answer leaves only
  // after the LED has been switched off.
  platform::sleep_ms(kGpsLedTestMs);
  set_file_buf(kGpsLedNode, "%d", 0);
  return led_answer(f, len);
}

int handle_boot_message(const uint8_t*, int) { return 0; }

void factory_pool_counts(int counts[3]) { port_pool_counts(&factory_port(), counts); }
