// Telemetry: the 108-byte common data record published every reporting interval, and the
// report thread that sets the cadence.
#pragma once

#include <cstdint>

inline constexpr int kReportStartDelayS = 15;
inline constexpr int kMinReportInterval = 10;  // raised to at start

struct telemetry_battery {
  uint8_t soc;       // state of charge
  uint16_t voltage;  // pack voltage
  uint16_t current;  // as received
  uint8_t temperature;
  uint8_t charging;
  uint16_t error;
};

// The values that go into one record. The drive-unit and battery fields carry what the bike
// state holds (all FF bytes when it holds nothing).
struct telemetry_values {
  bool has_fix;
  int32_t lat_udeg, lon_udeg;  // millionths of a degree, south / west negative
  int32_t alt_m;
  int snr_sum;
  bool has_cell;  // ignored with a fix
  int mcc, mnc, cell_id, lac;
  uint8_t csq;
  uint32_t odo;
  uint16_t odorange;
  uint32_t error_status;
  uint16_t motor_power_out, human_power, bike_speed, cadence;
  uint8_t support_level;
  uint16_t unit_battery_voltage;
  telemetry_battery bat[3];
  uint8_t battery_number;
  uint8_t field8;
  uint8_t alarm;
  uint16_t interval_s;
};

// Fills the 108 bytes of the record from v into out.
void build_common_data(const telemetry_values& v, uint8_t* out);
// Reads the current values from their owners (the fix first, the cell only without one).
void collect_telemetry(telemetry_values* v);
// Builds and publishes one record: 1 sent, 0 not (also when the IMEI was unavailable). The
// motion alarm bits it carries are cleared, and only those, when the broker acknowledged it.
int post_iot_common_data_message();
// Records with a position accepted for sending since start (wraps): the low-power manager sleeps
// only once its wake cycle's position has gone out.
unsigned telemetry_fix_records();
// One tick of the cadence.
void check_loop();
// Starts the report thread (tick counter 0).
void init_report_thread();

// Test hook: the tick counter back to 0.
void telemetry_reset_for_test();
