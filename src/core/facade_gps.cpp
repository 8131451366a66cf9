// The device facade's positioning operations: the fix record, the strong-satellite list and the
// GPS power switch. (The IMU reads and the sensitivity level live with the IMU, motion/imu.cpp.)
#include <cstring>

#include "gps/nmea.h"
#include "iotsvr.h"

namespace {
constexpr double kMicroDegrees = 1000000.0;
}

extern "C" {

int iot_get_gps_info(iot_gps_info_t* info) {
  if (info == nullptr) return 0;
  char longi_p = 0;
  int32_t longitude = 0;
  char lat_p = 0;
  uint32_t latitude = 0;
  uint8_t rate = 0;
  uint16_t snr = 0;
  int32_t altitude = 0;
  int32_t azimuth = 0;
  const int sats = get_gps_list(&longi_p, &longitude, &lat_p, &latitude, &rate, &snr, &altitude, &azimuth);
  info->course = azimuth;
  info->snr_sum = snr;
  info->reserved0 = 0;
  info->speed = static_cast<float>(rate);
  info->altitude = static_cast<float>(altitude);
  // The fix holds unsigned magnitudes; the hemisphere letters carry the sign.
  double lon = static_cast<double>(static_cast<uint32_t>(longitude)) / kMicroDegrees;
  double lat = static_cast<double>(latitude) / kMicroDegrees;
  if (longi_p == 'W') lon = -lon;
  if (lat_p == 'S') lat = -lat;
  info->longitude = lon;
  info->latitude = lat;
  info->reserved1 = 0;
  info->reserved2 = 0;
  info->satellites = sats;
  return sats >= kMinFixSatellites ? 1 : 0;
}

int iot_get_gps_snr_data(gps_snr_list_t* list) {
  if (list == nullptr) return 0;
  return qx410_get_excellent_gpgsv_data(list) == 1 ? 1 : 0;
}

int iot_onoff_pwr(int device, int on) {
  if (device != 0) return 0;
  gps_module_ctl(on == 1 ? 1 : 0);
  return 1;
}

}  // extern "C"
