// The device orders' tests: the bike's models on the unit's lines (support/bike_models.h), which
// the orders update through the real bootloader path, and what an order did at its device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/bike_models.h"

namespace otatest {

// The service clock's speed while a device is updated: the bootloader steps' waits for an
// answer stay long enough for the models on a loaded machine (a state query: 20 ms).
inline constexpr int kDeviceClockScale = 5;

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
