#include "link/ble.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/host.h"
#include "base/le.h"
#include "base/modes.h"
#include "link/answers.h"
#include "link/bike_state.h"
#include "link/frame.h"
#include "link/mcu.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/forever.h"
#include "platform/thread.h"

namespace {

enum BufState : uint8_t { kFree = 0, kHolding = 2 };

// --- BLE data pool: the producer (host) fills free buffers, the BLE data thread owns held ones --
uint8_t bt_buf_list[kBtPoolBuffers][kBtBufferBytes];
// Meaningful only while the buffer's status is kHolding.
int bt_buf_list_len[kBtPoolBuffers];
uint8_t bt_buf_list_status[kBtPoolBuffers];
// Guards the three pool arrays together, so a held status goes with complete data and length.
std::mutex g_pool_mutex;
Forever<std::condition_variable> g_pool_cond;  // outlives the thread at exit

// --- MAC record -----------------------------------------------------------------------------
uint8_t g_bt_mac_info[kBtMacBytes];
// The condition that get_bt_mac_info waits for; set by the MCU's answer and by mcu_bt_deinit.
bool g_mac_signalled = false;
std::mutex g_mac_mutex;
Forever<std::condition_variable> g_mac_cond;

// A data thread ends when its generation is no longer current (mcu_bt_deinit).
std::atomic<unsigned> g_bt_gen{0};

// Returns 1 only if the frame could be built and write_com took its full length; a partial write
// counts as failure.
int send_mcu_cmd(uint8_t command, const uint8_t* data, int n) {
  uint8_t f[kMaxMcuCmdFrame];
  int m = mcu_cmd_build(command, data, n, f, sizeof f);
  if (m == 0) return 0;
  return write_com(f, m) == m ? 1 : 0;
}

int send_get_mac() {
  const uint8_t zeros[7] = {};
  return send_mcu_cmd(MCU_CMD_GET_MAC, zeros, sizeof zeros);
}

void bt_data_thread(unsigned gen) {
  // A private copy, so the callback can read it without the pool lock.
  uint8_t data[kBtBufferBytes];
  while (g_bt_gen.load() == gen) {
    int slot = -1;
    int n = 0;
    {
      std::unique_lock<std::mutex> lk(g_pool_mutex);
      // The wait ends early for a held buffer or a changed generation. The time limit is needed
      // too: the generation is advanced without the pool lock, so a notification can fall between
      // the test and the sleep, and the timeout then lets the loop look again.
      platform::wait_for(*g_pool_cond, lk, std::chrono::milliseconds(kBtThreadWaitMs), [gen] {
        if (g_bt_gen.load() != gen) return true;
        for (uint8_t s : bt_buf_list_status) {
          if (s == kHolding) return true;
        }
        return false;
      });
      for (int i = 0; i < kBtPoolBuffers; ++i) {
        if (bt_buf_list_status[i] == kHolding) {
          slot = i;
          break;
        }
      }
      if (slot >= 0) {
        n = bt_buf_list_len[slot];
        std::memcpy(data, bt_buf_list[slot], static_cast<size_t>(n));
      }
    }
    // Reached after a timeout or a generation change with no data; the loop condition decides
    // whether to go on.
    if (slot < 0) continue;
    // the host's callback runs without the pool lock: it may hand the next data at once
    cb_bt_msg(data, n);
    // The buffer is released only now, after the callback. Until then it stays kHolding, so the
    // producer cannot refill it and it still counts in bt_pool_used.
    std::lock_guard<std::mutex> lk(g_pool_mutex);
    std::memset(bt_buf_list[slot], 0, kBtBufferBytes);
    bt_buf_list_len[slot] = 0;
    bt_buf_list_status[slot] = kFree;
  }
}

void* bt_data_thread_entry(void* arg) {
  // The generation number travels inside the pointer value itself, so there is no argument object
  // to keep alive or free.
  bt_data_thread(static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg)));
  return nullptr;
}

// --- ble_handle_item ---------------------------------------------------------------------------

struct BleHandleItem {
  uint16_t id;
  int (*handler)(const uint8_t* frame, int len);
};

// Searched from the first entry; ids without an entry are dropped.
constexpr BleHandleItem ble_handle_item[] = {
    {MSG_ACC_IO_STATUS, handle_acc_io_status},
    {MSG_IMEI, handle_imei_msg},
    {MSG_MODEL, handle_model_msg},
    {MSG_SERVER_ADDRESS, handle_url_msg},
    {MSG_SN, handle_sn_msg},
    {MSG_APP_VERSION, handle_app_version},
    {MSG_ICCID, handle_iccid_msg},
    {MSG_LTE_NETWORK, handle_lte_network},
    {MSG_4G_SIGNAL, handle_4g_signal},
    {MSG_GPS_SIGNAL, handle_gps_signal},
    {MSG_GPS_POSITION, handle_gps_longitude_latitude},
    {MSG_GYROSCOPE, handle_gyroscope},
    {MSG_BLE_APP_VERSION, handle_ble_app_version},
    {MSG_BLE_MAC, handle_ble_mac},
    {MSG_BLE_CONNECT, handle_ble_connect},
    {MSG_GD32_APP_VERSION, handle_gd_app_version},
    {MSG_BATTERY_VOLTAGE, handle_battery_voltage},
    {MSG_MAIN_BATTERY_STATUS, handle_main_battery_status},
    {MSG_BATTERY_CHARGING, handle_battery_charging},
    {MSG_BLE_EEPROM, handle_ble_eeprom},
};

// Where a frame from the MCU port goes: 0 forward, 1 local dispatch.
constexpr int (*BleSourceFun[2])(const uint8_t*, int) = {downlink_app_frame, local_OpenCPU_frame};

}  // namespace

// --- routing -------------------------------------------------------------------------------------

int dev_bluetooth_recv_handler(const uint8_t* frame, int len) {
  // The frame must pass this check before the target byte is used to choose the route.
  if (!well_formed(frame, len)) return -1;
  dhex("--->>> ble_recv <<<---", frame, len);
  // A frame addressed to the unit selects index 1, local dispatch; other targets select index 0
  // and are forwarded.
  return BleSourceFun[frame[kOffTarget] == ADDR_UNIT ? 1 : 0](frame, len);
}

int local_OpenCPU_frame(const uint8_t* frame, int len) {
  if (!well_formed(frame, len)) return -1;
  uint16_t id = frame_msg_id(frame);
  std::printf("## ble_msg_id =%x \r\n", id);
  for (const BleHandleItem& h : ble_handle_item) {
    // The handler's own result is passed on; an id missing from the table yields 0, not an error.
    if (h.id == id) return h.handler(frame, len);
  }
  return 0;
}

int downlink_app_frame(const uint8_t* frame, int len) {
  if (!well_formed(frame, len)) return -1;
  const UnitLinks& l = unit_links();
  uint16_t id = frame_msg_id(frame);
  uint16_t n = frame_payload_len(frame);
  const uint8_t* p = frame_payload(frame);
  uint8_t out[kMaxBuiltFrame];
  // The order of the tests sets the priority: answers for the app go to the app even in factory
  // mode, then factory mode takes what is left, and only after that does a frame reach the bus.
  if (frame[kOffTarget] == ADDR_APP) {
    // an answer for the app (typically to a query it sent through the unit): from the unit
    int m = 0;
    // Bytes 0E 74 from the MCU go out as 74 0E, which is 3700 read little-endian. Payload beyond
    // the two bytes is not forwarded.
    if (id == MSG_BATTERY_VOLTAGE && n >= 2) {
      const uint8_t swapped[2] = {p[1], p[0]};  // the app reads the voltage little-endian
      m = frame_build(out, sizeof out, ADDR_APP, ADDR_UNIT, id, swapped, 2);
    } else {
      // Rebuilding, instead of passing the frame on, puts the unit's address in as source with a
      // checksum to match.
      m = frame_build(out, sizeof out, ADDR_APP, ADDR_UNIT, id, p, n);
    }
    if (m == 0) {
      std::printf("%d/%s frame of %d bytes not forwarded\n", __LINE__, __func__, len);
      return -1;
    }
    send_built(l.to_app, out, m);
    return 0;
  }
  if (get_factory_mode() == 1) {
    // Target and id are kept; the source becomes the unit.
    int m = frame_build(out, sizeof out, frame[kOffTarget], ADDR_UNIT, id, p, n);
    if (m == 0) {
      std::printf("%d/%s frame of %d bytes not forwarded\n", __LINE__, __func__, len);
      return -1;
    }
    send_built(l.to_factory, out, m);
    return 0;
  }
  std::printf("## ble_msg_id =%x \r\n", id);
  if (id == MSG_APP_CONTROL || id == MSG_APP_STATUS) {
    // The frame is about to be copied into out, so the length has to be checked against that
    // buffer first.
    if (len > kMaxBuiltFrame) {
      std::printf("%d/%s frame of %d bytes not forwarded\n", __LINE__, __func__, len);
      return -1;
    }
    // The received frame is const and frame_readdress edits in place, hence the copy. App control
    // and status messages leave as the display's equivalents, addressed to the motor.
    std::memcpy(out, frame, static_cast<size_t>(len));
    frame_readdress(out, len, ADDR_MOTOR, ADDR_UNIT,
                    id == MSG_APP_CONTROL ? MSG_DISPLAY_CONTROL : MSG_DISPLAY_STATUS);
    send_built(l.to_bus, out, len);
    return 0;
  }
  // Other ids go to the bus unchanged and without a copy, so the kMaxBuiltFrame limit does not
  // apply here.
  send_built(l.to_bus, frame, len);
  return 0;
}

int router_ble_data(const uint8_t* frame, int len) {
  if (!well_formed(frame, len)) return -1;
  if (frame[kOffSource] == ADDR_UNIT) return 0;  // the unit's own frames are not echoed to the app
  const UnitLinks& l = unit_links();
  // This answer is rebuilt so that it names the unit as its source; the target is kept. Other
  // frames pass through byte for byte.
  if (frame_msg_id(frame) == MSG_GD32_APP_VERSION) {
    uint8_t out[kMaxBuiltFrame];
    int m = frame_build(out, sizeof out, frame[kOffTarget], ADDR_UNIT, MSG_GD32_APP_VERSION,
                        frame_payload(frame), frame_payload_len(frame));
    if (m == 0) return -1;
    send_built(l.to_app, out, m);
    return 0;
  }
  send_built(l.to_app, frame, len);
  return 0;
}

int handle_disp_ctrl(const uint8_t* frame, int len) {
  if (!well_formed(frame, len) || get_ota_mode() == 1) return -1;
  if (frame_payload_len(frame) < 2) return 0;  // nothing to map
  const uint8_t* p = frame_payload(frame);
  // carried with the received frame's length (a 4-byte payload gives exactly these 14 bytes)
  int carried = len < kMaxBuiltFrame ? len : kMaxBuiltFrame;
  uint8_t out[kMaxBuiltFrame] = {};
  out[0] = frame[0];
  out[kOffTarget] = ADDR_APP;
  out[kOffSource] = ADDR_DISPLAY;
  put_le16(out + kOffMsgId, MSG_APP_CONTROL);
  out[5] = frame[5];
  out[6] = frame[6];
  out[7] = static_cast<uint8_t>((p[0] & 0x0F) | (((p[0] >> 5) & 1) << 4) | ((p[1] & 1) << 5));
  put_le16(out + 11, crc16_ccitt(out + 1, 10));
  out[13] = len > 13 ? frame[13] : kFrameEnd;
  dhex("--->>> APP_CTRL_F103 <<<---", out, kAppCtrlFrame);
  send_built(unit_links().to_app, out, carried);
  return 0;
}

// --- MCU data -------------------------------------------------------------------------------------

int handle_battery_voltage(const uint8_t* frame, int len) {
  if (!well_formed(frame, len)) return -1;
  uint16_t n = frame_payload_len(frame);
  // An empty payload is a query, not a measurement, so it is relayed to the MCU and the stored
  // voltage stays as it is.
  if (n == 0) {
    uint8_t out[kFrameOverhead];
    int m = frame_build_relay(frame, len, ADDR_MCU, out, sizeof out);
    if (m > 0) send_built(unit_links().to_mcu, out, m);
    return 0;
  }
  if (n < 2) return 0;
  const uint8_t* p = frame_payload(frame);
  // High byte first on this port: 0E 74 gives 14 * 256 + 116 = 3700.
  auto v = static_cast<uint16_t>(p[0] * 256 + p[1]);
  set_iot_battery_voltage(v);
  std::printf("## battery_pack_voltage: %d  \r\n", v);
  return 0;
}

int handle_main_battery_status(const uint8_t* frame, int len) {
  if (!well_formed(frame, len)) return -1;
  uint8_t src = frame[kOffSource];
  if (src == ADDR_MCU) {
    if (frame_payload_len(frame) < 1) return 0;
    set_main_battery_status(frame_payload(frame)[0]);
    // The status is stored before the request is completed, so a woken waiter that reads the
    // record finds the new value.
    if (mcu_request_pending() != 0) mcu_request_complete(frame, len);
    return 0;
  }
  if (src == ADDR_APP) {
    // the app may read the status; a status is the MCU's to report, not the app's to set
    const uint8_t p[2] = {get_iot_battery_info().MainBatteryStatus, 0};
    uint8_t out[kFrameOverhead + 2];
    // The reply carries the stored status followed by a zero byte; whatever payload the app sent
    // is ignored.
    int m = frame_build(out, sizeof out, ADDR_APP, ADDR_UNIT, MSG_MAIN_BATTERY_STATUS, p, 2);
    send_built(unit_links().to_app, out, m);
  }
  return 0;
}

// --- BLE chip ------------------------------------------------------------------------------------

int mcu_bt_init() {
  {
    // The pool is emptied before the new data thread starts, so data left from an earlier run is
    // not delivered by it.
    std::lock_guard<std::mutex> lk(g_pool_mutex);
    std::memset(bt_buf_list, 0, sizeof bt_buf_list);
    std::memset(bt_buf_list_len, 0, sizeof bt_buf_list_len);
    std::memset(bt_buf_list_status, kFree, sizeof bt_buf_list_status);
  }
  send_get_mac();
  {
    std::lock_guard<std::mutex> lk(g_mac_mutex);
    std::memset(g_bt_mac_info, 0, sizeof g_bt_mac_info);
    g_mac_signalled = false;
  }
  // Advancing the generation also retires a data thread from an earlier call, which leaves its
  // loop at the next check.
  unsigned gen = ++g_bt_gen;
  if (platform::start_thread("iot-bt-data", bt_data_thread_entry,
                             reinterpret_cast<void*>(static_cast<uintptr_t>(gen))) != 0) {
    std::printf("%d/%s BLE data thread not started\n", __LINE__, __func__);
  }
  return 1;
}

void mcu_bt_deinit() {
  // The number changes before the notification, so the woken thread sees that it is outdated. The
  // thread is not joined and may still be inside the host's callback when this function returns.
  ++g_bt_gen;
  g_pool_cond->notify_all();
  {
    std::lock_guard<std::mutex> lk(g_mac_mutex);
    g_mac_signalled = true;  // a waiting MAC read ends now
  }
  g_mac_cond->notify_all();
}

void disconnect_bt_device() {
  const uint8_t d = 0x01;
  // The send result is not reported to the caller.
  send_mcu_cmd(MCU_CMD_BLE_DISCONNECT, &d, 1);
}

void reboot_bt_device() {
  const uint8_t d = 0x02;
  send_mcu_cmd(MCU_CMD_BLE_REBOOT, &d, 1);
  std::printf("%d/%s --------ok\n", __LINE__, __func__);
}

int bt_pool_used() {
  std::lock_guard<std::mutex> lk(g_pool_mutex);
  int n = 0;
  // Includes a buffer whose data is with the host's callback at this moment.
  for (uint8_t s : bt_buf_list_status) n += s == kHolding ? 1 : 0;
  return n;
}

void ble_reset_for_test() {
  ++g_bt_gen;
  g_pool_cond->notify_all();
  {
    std::lock_guard<std::mutex> lk(g_pool_mutex);
    // Resetting the status is enough: length and contents are rewritten when a buffer is filled
    // again.
    std::memset(bt_buf_list_status, kFree, sizeof bt_buf_list_status);
  }
  std::lock_guard<std::mutex> lk(g_mac_mutex);
  std::memset(g_bt_mac_info, 0, sizeof g_bt_mac_info);
  g_mac_signalled = false;
}

extern "C" {

int get_bt_mac_info(uint8_t* out) {
  if (out == nullptr) return 0;
  std::unique_lock<std::mutex> lk(g_mac_mutex);
  // The record counts as known once one of its first three bytes is non-zero, and the cached copy
  // is then returned without asking the MCU.
  bool have = g_bt_mac_info[0] != 0 || g_bt_mac_info[1] != 0 || g_bt_mac_info[2] != 0;
  for (int attempt = 0; !have && attempt < kBtMacAttempts; ++attempt) {
    // The flag is cleared before the request goes out, so an answer arriving between the send and
    // the wait is kept and the wait returns at once. The mutex has to be free during the send
    // because handle_bt_mac_info takes it to store the answer.
    g_mac_signalled = false;
    lk.unlock();
    send_get_mac();
    lk.lock();
    have = platform::wait_for(*g_mac_cond, lk, std::chrono::milliseconds(kBtMacWaitMs),
                              [] { return g_mac_signalled; });
  }
  if (!have) {
    // After kBtMacAttempts waits without a signal the caller gets zeros and result 0, not stale
    // buffer contents.
    std::memset(out, 0, kBtMacBytes);
    return 0;
  }
  std::memcpy(out, g_bt_mac_info, kBtMacBytes);
  return 1;
}

// The MCU's answer to the get-MAC command: 5E 00 0D 0A 00 <MAC 6> CRC; bytes 5 to 10 are the MAC.
void handle_bt_mac_info(const uint8_t* frame) {
  // There is no length argument, so the caller must supply a frame that reaches at least byte 10.
  if (frame == nullptr) return;
  {
    std::lock_guard<std::mutex> lk(g_mac_mutex);
    std::memcpy(g_bt_mac_info, frame + 5, kBtMacBytes);
    // Record and flag change under the same lock, so a waiter that sees the flag also sees the
    // complete MAC.
    g_mac_signalled = true;
  }
  g_mac_cond->notify_all();
}

int get_bt_name_info() { return 1; }

int bt_msg_arrived_handle(const uint8_t* data, int len) {
  // The upper bound protects the fixed-size pool buffer filled below.
  if (data == nullptr || len <= 0 || len > kBtBufferBytes) {
    std::printf("%d/%s %d bytes refused (at most %d)\n", __LINE__, __func__, len, kBtBufferBytes);
    return 0;
  }
  {
    std::lock_guard<std::mutex> lk(g_pool_mutex);
    for (int i = 0; i < kBtPoolBuffers; ++i) {
      // Takes the first free buffer and marks it held in the same locked section, so two producers
      // cannot claim the same one.
      if (bt_buf_list_status[i] == kFree) {
        std::memcpy(bt_buf_list[i], data, static_cast<size_t>(len));
        bt_buf_list_len[i] = len;
        bt_buf_list_status[i] = kHolding;
        break;
      }
    }
    // all four in use: the data is dropped
  }
  g_pool_cond->notify_one();
  // The 1 confirms that the arguments were accepted; it does not tell whether a buffer was free.
  return 1;
}

int forward_date_lte2bt(const uint8_t* data, int len) {
  if (data == nullptr || len <= 0 || len > kMaxMcuPassData) {
    std::printf("%d/%s %d bytes not sent (at most %d)\n", __LINE__, __func__, len, kMaxMcuPassData);
    return 0;
  }
  // Gives 1 only when the whole command frame was written, so 0 covers a refused length, a failed
  // build and a short write alike.
  return send_mcu_cmd(MCU_CMD_PASS_DATA, data, len);
}

}  // extern "C"
