// The service's own device operations table dev_opencpu (defined by the wiring,
// core/wiring.cpp); the registry and the forwarding functions are devops/.
#pragma once

#include "devops/devops.h"
#include "iotsvr.h"

// The service's implementations of the slots. Slots whose transport is not built yet are
// empty (null): forwarding through them returns 0.
extern const dev_opencpu_t dev_opencpu;

int opencpu_init();
int opencpu_deinit();
int opencpu_mqtt_disconnect();
