// The launcher's way to start the BLE chip's update while the unit runs: a request file that a
// thread of the launcher watches (inotify on the run directory, no polling).
//
//   /run/ble_update          "PORT PACKAGE\n", e.g. "ttyHSL2 /iot/conf/ble.zip" (unit paths)
//   /run/ble_update.result   "running PORT PACKAGE\n" while it runs, then "result=N\n"
//
// The request is taken when the file is closed after writing or renamed into place; it is removed
// once read. The update runs on the watching thread (it takes minutes), one at a time; requests
// written meanwhile are taken after it. Under the simulator the directory is the sandbox's run/
// (`iot-sim ctl ble-update PORT PACKAGE` writes the request), and iot-sim watches it: it puts a
// FIFO /run/ble_update.wake there and writes a byte into it for each request, and the launcher
// waits on that FIFO instead of an inotify instance of its own (instances are counted per
// user, and a fleet runs hundreds of units under one).
#pragma once

// Starts the watching thread when the library offers uart_mcu_update. root: the unit's root
// ("" on the unit).
void ble_update_watch_start(void* lib, const char* root);
