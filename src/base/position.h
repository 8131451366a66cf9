// A position fix as every module below the host facade carries it.
#pragma once

#include <cstdint>

// The fix in the one form the rest of the service uses: a position in signed millionths of a
// degree (north and east positive; the sign comes from the hemisphere letter, 'S' and 'W' negative,
// any other letter positive). Only the host facade turns it into degrees. Filled by the fix model
// (gps/nmea.h: get_gps_position), read by the telemetry record and the unit's position answers.
struct gps_position_t {
  int32_t lat_udeg;    // -90 000 000..90 000 000 from a sane sentence
  int32_t lon_udeg;    // -180 000 000..180 000 000 from a sane sentence
  int32_t altitude_m;  // whole metres, as the sentence's integer part
  int32_t course_deg;  // course over ground
  uint16_t snr_sum;    // signal figure of the latest satellite-view group
  uint8_t speed;       // speed over ground, as get_gps_list gives it
  uint8_t satellites;  // the result: used satellites, 0 when off or fewer than the fix model's minimum (3)
};
