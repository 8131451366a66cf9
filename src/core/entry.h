// Library entry, start-up sequence, supervision loop, signals, crash log, string commands and
// the recovery thread. call_iotmain, execute_command, get_lib_load_iotsvr_name_type and
// init_success are exported (iotsvr.h).
#pragma once

#include <cstdint>

#include "core/wiring.h"

// Load type of a library path (0 other, 1 libIotSvr.so, 2 libIotSvrEx.so), compared with the
// platform root removed.
int lib_load_type_of(const char* path);

// The start-up sequence; returns 0.
int all_init();

// One pass of the supervision loop's checks (ageing, network, MQTT, free space).
void supervision_pass();
// The daily cleaning rule: called after each pass's sleep with the pass counter (which it
// advances); runs the log cleaning and resets the counter after 86,400 passes. Returns true
// when it cleaned.
bool supervision_after_sleep(uint32_t* counter);
// Passes between two daily log cleanings.
inline constexpr uint32_t kPassesPerDay = 86400;

// Installs the signal dispositions and the crash-log handler.
void init_platform_sig();
