// The MCU port (/dev/ttyHSL2, 38400 baud): the MCU carries the BLE chip (and through it the
// phone app), reports the backup and main battery, drives the bike's key line and watches the
// unit with a watchdog.
//
// Threads (detached, for the life of the process): the receiver assembles link frames into a
// pool of 64 slots of 256 bytes; the handler passes ready frames, lowest slot first, to the
// registered receive callback; the poll asks for the backup-battery voltage and the main-battery
// status every 5 s each. One request-and-answer exchange at a time.
#pragma once

#include <cstdint>

#include "iotsvr.h"

inline constexpr const char kMcuDevice[] = "/dev/ttyHSL2";
inline constexpr int kMcuPoolSlots = 64;
inline constexpr int kMcuSlotBytes = 256;
inline constexpr int kMcuRequestWaitMs = 2000;
// How long the receiver pauses when every slot is in use before it looks again.
inline constexpr int kMcuPoolFullPauseMs = 100;
inline constexpr int kMcuPollSpacingMs = 5000;

// --- set-up -------------------------------------------------------------------------------
// Creates the pool, opens the port and starts the receiver, handler and poll threads: 1; 0 when
// the port cannot be opened (no threads then).
int init_mcu_usart();
int OpenMCUCom();
// Closes the port (hand-over to the MCU boot code): writes give 0, the receiver waits.
void CloseMCUCom();
// The port's speed, also used by the MCU boot code when it opens the same device.
int get_mcu_baud();

// --- writing ------------------------------------------------------------------------------
// Bytes written under the port's write lock; 0 when the port is closed.
int write_com(const uint8_t* data, int len);
// 1 always; a short write is logged.
int write_data_to_mcu(const uint8_t* data, int len);
// The same with a hex dump first; slot 7 of the device operations table.
int write_data_to_bluetooth(const uint8_t* data, int len);
// Wraps a link frame for the phone app in the BLE pass-through packet and writes it: 1, or 0
// when the frame is longer than 255 bytes.
int post_BlePackageProtocol(const uint8_t* frame, int len);
void post_Imei(const uint8_t* frame, int len);

// --- request and answer ---------------------------------------------------------------------
// Writes the request and waits up to 2 s for the answer (the third argument is not used).
// Copies (answer byte 5 + 10) mod 256 bytes to dest, which holds kMcuSlotBytes; that count, or
// 0 on failure. One exchange at a time.
int request_mcu_data(const uint8_t* frame, int len, int unused_timeout, uint8_t* dest);
// read_bluetooth_data (iotsvr.h): the same exchange with the caller's pending value; the answer
// length is taken from its byte 2; the pending value is 255 afterwards.
// Pending flag: 0 idle, 1 (or the caller's value) while an exchange waits.
int mcu_request_pending();
// Called by the MCU-port handlers with a matching answer: when an exchange waits, the frame is
// copied into the response buffer and the exchange woken. 1 when it was taken.
int mcu_request_complete(const uint8_t* frame, int len);

// --- key line, watchdog, DFU hand-over, start-up flag ------------------------------------------
// Sends set_key_cmd (on != 0) or reset_key_cmd; 0.
int set_power_key_line(int on);
int mcu_ping_init();
int ping_set_timeout();
int ping_enable();
int ping_disable();
int ping_timer();
int get_ping_status();
int mcu_set_dfu_uart_status(int status);
int mcu_get_dfu_uart_status();
void app_init_success();
int get_app_init_success();
// Tests only: back to "start-up not finished".
void app_init_reset_for_test();

// --- threads ------------------------------------------------------------------------------
// Start a new thread, or end the running one at its next wake-up.
void ble_read_thread_create();
void ble_read_thread_destroy();
void ble_recv_thread_create();
void ble_recv_thread_destroy();

// Slot 10 of the device operations table: the receive callback of the handler thread.
int opencpu_bluetooth_recv_register(frame_handler handler);

// Test view of the pool: number of slots in each state (0 free, 1 filling, 2 ready).
void mcu_pool_counts(int counts[3]);
