// Handing the MCU port over to the BLE chip's bootloader, and the update entry the host calls.
//
// The BLE chip sits behind the MCU on /dev/ttyHSL2. To update it the unit takes the port from
// the MCU link, asks the MCU application (MCU command frames) to switch the line to the chip's
// bootloader, confirms with a DFU ping that the bootloader answers, and runs the package
// procedure (dfu.h) on the same device.
//
// The DFU port here is the DFU line of the serial-port engine (dfu_line.h), opened and closed
// once per step; while open, the engine's reader hands its bytes to this module's answer
// assembler, which keeps them in a 64-byte buffer and signals a request once the line has been
// quiet for a second after receiving (an answer is whatever arrived between the request and that
// quiet second). Closing stops the reader (and waits until it has gone) and then closes through
// the engine, whose close returns only once no read of the descriptor is under way, so no byte
// of the next opening (this port's or the transfer's) can go to an old reader.
#pragma once

#include <cstdint>

#include "dfu/dfu_line.h"
inline constexpr int kDfuRecvBufSize = 64;
inline constexpr int kDfuQuietMs = 1000;          // the line quiet this long ends an answer
inline constexpr int kDfuRequestWaitMs = 2000;    // a request waits this long for its answer
inline constexpr int kDfuSwitchRestartMs = 3000;  // the MCU restarts its line meanwhile
inline constexpr int kDfuProbeTries = 3;

// --- port ----------------------------------------------------------------------------------
// speed 115200 selects 115200 baud, anything else 38400. 1 opened, 0 failed.
int OpenDfuCom(int speed);
// Stops the reader (returns once it has gone), then closes the line; 1.
int CloseDfuCom();
// Bytes written (pending input discarded before and after); 0 when the port is closed.
int write_dfucom(const uint8_t* data, int len);
// Waits up to wait_s seconds for one byte: 1 when one was read, else 0.
int read_dfu_byte(uint8_t* b, int wait_s);
// The answer assembler the engine's reader feeds (on the reader thread): a chunk of the line's
// bytes, or the quiet mark (null, 0) after which a waiting request takes what arrived.
void dfu_uart_recv(const uint8_t* data, int len);
// Starts the engine's reader for the open port (buffer emptied): 1, or 0 when the port is closed
// or no thread started.
int dfu_start_reader();
// Writes the request and waits for its answer; copies it to answer (at least kDfuRecvBufSize
// bytes). The number of answer bytes, 0 on failure.
int request_dfu_data(const uint8_t* data, int len, uint8_t* answer);

// --- probes (1 accepted, 0 otherwise) -------------------------------------------------------
int check_mcu_app_version();    // 5E 00 07 20 01 0C C0: answer byte 3 is B0
int call_mcu_switch_to_boot();  // 5E 00 07 54 01 0C E7: answer byte 3 is D4
int check_mcu_boot_mode();      // 09 01 C0 (DFU ping): answer byte 1 is 09
int reset_dfu_boot_to_app();    // 0C C0 (DFU abort): 1 when any answer came

// --- an update cut short ---------------------------------------------------------------------
// The mark of a BLE update under way (unit path; it holds the package's path): written before
// the MCU line is switched, removed once the transfer completed. The MCU has its own supply: a
// power cut of the unit, or a transfer that failed, leaves the line with the chip's bootloader,
// and the MCU link, the phone app behind it and the MCU's reports would stay cut off after the
// next start (only the next BLE update sends the abort otherwise).
inline constexpr char kBleUpdateMark[] = "/iot/conf/ble_update.pending";
// At start-up, before the MCU link opens the port: with the mark there, sends the bootloader's
// abort on the MCU line (the MCU takes its line back; an MCU already in its application ignores
// the two bytes) and removes the mark. 1 when the abort was sent; 0 with no mark, or when the
// port did not open (the mark stays for the next start).
int mcu_line_recover();

// --- sequence ------------------------------------------------------------------------------
// Takes the port from the MCU link and switches the MCU line to the bootloader: 1 when the
// bootloader answers, 0 otherwise. The MCU link keeps no port afterwards.
int switch_mcu_to_boot();

// Test view: bytes the reader could not keep because the buffer was full (dropped, counted).
int dfu_recv_dropped();
// Test view: reader threads running now (0 or 1).
int dfu_readers_running();

// uart_mcu_update (iotsvr.h): the host's entry for the whole update.
