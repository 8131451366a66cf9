#include "link/bus.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/le.h"
#include "base/modes.h"
#include "devops/devops.h"
#include "link/answers.h"
#include "link/bike_state.h"
#include "link/ble.h"
#include "link/frame.h"
#include "link/mcu.h"
#include "link/port.h"
#include "link/serial.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace {

using std::chrono::milliseconds;

// The port: validated frames copied into a 2048-byte ring; the handler assembles them again
// and passes each to the receive callback (the dispatcher).
Port& bus_port() {
  static Port* p =
      port_create(PortConfig{kBusDevice, kLinkBaud, kBusAssembly, PortQueue::kRing, 0, kBusRingBytes,
                             kBusResponseBytes, "lock_uart_recv", "lock_uart_hndl", nullptr, nullptr});
  return *p;
}

// Holds kPowerIdle except while get_ctrl_ecu_info runs, which keeps the wanted state here. Atomic
// because get_ctl_system_power may read it from another thread.
std::atomic<uint8_t> ctl_system_power{kPowerIdle};
// Number of the poll thread that may run. A thread polls only while this equals the number it was
// started with, so raising it retires older threads without a stop flag or a join.
std::atomic<unsigned> g_poll_gen{0};

bool ota() { return get_ota_mode() == 1; }

// ---- poll thread ---------------------------------------------------------------------------

bool poll_paused() { return get_factory_mode() == 1 || get_ota_mode() == 1; }

// Sends the requests in table order; 30 of them at 500 ms make a round of about 15 s. Nothing here
// reads an answer: answers come in through the dispatcher.
void* communication_with_gd32_loop(void* arg) {
  const auto gen = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
  std::printf("communication_with_gd32_loop \r");
  while (g_poll_gen.load() == gen) {
    // The number is compared before each request too, so a retired thread stops after its current
    // sleep and not at the end of the round.
    for (int i = 0; i < kEbikeReadCount && g_poll_gen.load() == gen; ++i) {
      // A pause leaves the round. Once it is over, polling restarts from the first request, not
      // from where it stopped.
      if (poll_paused()) {
        platform::sleep_ms(1000);
        break;
      }
      // Poll requests carry no payload, so the overhead is the whole frame.
      uint8_t f[kFrameOverhead];
      int n = frame_from_template(ebike_read[i], nullptr, 0, f, sizeof f);
      dev_send_to_GD32(f, n);
      platform::sleep_ms(kBusPollSpacingMs);
    }
  }
  return nullptr;
}

// Uses only the low byte of the payload length, modulo 256, so the result is at most 255 and fits
// a buffer of kBusResponseBytes. A length byte of 2 gives 12; 250 gives 260 % 256 = 4.
int answer_frame_len(const uint8_t* a) { return (a[kOffPayloadLen] + kFrameOverhead) % 256; }

// Common path of both request functions. It sends through write_data_to_GD, so requests show up in
// the hex dump, and dest needs room for kBusResponseBytes.
int exchange(const uint8_t* frame, int len, platform::Steady::duration wait, uint8_t* dest) {
  std::printf(" request_ecu_data ready send ");
  return port_exchange(&bus_port(), frame, len, 1, 0, wait, dest, answer_frame_len, write_data_to_GD);
}

// Up to three attempts; confirmed when the answer's payload byte 0 equals want.
int control(const uint8_t* frame, int len, uint8_t want, uint16_t* result) {
  int ok = 0;
  for (int attempt = 0; attempt < kControlAttempts && ok == 0; ++attempt) {
    uint8_t resp[kBusResponseBytes];
    int n = request_lock_com(frame, len, kControlWaitSeconds, resp);
    // resp is not initialised, so the count is tested first: only more than kOffPayload bytes show
    // that the length field and payload byte 0 were filled in. A wrong value uses up an attempt
    // just as a timeout does; three timeouts take about 6 s.
    if (n > kOffPayload && frame_payload_len(resp) > 0 && frame_payload(resp)[0] == want) ok = 1;
  }
  if (result != nullptr) *result = static_cast<uint16_t>(ok);
  return ok;
}

// --- dispatch table -------------------------------------------------------------------------

int handle_ignored(const uint8_t*, int) { return 0; }  // ids the unit deliberately does not use

// Only logs the length; the frame is neither checked nor answered.
int handle_hardwareVersion(const uint8_t*, int len) {
  std::printf("## handle_hardwareVersion len = %d \r\n", len);
  return 0;
}

int handle_configHmiUartProtocol(const uint8_t*, int len) {
  std::printf("## handle_configHmiUartProtocol len = %d \r\n", len);
  return 0;
}

// The first entry with a matching id wins, so a second one for the same id would never run.
struct HandleItem {
  uint16_t id;
  int (*handler)(const uint8_t* frame, int len);
};

// Searched from the first entry. The self-update hand-over of 0x0007 joins this table with its
// module.
constexpr HandleItem handle_item[] = {
    {MSG_STATE, handle_ignored},  // handle_state
    {MSG_SOFTWARE_VERSION, handle_softWareVersion},
    {MSG_BOOT_VERSION, handle_bootVersion},
    {MSG_SERIAL_NUMBER, handle_serialnumber},
    {MSG_HARDWARE_VERSION, handle_hardwareVersion},
    {MSG_HMI_UART_PROTOCOL, handle_configHmiUartProtocol},
    {MSG_BOOT_MESSAGE, handle_bootMessage},
    {MSG_BIKE_ID, handle_ignored},            // handle_bikeId
    {MSG_NEXT_SERVICE_TURN, handle_ignored},  // handle_nextServiceTurn
    {MSG_ODOMETER, handle_odo},
    {MSG_SUPPORT_LEVEL, handle_supportLevel},
    {MSG_BIKE_SERVICE_REQUIRED, handle_ignored},  // handle_bikeServiceRequired
    {MSG_WOKEN_FOR_LORA, handle_ignored},         // handle_wokenForLoraCh
    {MSG_ODOMETER_RANGE, handle_odoRange},
    {MSG_MOVEMENT_DETECTED, handle_ignored},  // handle_movementDetected
    {MSG_BATTERY_LEVEL, handle_ignored},      // handle_batteryLevel
    {MSG_ROTATION_RPM, handle_ignored},       // handle_rotationRpm
    {MSG_ERROR, handle_error},
    {MSG_DISPLAY_CONTROL, handle_disp_ctrl},
    {MSG_DISPLAY_STATUS, handle_disp_status},
    {MSG_SYSTEM_STATUS, handle_sys_status},
    {MSG_MOTOR_POWER_OUT, handle_motor_pwr_out},
    {MSG_HUMAN_POWER, handle_human_pwr},
    {MSG_MOTOR_LOCK, handle_cmd_motor_lock},
    {MSG_LIGHT, handle_cmd_motor_light},
    {MSG_IMEI, handle_cmd_imei_msg},
    {MSG_ACC_IO_STATUS, handle_cmd_acc_io_status},
    {MSG_MODEL, handle_cmd_model_msg},
    {MSG_BRANCH, handle_cmd_branch},
    {MSG_SERVER_SELECT, handle_cmd_url},
    {MSG_SN, handle_cmd_sn_msg},
    {MSG_APP_VERSION, handle_cmd_app_version},
    {MSG_ICCID, handle_cmd_iccid_msg},
    {MSG_LTE_NETWORK, handle_cmd_lte_network},
    {MSG_4G_SIGNAL, handle_cmd_4g_signal},
    {MSG_GPS_SIGNAL, handle_cmd_gps_signal},
    {MSG_GPS_POSITION, handle_cmd_gps_longitude_latitude},
    {MSG_GYROSCOPE, handle_cmd_gyroscope},
    {MSG_GSENSOR, handle_cmd_gsensor},
    {MSG_BLE_APP_VERSION, handle_cmd_ble_app_version},
    {MSG_BLE_MAC, handle_cmd_ble_mac},
    {MSG_BLE_CONNECT, handle_cmd_ble_connect},
    {MSG_BLE_EEPROM, handle_cmd_ble_eeprom},
    {MSG_GD32_APP_VERSION, handle_cmd_gd_app_version},
    {MSG_GD32_BOOT_VERSION, handle_cmd_gd_boot_version},
    {MSG_BATTERY_VOLTAGE, handle_cmd_battery_voltage},
    {MSG_BATTERY_CHARGING, handle_cmd_battery_charging},
    {MSG_BATTERY_TEMPERATURE, handle_battery_temperature},
    {MSG_BATTERY_PACK_VOLTAGE, handle_battery_pack_voltage},
    {MSG_BATTERY_REAL_CURRENT, handle_battery_real_current},
    {MSG_BATTERY_SOC, handle_battery_soc},
    {MSG_REMAINING_CAPACITY, handle_left_capacity},
    {MSG_MAIN_BATTERY_CHARGING, handle_main_battery_charging},
    {MSG_SLAVE_MASTER_MODE, handle_slave_master_mode},
    {MSG_SATELLITES_COUNT, handle_satellites_count},
    {MSG_PCBA_CAN_TEST, handle_pcba_can_test},
};

}  // namespace

// --- completion handlers -------------------------------------------------------------------

namespace {
// Atomic, as it can be installed while the handler thread is already dispatching.
std::atomic<bus_push_fn> g_push_handler{nullptr};
}  // namespace

void bus_set_push_handler(bus_push_fn fn) { g_push_handler.store(fn); }

int handle_bootMessage(const uint8_t* f, int len) {
  if (!well_formed(f, len)) return -1;
  uint8_t t = f[kOffTarget];
  if (t == ADDR_UNIT && f[kOffSource] != ADDR_GD32 && frame_payload_len(f) > 0) {
    if (bus_push_fn fn = g_push_handler.load(); fn != nullptr) fn(1, f, len);
    return 0;
  }
  if ((t == ADDR_UNIT && f[kOffSource] == ADDR_GD32) || t == ADDR_UPDATER) lock_request_complete(f, len);
  return answer_update_state(f, len);
}

// While an update runs this returns -1 before touching the exchange, so a branch answer that
// arrives then completes nothing.
int handle_cmd_branch(const uint8_t* f, int len) {
  if (ota() || !well_formed(f, len)) return -1;
  if (f[kOffTarget] == ADDR_UNIT) lock_request_complete(f, len);
  return 0;
}

// Completes an exchange only for a frame to the updater from the motor or the display; other
// well-formed frames are logged and dropped with 0.
int handle_slave_master_mode(const uint8_t* f, int len) {
  if (!well_formed(f, len)) return -1;
  std::printf("## handle_slave_master_mode: %d \r\n", frame_payload_len(f));
  if (f[kOffTarget] == ADDR_UPDATER && (f[kOffSource] == ADDR_MOTOR || f[kOffSource] == ADDR_DISPLAY)) {
    lock_request_complete(f, len);
  }
  return 0;
}

// --- set-up, writing -----------------------------------------------------------------------

int init_lock_usart() {
  // The records are cleared before the threads start. Clearing them later could wipe values
  // already taken from a received frame.
  clear_battery_info_t();
  clear_mc_info_t();
  if (port_open(&bus_port()) != 1) {
    // Saved at once, since printf may change errno before strerror uses it.
    int e = errno;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc's strerror is thread-safe
    std::printf("start open com usart_lock_fd[%d][%s]---------------------- .\n", e, std::strerror(e));
  } else {
    std::printf("open com success :%s.\n", kBusDevice);
  }
  port_start(&bus_port());
  com_uart_read_thread_create();
  return 1;
}

int lock_write_com(const uint8_t* data, int len) { return port_write(&bus_port(), data, len); }

int write_data_to_GD(const uint8_t* data, int len) {
  display_hex("write_data_to_GD:", data, len);
  return lock_write_com(data, len);
}

int opencpu_GD32_recv_register(frame_handler handler) {
  port_set_handler(&bus_port(), handler);
  return 1;
}

// --- exchange -----------------------------------------------------------------------------

int request_lock_com(const uint8_t* frame, int len, int wait_s, uint8_t* dest) {
  return exchange(frame, len, std::chrono::seconds(wait_s), dest);
}

// The third argument is ignored, so a caller cannot lengthen the wait here; request_lock_com takes
// one in whole seconds.
int request_lock_ms_data(const uint8_t* frame, int len, int, uint8_t* dest) {
  return exchange(frame, len, milliseconds(100), dest);
}

int lock_request_pending() { return port_exchange_pending(&bus_port()); }

// A frame without payload is refused with 0 and leaves the exchange waiting, so an empty query
// cannot pass for the answer.
int lock_request_complete(const uint8_t* frame, int len) {
  if (!well_formed(frame, len) || frame_payload_len(frame) == 0) return 0;
  return port_exchange_complete(&bus_port(), frame, len);
}

uint8_t get_ctl_system_power() { return ctl_system_power.load(); }

// --- dispatcher ------------------------------------------------------------------------------

int dev_GD32_recv_handler(const uint8_t* frame, int len) {
  // The length is checked before the target and id bytes are read. Nothing more is checked here,
  // so a handler that reads the payload must test well_formed itself.
  if (frame == nullptr || len < kMinFrame) return -1;
  dhex("--->>> GD32_recv <<<---", frame, len);
  uint16_t id = frame_msg_id(frame);
  std::printf("## msg_id =%x \r\n", id);
  // The target is tested before the id, so a frame for the app bypasses the table: 0xF105 sent to
  // the app goes to router_ble_data, while the same id sent elsewhere goes to handle_disp_ctrl.
  if (frame[kOffTarget] == ADDR_APP) return router_ble_data(frame, len);
  for (const HandleItem& h : handle_item) {
    if (h.id == id) return h.handler(frame, len);
  }
  return 0;
}

// --- control operations ------------------------------------------------------------------------

int get_ctrl_lock_info(const uint8_t* c, uint16_t* result) {
  // A null c returns 0 without writing *result; past this point *result is set on failure too.
  if (c == nullptr) return 0;
  uint8_t f[16];
  // c must hold two bytes. They make a frame of 10 + 2 = 12 bytes, within the 16 of f.
  int n = frame_build(f, sizeof f, ADDR_MOTOR, ADDR_REMOTE, MSG_MOTOR_LOCK, c, 2);
  // The bike confirms by echoing the first command byte: c = 01 00 is confirmed by an answer that
  // starts with 01, and one that starts with 00 leads to the next attempt.
  return control(f, n, c[0], result);
}

int get_ctrl_light_info(const uint8_t* c, uint16_t* result) {
  if (c == nullptr) return 0;
  uint8_t f[16];
  int n = frame_build(f, sizeof f, ADDR_DISPLAY, ADDR_UNIT, MSG_LIGHT, c, 2);
  return control(f, n, c[0], result);
}

// Power on or off: the display answers with a broadcast 0xF107 of the new state. The key line is
// pulsed before each attempt and released at the end.
int get_ctrl_ecu_info(const uint8_t* c, uint16_t* result) {
  if (c == nullptr) return 0;
  // Any non-zero byte means on: c[0] = 1 gives want = 2, and only an answer starting with 2
  // confirms it. This mapping is why control, which compares with c[0] as sent, is not used here.
  uint8_t want = c[0] != 0 ? kPowerOn : kPowerOff;
  // Stored before the first write, so the wanted state is in place when the display's broadcast
  // arrives.
  ctl_system_power.store(want);
  uint8_t f[kFrameOverhead];
  int n = frame_build(f, sizeof f, ADDR_DISPLAY, ADDR_REMOTE, MSG_SYSTEM_STATUS, nullptr, 0);
  int ok = 0;
  for (int attempt = 0; attempt < kControlAttempts && ok == 0; ++attempt) {
    write_data_to_mcu(reset_key_cmd.data(), static_cast<int>(reset_key_cmd.size()));
    uint8_t resp[kBusResponseBytes];
    int got = request_lock_com(f, n, kControlWaitSeconds, resp);
    if (got > kOffPayload && frame_payload_len(resp) > 0 && frame_payload(resp)[0] == want) ok = 1;
  }
  // Reached after success and after the last failed attempt alike, so the wanted state does not
  // outlive the command.
  ctl_system_power.store(kPowerIdle);
  write_data_to_mcu(set_key_cmd.data(), static_cast<int>(set_key_cmd.size()));
  if (result != nullptr) *result = static_cast<uint16_t>(ok);
  return ok;
}

// --- poll thread --------------------------------------------------------------------------------

void com_uart_read_thread_create() {
  // Raising the number first retires a thread that is already running, so repeated calls leave one
  // poller. The number travels inside the pointer itself, so nothing has to be allocated or freed.
  // If the start fails, the old thread is retired all the same and polling stops.
  void* gen = reinterpret_cast<void*>(static_cast<uintptr_t>(++g_poll_gen));
  if (platform::start_thread("gd32_poll", communication_with_gd32_loop, gen) != 0) {
    std::printf("%d/%s gd32_poll not started\n", __LINE__, __func__);
  }
}
// Does not wait: the thread notices at its next check, after a sleep of up to a second if polling
// is paused.
void com_uart_read_thread_destroy() { ++g_poll_gen; }

extern "C" {

int write_data_to_lock(const uint8_t* data, int len) {
  display_hex("write_data_to_lock req:", data, len);
  return lock_write_com(data, len);
}

// Does not end the poll thread; com_uart_read_thread_destroy does that.
int lock_usart_CloseCom() {
  port_close(&bus_port());
  return 1;
}

int set_bms_standby_time(int value) {
  uint8_t payload[2];
  put_le16(payload, static_cast<uint16_t>(value));
  uint8_t f[16];
  int n = frame_from_template(extra_read[kExtraBmsStandby], payload, 2, f, sizeof f);
  return write_data_to_GD(f, n);
}

int enable_mainpower_out() {
  const uint8_t payload[4] = {0x02, 0x00, 0x00, 0x00};
  uint8_t f[16];
  int n = frame_from_template(extra_read[kExtraMainPowerOut], payload, 4, f, sizeof f);
  return write_data_to_GD(f, n);
}

}  // extern "C"
