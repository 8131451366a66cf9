// The BLE chip's firmware update from its package: a ZIP archive with "manifest.json", the init
// packets (.dat) and images (.bin) it names. Each image goes to the chip's serial bootloader
// (dfu_serial.h) in a fixed order: SoftDevice with bootloader, SoftDevice, bootloader,
// application. In a two-image package every image but the application is followed by a pause of
// kDfuRestartPauseMs while the chip restarts into its new bootloader.
//
// Runs in the caller's thread; one procedure at a time. Results: 0 success, 1 failure, 2 the
// device reported another offset or CRC than was sent.
#pragma once

#include <cstdint>

#include "dfu/dfu_serial.h"
#include "dfu/zip_entry.h"

inline constexpr int kDfuRestartPauseMs = 5000;

// port: already opened (uart_slip_open). package: a unit path (mapped through the root).
int dfu_send_package(uart_drv_t* port, const char* package);
// Whether the package could be sent at all, before anything touches the line: the archive opens,
// its manifest has the expected shape, and every image and init packet it names is an entry. 0
// when so; 1 with *why naming what is wrong.
int dfu_package_check(const char* package, const char** why);
int dfu_send_object(uart_drv_t* port, const char* bin_file, const char* dat_file, dfu_zip* zip);
// Sleeps kDfuRestartPauseMs on the service clock; 0.
int delay_connect();

// Test view: pauses taken by delay_connect since the process started.
int dfu_pause_count();
