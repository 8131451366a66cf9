// One NMEA sentence as the engine hands it over (any bytes, cut to the engine's text size) through
// the checksum test, the field extractor, the coordinate conversion and the sentence evaluators.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gps/nmea.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char text[kNmeaSlotSize] = {};
  std::memcpy(text, data, size < kNmeaTextMax ? size : kNmeaTextMax);
  check_data_invalid(text);
  for (int n = 1; n < 24; ++n) {
    char f[4][kNmeaFieldSize] = {};
    if (get_offset_value_list(text, n, f[0], f[1], f[2], f[3]) == 1) {
      for (auto& field : f) {
        if (std::memchr(field, '\0', kNmeaFieldSize) == nullptr) std::abort();
      }
      name_text_2_float(f[0], 2);
      name_text_2_float(f[1], 3);
    }
  }
  check_gps_gga(text);
  check_gps_rmc(text);
  check_gps_vtg(text);
  char lon_p, lat_p;
  int32_t lon, alt, az;
  uint32_t lat;
  uint8_t rate;
  uint16_t snr;
  get_gps_list(&lon_p, &lon, &lat_p, &lat, &rate, &snr, &alt, &az);
  return 0;
}
