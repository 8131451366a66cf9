// The BLE bridge: the unit routes link frames between its ports and the phone app.
//
// The phone app reaches the unit over BLE through the MCU: the MCU passes the app's link frames
// to the unit on the MCU port and carries the unit's BLE pass-through packets back to the app.
// The app, the MCU, the bike's devices and the factory tool share one address space, so:
//
//   MCU port, frame to the unit (0x06)  -> ble_handle_item (answers.h, and the MCU data below)
//   MCU port, frame to the app (0x04)   -> back to the app from 0x06 (0xF402 payload swapped)
//   MCU port, anything else             -> factory port while factory mode is on, else the bike
//                                          bus (the app's 0xF103/0xF104 become 0xF105/0xF106 to
//                                          the motor)
//   bike bus, frame to the app          -> router_ble_data: to the app, never the unit's own
//   bike bus, 0xF105                    -> handle_disp_ctrl: the app's 0xF103 form, to the app
//
// It also keeps the MCU's data (backup-battery voltage, main-battery status), controls the BLE
// chip (MAC, disconnect, reboot) and offers the host a small data path: a pool of 4 buffers of
// 47 bytes handed to the host's BLE callback by the BLE data thread.
//
// Routing runs on the handler threads of the MCU port and of the bike-bus port; every write goes
// through the target port's write lock.
#pragma once

#include <cstdint>

#include "iotsvr.h"

inline constexpr int kBtPoolBuffers = 4;
inline constexpr int kBtBufferBytes = 47;
inline constexpr int kBtMacBytes = 6;
inline constexpr int kBtMacAttempts = 3;
inline constexpr int kBtMacWaitMs = 1000;
inline constexpr int kBtThreadWaitMs = 2000;
// 0xF103 built from a 0xF105: header, four payload bytes, CRC, end.
inline constexpr int kAppCtrlFrame = 14;

// --- routing ---------------------------------------------------------------------------------
// The MCU-port dispatcher (receive callback of the MCU port): 0 handled or dropped, -1 refused.
int dev_bluetooth_recv_handler(const uint8_t* frame, int len);
int local_OpenCPU_frame(const uint8_t* frame, int len);
int downlink_app_frame(const uint8_t* frame, int len);
// Bike-bus frames addressed to the app.
int router_ble_data(const uint8_t* frame, int len);
// Bike-bus 0xF105 (display control): the app's form to the app; -1 while an update runs.
int handle_disp_ctrl(const uint8_t* frame, int len);

// --- MCU data (ble_handle_item) ------------------------------------------------------------------
// 0xF402: relayed to the MCU when empty; the MCU's answer to the unit holds the backup-battery
// voltage, big-endian.
int handle_battery_voltage(const uint8_t* frame, int len);
// 0xF404: the MCU's main-battery status (completes a pending MCU request); the app's query is
// answered with the status held, and changes nothing.
int handle_main_battery_status(const uint8_t* frame, int len);

// --- BLE chip ------------------------------------------------------------------------------------
// Creates the data pool (all free), asks the MCU for the MAC, clears the MAC record and starts the
// BLE data thread. 1.
int mcu_bt_init();
// Stops the bridge: the data thread ends at its next wake-up, MAC waits end at once.
void mcu_bt_deinit();
void disconnect_bt_device();
void reboot_bt_device();

// Test view of the pool: buffers holding data.
int bt_pool_used();
// Test hook: pool free, MAC record zero, bridge not started.
void ble_reset_for_test();

// Offered to the host, with C linkage (iotsvr.h): get_bt_mac_info, handle_bt_mac_info,
// get_bt_name_info, bt_msg_arrived_handle, forward_date_lte2bt; sent2bt is the facade's.
