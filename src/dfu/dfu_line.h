// The BLE chip's DFU line (/dev/ttyHSL2, behind the MCU) on the serial-port engine: one engine
// port per speed, shared by the boot switching (mcu_boot.h: the engine's reader hands the line's
// bytes to the switching's answer assembler) and the transfer (dfu_serial.h: it reads on its own
// thread with port_read while no reader runs). Both open, write, read and close the line through
// the engine only, so its exclusive close holds across every hand-over between them.
#pragma once

#include "link/port.h"

inline constexpr const char kDfuDevice[] = "/dev/ttyHSL2";

// speed 115200 selects the 115200-baud port, anything else the 38400-baud one. Made on first use,
// never freed (the engine's threads may use it until the process ends).
Port* dfu_line(int speed);
