// Handing the MCU port over to the BLE chip's bootloader, and the update entry the host calls.
//
// The BLE chip sits behind the MCU on /dev/ttyHSL2. To update it the unit takes the port from
// the MCU link, asks the MCU application (MCU command frames) to switch the line to the chip's
// bootloader, confirms with a DFU ping that the bootloader answers, and runs the package
// procedure (dfu.h) on the same device.
//
// The DFU port here is opened and closed once per step; while open, one reader thread collects
// its bytes into a 64-byte buffer and signals a request once the line has been quiet for a
// second after receiving (an answer is whatever arrived between the request and that quiet
// second). The port is a port of the serial-port engine (link/port.h) without the engine's own
// reader: the engine's close returns only once no read of the descriptor is under way, and the
// reader here is waited for too, so no byte of the next opening (this port's or the transfer's)
// can go to an old reader.
#pragma once

#include <cstdint>

inline constexpr const char kDfuDevice[] = "/dev/ttyHSL2";
inline constexpr int kDfuRecvBufSize = 64;
inline constexpr int kDfuQuietMs = 1000;          // the line quiet this long ends an answer
inline constexpr int kDfuRequestWaitMs = 2000;    // a request waits this long for its answer
inline constexpr int kDfuSwitchRestartMs = 3000;  // the MCU restarts its line meanwhile
inline constexpr int kDfuProbeTries = 3;

// --- port ----------------------------------------------------------------------------------
// speed 115200 selects 115200 baud, anything else 38400. 1 opened, 0 failed.
int OpenDfuCom(int speed);
// Retires the reader, then closes the descriptor; 1.
int CloseDfuCom();
// Bytes written (pending input discarded before and after); 0 when the port is closed.
int write_dfucom(const uint8_t* data, int len);
// Waits up to wait_s seconds for one byte: 1 when one was read, else 0.
int read_dfu_byte(uint8_t* b, int wait_s);
// The reader thread's body (started by the switching sequence after each open); 0 when it ends.
int dfu_uart_recv_loop();
// Starts the reader for the open port: 1, or 0 when the port is closed or no thread started.
int dfu_start_reader();
// Writes the request and waits for its answer; copies it to answer (at least kDfuRecvBufSize
// bytes). The number of answer bytes, 0 on failure.
int request_dfu_data(const uint8_t* data, int len, uint8_t* answer);

// --- probes (1 accepted, 0 otherwise) -------------------------------------------------------
int check_mcu_app_version();    // 5E 00 07 20 01 0C C0: answer byte 3 is B0
int call_mcu_switch_to_boot();  // 5E 00 07 54 01 0C E7: answer byte 3 is D4
int check_mcu_boot_mode();      // 09 01 C0 (DFU ping): answer byte 1 is 09
int reset_dfu_boot_to_app();    // 0C C0 (DFU abort): 1 when any answer came

// --- sequence ------------------------------------------------------------------------------
// Takes the port from the MCU link and switches the MCU line to the bootloader: 1 when the
// bootloader answers, 0 otherwise. The MCU link keeps no port afterwards.
int switch_mcu_to_boot();

// Test view: bytes the reader could not keep because the buffer was full (dropped, counted).
int dfu_recv_dropped();
// Test view: reader threads running now.
int dfu_readers_running();

// uart_mcu_update (iotsvr.h): the host's entry for the whole update.
