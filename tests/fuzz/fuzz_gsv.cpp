// Satellite-view group assembly: the input is cut into sentences of the sizes it chooses itself
// (first byte of each piece), fed one by one as the engine's callback does, and the strong-satellite
// list and signal figure are built after every piece.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gps/nmea.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t off = 0;
  while (off < size) {
    size_t len = data[off++];
    if (len > size - off) len = size - off;
    char text[kNmeaSlotSize] = {};
    std::memcpy(text, data + off, len < kNmeaTextMax ? len : kNmeaTextMax);
    off += len;
    {
      std::lock_guard<std::mutex> lk(gps_nmea_mut);
      qx410_get_all_gpgsv_data(text);
    }
    gps_snr_list_t list;
    if (qx410_get_excellent_gpgsv_data(&list) == 1) {
      if (list.count < 0 || list.count > kSnrListMax) std::abort();
      for (int i = 0; i < list.count; ++i) {
        if (std::strtol(list.item[i].snr, nullptr, 10) <= kStrongSnr) std::abort();
      }
    }
    check_gps_gsv(nullptr);
    iot_get_gps_snr_num(data[0]);
  }
  return 0;
}
