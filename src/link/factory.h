// The factory port (/dev/ttyHSL3, 115200 baud): the factory and dealer test tool sends link
// frames; the unit answers them, runs small hardware tests (LEDs, CAN through the GD32 board),
// reports test states, and switches factory mode, in which its own background traffic pauses and
// relayed answers of the MCU and the GD32 board come to this port.
//
// Threads (detached, for the life of the process): the receiver assembles frames into 5 slots
// of 2100 bytes (16-bit length, 100 ms byte time-out; a frame whose payload_len does not fit a
// slot is dropped whole, and a full slot list makes the receiver wait for the handler); the
// handler dispatches ready frames, lowest slot first, through handle_factory_item.
#pragma once

#include <cstdint>

#include "iotsvr.h"

inline constexpr const char kFactoryDevice[] = "/dev/ttyHSL3";
inline constexpr int kFactorySlots = 5;
inline constexpr int kFactorySlotBytes = 2100;
// Frames up to this length are dumped before they are handled (longer ones are handled without).
inline constexpr int kFactoryDumpMax = 254;
inline constexpr const char kNetLedNode[] = "/sys/bus/platform/drivers/ledctrl/net_led";
inline constexpr const char kGpsLedNode[] = "/sys/bus/platform/drivers/ledctrl/gps_led";
// How long the GPS LED test keeps the LED on.
inline constexpr int kGpsLedTestMs = 250;

// The modem's three test-state bytes (LTE calibration, PCBA test 1, PCBA test 2), read by the
// test-state queries. The start-up installs the modem's reader; without one they read 0.
struct FactoryLinks {
  int (*get_test_states)(uint8_t states[3]);  // 1 read
};
void factory_links_set(const FactoryLinks* links);  // null restores the empty table

// Opens the port and starts the receiver and handler: 1; 0 when the port cannot be opened (no
// threads then).
int init_factory_usart();
// Bytes written under the port's write lock; 0 when the port is closed.
int ecu_write_com(const uint8_t* data, int len);
// Hex dump, then write; slot 9 of the device operations table.
int write_data_to_ecu(const uint8_t* data, int len);
// Closes the port (its reader gone before the descriptor is released). 1.
int ecu_usart_CloseCom();
// Slot 12 of the device operations table: stores the callback (frames of this port are dispatched
// through handle_factory_item, not through it).
int opencpu_ECU_recv_register(frame_handler handler);
// The receive handler the service registers for this port: does nothing.
int dev_ECU_recv_handler(const uint8_t* frame, int len);
// Writes "1" to the network LED (the report tick lights it).
void set_net_led();

// The dispatcher of the handler thread: dumps frames up to kFactoryDumpMax bytes, then calls the
// first handle_factory_item entry with the frame's id (ids without one are dropped). The
// handler's result, or 0 when none. Also the fuzz target's entry.
int factory_dispatch(const uint8_t* frame, int len);

// --- factory-only handlers (frame, length) -> 0 handled, -1 refused ---------------------------
// 0xF41F: factory mode set to payload byte 0, answered with (value, 0); refused (no answer) until
// the start-up sequence has finished.
int start_factory_mode(const uint8_t* f, int len);
// 0xF421, 0xF422, 0xF423: an empty query is answered with (state, 0) while the state is not 0;
// state 0 is not answered (-1); a query with a payload is ignored (0).
int lte_calibration(const uint8_t* f, int len);
int PCBA_test1(const uint8_t* f, int len);
int PCBA_test2(const uint8_t* f, int len);
// 0xF426: network LED on; 0xF427: GPS LED on for kGpsLedTestMs, then off. Both answer with the
// query's first two payload bytes.
int net_led_test(const uint8_t* f, int len);
int gps_led_test(const uint8_t* f, int len);
// 0x0007 on this port: nothing.
int handle_boot_message(const uint8_t* f, int len);

// Test view of the slots: number in each state (0 free, 1 filling, 2 ready).
void factory_pool_counts(int counts[3]);
