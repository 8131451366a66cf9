// What the cloud link needs from other modules, as one table of operations. The wiring
// (core/wiring.cpp) fills each slot with the owning module's operation; an empty slot is treated
// as unavailable (no IMEI, no data call, field left FF). Tests install their own table to drive
// the session and the handlers and to scale time.
#pragma once

#include <cstdint>

struct telemetry_values;
struct gps_position_t;

struct CloudLinks {
  // --- LTE (bring-up, supervision, identity) ---
  int (*get_imei)(char* out);    // IMEI text into >= 20 bytes; length or 0
  int (*get_iccid)(char* out);   // ICCID text into >= 32 bytes; length or 0
  int (*get_lte_data_status)();  // 1 while the data call is up
  void (*set_dial_mqtt_success)();
  int (*release_lte)();
  int (*network_set_airplane_on)();
  int (*network_set_airplane_off)();
  int (*wan_ipv4_valid)();  // 1 when data profile 1 holds a valid IPv4 address
  // --- bike bus (control operations: 1 in *result when the bike confirmed) ---
  int (*get_ctrl_lock_info)(const uint8_t* cmd, uint16_t* result);
  int (*get_ctrl_light_info)(const uint8_t* cmd, uint16_t* result);
  int (*get_ctrl_ecu_info)(const uint8_t* cmd, uint16_t* result);
  // --- bike state (identity records, filled over areas first set to FF) ---
  int (*get_BikeOnStatus)();
  int (*get_extra_motor_info_t)(uint8_t* out);    // 106 bytes
  int (*get_extra_display_info_t)(uint8_t* out);  // 54 bytes
  int (*get_extra_gd_info_t)(uint8_t* out);       // 8 bytes
  int (*get_extra_ble_info_t)(uint8_t* out);      // 15 bytes
  // --- telemetry sources ---
  // GPS fix (the fix model's get_gps_position): 1 with at least three satellites used; the
  // position in signed millionths of a degree, as the record carries it.
  int (*get_gps_fix)(gps_position_t* out);
  // Serving cell: 1 when read (MCC, MNC, cell identity, area code, signal).
  int (*get_lte_cellinfo)(int* mcc, int* mnc, int* cell_id, int* lac, int* signal);
  int (*get_lte_csq)();  // CSQ value held by the network supervision
  // Drive unit, traction batteries, the unit's own battery and Bits_Field8 into the record's
  // fields (as the bike state holds them; FF bytes where it holds none).
  void (*get_bike_values)(telemetry_values* out);
  int (*get_alarm_info_t)();               // motion alarm bits
  void (*clear_alarm_bits)(uint8_t bits);  // clears these bits only (others stay raised)
  void (*set_net_led)();
  // --- time ---
  void (*sleep_ms)(int ms);  // the session's and the replay's pauses
};

// The table in force.
const CloudLinks& cloud_links();
// The wiring's table (copied); null empties it.
void cloud_links_set(const CloudLinks* links);
// Installs a test table (copied); null restores the wiring's one.
void cloud_links_set_for_test(const CloudLinks* links);
