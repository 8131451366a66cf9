// The bike-bus port (/dev/ttyHSL1, 38400 baud) to the GD32 board, which bridges the motor
// controller, the display and up to three battery packs.
//
// Threads (detached, for the life of the process): the receiver assembles and validates frames
// and pushes them into a 2048-byte ring; the handler reassembles them from the ring and passes
// each to the registered receive callback (the dispatcher dev_GD32_recv_handler); the poll task
// walks the 30 poll requests, one every 500 ms. One request-and-answer exchange at a time.
#pragma once

#include <cstdint>

#include "iotsvr.h"

inline constexpr const char kBusDevice[] = "/dev/ttyHSL1";
inline constexpr int kBusRingBytes = 2048;
inline constexpr int kBusResponseBytes = 256;
inline constexpr int kBusPollSpacingMs = 500;
inline constexpr int kControlAttempts = 3;
inline constexpr int kControlWaitSeconds = 2;
// ctl_system_power: the state a running power command waits for.
inline constexpr uint8_t kPowerOn = 2;
inline constexpr uint8_t kPowerOff = 0;
inline constexpr uint8_t kPowerIdle = 3;

// Clears the drive and pack records, opens the port and starts the handler, receiver and poll
// threads (also when the port cannot be opened: writes then give 0). 1.
int init_lock_usart();

// Bytes written under the write lock, 0 when the port is not open.
int lock_write_com(const uint8_t* data, int len);
// Hex dump, then write; slot 8 of the device operations table.
int write_data_to_GD(const uint8_t* data, int len);

// Writes the request and waits up to wait_s seconds (request_lock_ms_data: 100 ms) for its
// answer; copies (answer byte 5 + 10) mod 256 bytes to dest (kBusResponseBytes). That count, or 0.
int request_lock_com(const uint8_t* frame, int len, int wait_s, uint8_t* dest);
int request_lock_ms_data(const uint8_t* frame, int len, int unused, uint8_t* dest);
// Pending flag of the exchange (0 idle, 1 waiting).
int lock_request_pending();
// Completes a waiting exchange with this frame (non-empty payload only). 1 when taken.
int lock_request_complete(const uint8_t* frame, int len);
uint8_t get_ctl_system_power();

// The dispatcher: frames to the phone app go to the BLE router, the rest through handle_item.
int dev_GD32_recv_handler(const uint8_t* frame, int len);
int opencpu_GD32_recv_register(frame_handler handler);

// Control operations: c holds the first two bytes of the command body; *result (and the
// return value) is 1 when the bike confirmed, else 0. Up to three attempts of 2 s.
int get_ctrl_lock_info(const uint8_t* c, uint16_t* result);
int get_ctrl_light_info(const uint8_t* c, uint16_t* result);
int get_ctrl_ecu_info(const uint8_t* c, uint16_t* result);

// Start a new poll thread, or end the running one at its next wake-up.
void com_uart_read_thread_create();
void com_uart_read_thread_destroy();

// Bike-bus handlers owned by the exchange (completion of pending requests); the answers and relays
// of unit information are in answers.h.
int handle_bootMessage(const uint8_t* f, int len);
// The library push: 0x0007 frames with payload to this unit from any source but the GD32 board
// go to this handler (answer port 1, frame, length) instead of the request exchange. Installed
// by the wiring once the update's start-up step has run; until then such frames are ignored.
using bus_push_fn = int (*)(int port, const uint8_t* frame, int len);
void bus_set_push_handler(bus_push_fn fn);
int handle_cmd_model_msg(const uint8_t* f, int len);
int handle_cmd_branch(const uint8_t* f, int len);
int handle_slave_master_mode(const uint8_t* f, int len);
