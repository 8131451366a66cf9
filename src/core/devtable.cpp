#include "core/devtable.h"

#include "core/entry.h"

int opencpu_init() {
  all_init();
  return 0;
}

int opencpu_deinit() { return 0; }

int opencpu_mqtt_disconnect() { return 0; }
