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
  gps_position_t pos{};
  const int fixed = get_gps_position(&pos);
  info->course = pos.course_deg;
  info->snr_sum = pos.snr_sum;
  info->reserved0 = 0;
  info->speed = static_cast<float>(pos.speed);
  info->altitude = static_cast<float>(pos.altitude_m);
  // The host is given degrees; everything inside keeps signed millionths.
  info->longitude = static_cast<double>(pos.lon_udeg) / kMicroDegrees;
  info->latitude = static_cast<double>(pos.lat_udeg) / kMicroDegrees;
  info->reserved1 = 0;
  info->reserved2 = 0;
  info->satellites = pos.satellites;
  return fixed;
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
