// The device operations registry: the table the host (or the service itself) registers and the
// forwarding functions every module sends and publishes through (dev_mqtt_*, dev_send_to_*,
// register and unregister; exported, iotsvr.h). It knows nothing of the service: the wiring
// defines the service's own table (core/wiring.cpp), the modules include this header downwards.
#pragma once

#include "iotsvr.h"

// The registered table, or null.
const dev_opencpu_t* devops_table();

// Test hook: clears the registration without calling deinit.
void devtable_reset_for_test();
