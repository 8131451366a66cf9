// What the update orders' tests share: links that record what the orders did (responses, push
// answers, restarts, the delivery wait), and the bike's models on the unit's lines, which the
// device orders update through the real bootloader path (support/bike_models.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/bike_models.h"
#include "support/cloud_frames.h"
#include "update/ota.h"

namespace otatest {

using Bytes = std::vector<uint8_t>;

// The service clock's speed while a device is updated: the bootloader steps' waits for an
// answer stay long enough for the models on a loaded machine (a state query: 20 ms).
inline constexpr int kDeviceClockScale = 5;

// What the order handlers did through their links.
struct Record {
  std::mutex m;
  std::vector<Bytes> responses;
  std::vector<Bytes> answers;  // push answers on port 1
  int restarts_now = 0;
  int restarts_later = 0;
  int waited_ms = -1;
};
Record& rec();
// Forgets everything recorded.
void clear_record();
// Links with an IMEI, a recorded response, delivery wait, restarts and push answers on port 1.
OtaLinks recording_links();
// The last response (empty when none) and how many there were.
Bytes last_response();
size_t responses();

// An order frame: version, message id 11 22 33 44, target, the address reversed, [mcu_id].
inline Bytes order(uint8_t target, const std::string& url, int mcu_id = -1) {
  return iottest::cloud_ota_order(target, url, mcu_id);
}

// The program's models.
iottest::BikeModels& bike();

// Before a device order: what the last task wrote has reached the models, which start afresh
// (flash erased, no failure armed), the motor controller of the kind mcu_id names (1 a PX40,
// else a K20). fail: a step the order's device then fails (the models' "fail" words), or empty.
void fresh_bike(uint8_t target, int mcu_id, const std::vector<std::string>& fail = {});

// What a device order did at the device, read from the models after it (answered: the order's
// result).
struct AtDevice {
  bool session = false;      // the device's bootloader was asked: the device's task ran
  int mode = -1;             // the unit's update mode at the first boot message (-1: none)
  uint32_t first_write = 0;  // the flash address of the first block written (0: none)
  bool runs_image = false;   // the device runs its application again, from a flash that passes
                             // its own check and holds the image the unit loaded
};
AtDevice at_device(uint8_t target, int mcu_id, int answered);

}  // namespace otatest
