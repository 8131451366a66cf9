// The two host callbacks (registered with init_cb, iotsvr.h): every module hands bytes for the
// BLE chip and named events to the host through them.
#pragma once

#include <cstdint>

// Passed on to the host when data (and a registered callback) is present.
void cb_bt_msg(const uint8_t* data, int len);
void cb_event_msg(const char* name, const char* value);
