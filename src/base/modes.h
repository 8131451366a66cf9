// The two process-wide mode flags. Plain integers in the original design; atomics here so that
// the readers on other threads are race-free. Readers see a change at their next check.
//
// Factory test mode (value 1; any other value is normal operation) pauses the port polls, the
// network and MQTT supervision, the report tick and the motion loop, and diverts relayed answers
// to the factory port. Update mode (1 on, 0 off) pauses the polls and the bike-state ageing, makes
// most bike-bus handlers refuse and the MCU-port receiver drop frames.
#pragma once

int get_factory_mode();
int set_factory_mode(int value);
int get_ota_mode();
int set_ota_mode(int value);
