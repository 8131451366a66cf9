// The BLE bridge's routing and the unit information handlers of all three front-ends, fed with
// frames of any id, addresses and payload: nothing may read past a frame, write past a buffer
// or send a frame over 255 bytes. Every send lands in a sink that checks the frame it gets.
//
// Input: byte 0 picks the entry (MCU-port dispatcher, bike-bus router, display control, one
// handler of the bike bus or the factory port, the server-address splitter, or the raw bytes as
// a frame of their own length); then target, source, id (2 bytes), mode flags, payload.
#include <cstdlib>
#include <cstring>

#include "base/modes.h"
#include "link/answers.h"
#include "link/ble.h"
#include "link/frame.h"

namespace {

int sink(const uint8_t* f, int n) {
  if (f == nullptr || n < 1 || n > kMaxBuiltFrame) std::abort();
  volatile uint8_t last = f[n - 1];  // the whole frame is readable
  (void)last;
  return n;
}

int text_sink(char* out) {
  std::memcpy(out, "867584031234567", 16);
  return 15;
}

UnitLinks make_links() {
  UnitLinks l{};
  l.get_imei = text_sink;
  l.get_iccid = text_sink;
  l.get_module_sn = [](char* out) { text_sink(out); };
  l.get_lte_data_status = [] { return 1; };
  l.get_lte_csq = [] { return 20; };
  l.iot_get_gps_snr_num = [](unsigned) { return 3; };
  l.reboot_system_now = [] { return 0; };
  l.to_bus = sink;
  l.to_app = sink;
  l.to_factory = sink;
  l.to_mcu = sink;
  return l;
}

using Handler = int (*)(const uint8_t*, int);

constexpr Handler kHandlers[] = {
    handle_cmd_imei_msg,
    handle_cmd_acc_io_status,
    handle_cmd_model_msg,
    handle_cmd_url,
    handle_cmd_sn_msg,
    handle_cmd_app_version,
    handle_cmd_iccid_msg,
    handle_cmd_lte_network,
    handle_cmd_4g_signal,
    handle_cmd_gps_signal,
    handle_cmd_gps_longitude_latitude,
    handle_cmd_gyroscope,
    handle_cmd_gsensor,
    handle_cmd_ble_app_version,
    handle_cmd_ble_mac,
    handle_cmd_ble_connect,
    handle_cmd_ble_eeprom,
    handle_cmd_gd_app_version,
    handle_cmd_gd_boot_version,
    handle_bootVersion,
    handle_cmd_battery_voltage,
    handle_cmd_battery_charging,
    handle_satellites_count,
    handle_pcba_can_test,
    answer_update_state,
    opencpu_app_version,
    gd_app_version,
    gd_boot_version,
    ble_app_version,
    sn_msg,
    imei_msg,
    ble_mac,
    ble_connect,
    ble_eeprom,
    acc_io_status,
    gps_longitude_latitude,
    satellites_count,
    gps_signal,
    iccid_msg,
    get_4g_signal,
    lte_network,
    get_gyroscope,
    get_gsensor,
    battery_charging,
    backup_battery_voltage,
    pcba_can_test,
    model_msg,
};
constexpr int kHandlerCount = static_cast<int>(sizeof kHandlers / sizeof kHandlers[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const UnitLinks links = make_links();
  static bool installed = [] {
    unit_links_set(&links);
    return true;
  }();
  (void)installed;
  if (size < 6) return 0;
  const uint8_t entry = data[0];
  const uint8_t target = data[1], source = data[2];
  const uint16_t id = static_cast<uint16_t>(data[3] | (data[4] << 8));
  const uint8_t flags = data[5];
  const uint8_t* payload = data + 6;
  int n = static_cast<int>(size - 6);
  if (n > kMaxBuiltFrame) n = kMaxBuiltFrame;
  set_factory_mode((flags & 1) != 0 ? 1 : 0);
  set_ota_mode((flags & 2) != 0 ? 1 : 0);

  uint8_t f[kMaxBuiltFrame + kFrameOverhead];
  int len = frame_build(f, sizeof f, target, source, id, payload, n);
  if (len == 0) len = frame_build(f, sizeof f, target, source, id, payload, kMaxBuiltFrame - kFrameOverhead);
  switch (entry % 6) {
    case 0:
      dev_bluetooth_recv_handler(f, len);
      break;
    case 1:
      router_ble_data(f, len);
      break;
    case 2:
      handle_disp_ctrl(f, len);
      break;
    case 3:
      kHandlers[(entry / 6) % kHandlerCount](f, len);
      break;
    case 4: {
      char host[64];
      int port = 0;
      if (split_server_address(payload, n, host, sizeof host, &port) == 1) {
        if (port < 1 || port > 65535 || host[0] == '\0' || std::strlen(host) >= sizeof host) std::abort();
      }
      break;
    }
    default: {
      // the raw bytes as a frame of their own length: the handlers' bounds checks alone
      size_t m = size - 1;
      uint8_t* raw = static_cast<uint8_t*>(std::malloc(m));
      if (raw == nullptr) return 0;
      std::memcpy(raw, data + 1, m);
      dev_bluetooth_recv_handler(raw, static_cast<int>(m));
      router_ble_data(raw, static_cast<int>(m));
      handle_disp_ctrl(raw, static_cast<int>(m));
      kHandlers[entry % kHandlerCount](raw, static_cast<int>(m));
      std::free(raw);
      break;
    }
  }
  set_factory_mode(0);
  set_ota_mode(0);
  return 0;
}
