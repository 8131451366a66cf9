// The device operations table: the registry and the service's own instance dev_opencpu.
// Registration and the forwarding functions are exported (iotsvr.h).
#pragma once

#include "iotsvr.h"

// The service's implementations of the slots. Slots whose transport is not built yet are
// empty (null): forwarding through them returns 0.
extern const dev_opencpu_t dev_opencpu;

int opencpu_init();
int opencpu_deinit();
int opencpu_mqtt_disconnect();

// Test hook: clears the registration without calling deinit.
void devtable_reset_for_test();
