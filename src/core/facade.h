// The device facade: device bring-up (init_iot), version texts, the cached IMEI,
// power-on/off reasons, the delayed reboot (the two host callbacks are in base/host.h).
//
// Operations the host calls are declared with C linkage in iotsvr.h; the rest is internal.
#pragma once

#include <cstdint>

#include "iotsvr.h"

// --- device bring-up (start-up step 3) ---------------------------------------------------------
// GPIOs, motion sensor, MCU port (a failure ends the bring-up: 0), bike-bus port, GPS. 1 when the
// bring-up steps after the MCU port report success, else 0.
int init_iotsdk();
int init_lte_gpio();
int init_lna_gpio();
int init_can_gpio();
int fw_lna_enable();
int fw_lna_disable();
int init_qx410();

// --- cached IMEI --------------------------------------------------------------------------
// Parses decimal text into the cached IMEI (null is ignored); 0 until the first call.
void set_imei(const char* text);
int64_t getimei();
