// What the unit answers about itself, and the queries it relays to the device that holds the
// data, on its three front-ends:
//
//   B  the bike bus (handle_item of bus.cpp): answers go back on the bike-bus port;
//   M  the MCU port, frames addressed to the unit (ble_handle_item of ble.cpp): answers go to the
//      phone app as BLE pass-through packets;
//   F  the factory port (handle_factory_item): answers go back to the test tool.
//
// Every handler takes (frame, frame length) of a validated link frame and returns 0 when it
// handled the frame, -1 when it refused it (nothing sent). On B most handlers refuse while an
// over-the-air update runs (the bike's devices must not load the link then); on M only the
// server address does; F has no guard.
//
// Answers follow the reply rule (addresses swapped, id copied); relays the relay rule (target the
// holder, the asker kept as source, empty payload), and the holder answers the asker directly:
// the MCU (0x07) on the MCU port, the GD32 board (0x08) on the bike-bus port.
//
// Frames are built on the handler's stack (at most kMaxBuiltFrame bytes); no allocation.
#pragma once

#include <cstdint>

#include "base/position.h"
#include "iotsvr.h"

// Room the sources below may fill (terminator included).
inline constexpr int kAnswerImeiBuf = 20;
inline constexpr int kAnswerIccidBuf = 32;
inline constexpr int kAnswerSnBuf = 32;

// The operations the answers read and the ports they write, as one table, filled by the wiring
// (core/wiring.cpp) at the start-up: the sources belong to modules above this one (LTE, GPS,
// motion), the ports are the unit's own. Until then, and after unit_links_set(nullptr), every
// slot is empty: a source reads as no data, a port sends nothing. Tests install their own table
// to drive the sources and capture what is sent.
struct UnitLinks {
  // --- sources (results as the owning modules give them) ---
  int (*get_imei)(char* out);        // text into kAnswerImeiBuf bytes; length or 0
  int (*get_iccid)(char* out);       // text into kAnswerIccidBuf bytes; length or 0
  void (*get_module_sn)(char* out);  // serial-number text into kAnswerSnBuf bytes
  int (*get_lte_cellinfo)(int* mcc, int* mnc, int* cell_id, int* lac, int* rssi);  // 1 read
  int (*get_lte_data_status)();                   // 1 while the data call is up
  int (*get_lte_csq)();                           // CSQ value held by the supervision
  int (*iot_get_gps_info)(iot_gps_info_t* info);  // 1 with a fix
  int (*get_gps_position)(gps_position_t* out);   // the fix model's position; 1 with a fix
  int (*iot_get_gps_snr_num)(unsigned threshold);
  int (*iot_get_gsensor_info)(iot_gsensor_info* out);
  int (*iot_get_gyroscope_info)(iot_gyroscope_info* out);
  int (*reboot_system_now)();
  // --- ports (whole link frames; the app's are wrapped in the pass-through packet) ---
  int (*to_bus)(const uint8_t* frame, int len);      // bike-bus port
  int (*to_app)(const uint8_t* frame, int len);      // MCU port, as a pass-through packet
  int (*to_factory)(const uint8_t* frame, int len);  // factory port
  int (*to_mcu)(const uint8_t* frame, int len);      // MCU port, as it is
};

const UnitLinks& unit_links();
// Installs a table (copied); null restores the empty one.
void unit_links_set(const UnitLinks* links);

// Sends a frame the unit built or forwards, through one of the port slots above; a frame longer
// than kMaxBuiltFrame is not sent (one log line) and gives 0.
int send_built(int (*port)(const uint8_t*, int), const uint8_t* frame, int len);

// The module name of this unit, answered to 0xF41B.
inline constexpr char kUnitModel[] = "Nodo20";
// The application version answered to 0xF418.
inline constexpr uint8_t kUnitAppVersion[4] = {0x01, 0x02, 0x03, 0x05};
// A host longer than this counts as the official server (0xF41E); shorter ones as the test server.
inline constexpr int kOfficialHostMinLen = 16;
// host:port text: 64-byte host record, colon, five digits.
inline constexpr int kUrlTextMax = 63 + 1 + 5;

// --- B: bike bus -----------------------------------------------------------------------------
int handle_cmd_imei_msg(const uint8_t* f, int len);
int handle_cmd_acc_io_status(const uint8_t* f, int len);
// 0xF41B: an empty query is answered; one with a payload is an answer to the unit's own request.
int handle_cmd_model_msg(const uint8_t* f, int len);
int handle_cmd_url(const uint8_t* f, int len);  // 0xF41E server selection
int handle_cmd_sn_msg(const uint8_t* f, int len);
int handle_cmd_app_version(const uint8_t* f, int len);
int handle_cmd_iccid_msg(const uint8_t* f, int len);
int handle_cmd_lte_network(const uint8_t* f, int len);
int handle_cmd_4g_signal(const uint8_t* f, int len);
int handle_cmd_gps_signal(const uint8_t* f, int len);
int handle_cmd_gps_longitude_latitude(const uint8_t* f, int len);
int handle_cmd_gyroscope(const uint8_t* f, int len);
int handle_cmd_gsensor(const uint8_t* f, int len);
int handle_cmd_ble_app_version(const uint8_t* f, int len);
int handle_cmd_ble_mac(const uint8_t* f, int len);
int handle_cmd_ble_connect(const uint8_t* f, int len);
int handle_cmd_ble_eeprom(const uint8_t* f, int len);
// 0xF40D, 0xF40E, 0x0003: relayed to the GD32 board; the board's answer completes the unit's own
// request, or is passed on from the unit to the device that asked.
int handle_cmd_gd_app_version(const uint8_t* f, int len);
int handle_cmd_gd_boot_version(const uint8_t* f, int len);
int handle_bootVersion(const uint8_t* f, int len);
int handle_cmd_battery_voltage(const uint8_t* f, int len);
int handle_cmd_battery_charging(const uint8_t* f, int len);
int handle_satellites_count(const uint8_t* f, int len);
int handle_pcba_can_test(const uint8_t* f, int len);  // the board's CAN answer, to the tool
// 0x0007 to the unit with an empty payload: 1 when no update runs, 0 while one runs. Other 0x0007
// frames: 0 and nothing sent (the caller completes its own request with them).
int answer_update_state(const uint8_t* f, int len);

// --- M: MCU port, addressed to the unit --------------------------------------------------------
int handle_acc_io_status(const uint8_t* f, int len);
int handle_imei_msg(const uint8_t* f, int len);
int handle_model_msg(const uint8_t* f, int len);
int handle_url_msg(const uint8_t* f, int len);  // 0xF42E server address
int handle_sn_msg(const uint8_t* f, int len);
int handle_app_version(const uint8_t* f, int len);
int handle_iccid_msg(const uint8_t* f, int len);
int handle_lte_network(const uint8_t* f, int len);
int handle_4g_signal(const uint8_t* f, int len);
int handle_gps_signal(const uint8_t* f, int len);
int handle_gps_longitude_latitude(const uint8_t* f, int len);
int handle_gyroscope(const uint8_t* f, int len);  // answers with the accelerometer's values
// 0xF413: relayed; with a payload it is the MCU's answer to a pending request of the unit.
int handle_ble_app_version(const uint8_t* f, int len);
int handle_ble_mac(const uint8_t* f, int len);
int handle_ble_connect(const uint8_t* f, int len);
int handle_gd_app_version(const uint8_t* f, int len);  // relayed on the bike-bus port
int handle_battery_charging(const uint8_t* f, int len);
int handle_ble_eeprom(const uint8_t* f, int len);
// 0xF402 and 0xF404 (relay, backup-battery voltage, main-battery status) are the BLE bridge's.

// --- F: factory port -----------------------------------------------------------------------------
int opencpu_app_version(const uint8_t* f, int len);
int gd_app_version(const uint8_t* f, int len);
int gd_boot_version(const uint8_t* f, int len);  // 0x0003
int ble_app_version(const uint8_t* f, int len);
int sn_msg(const uint8_t* f, int len);
int imei_msg(const uint8_t* f, int len);
int ble_mac(const uint8_t* f, int len);
int ble_connect(const uint8_t* f, int len);
int ble_eeprom(const uint8_t* f, int len);
int acc_io_status(const uint8_t* f, int len);
int gps_longitude_latitude(const uint8_t* f, int len);
int satellites_count(const uint8_t* f, int len);
int gps_signal(const uint8_t* f, int len);
int iccid_msg(const uint8_t* f, int len);
int get_4g_signal(const uint8_t* f, int len);
int lte_network(const uint8_t* f, int len);
int get_gyroscope(const uint8_t* f, int len);
int get_gsensor(const uint8_t* f, int len);
int battery_charging(const uint8_t* f, int len);
int backup_battery_voltage(const uint8_t* f, int len);
int pcba_can_test(const uint8_t* f, int len);  // the whole query goes to the bike bus unchanged
int model_msg(const uint8_t* f, int len);

// --- server address text (0xF42E), exposed for the fuzz target ----------------------------------
// Splits "host:port": host of printable characters 32..122 without '*', at least one character,
// fitting the configuration store under every key it is stored in; port 1..65535 in at most
// five decimal digits. 1 with host (terminated, host_cap bytes) and port; 0 when the text is not
// such an address (nothing written then).
int split_server_address(const uint8_t* text, int len, char* host, int host_cap, int* port);
