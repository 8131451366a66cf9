// The display's and the motor controller's bootloaders as names of their own on the control
// interface ("iot-sim ctl model display flash", "... model motor kind px40"). Both devices live
// in the GD32 board's model (simulator/bike/boot_model.h), which carries their frames; these
// entries only reach their flash and failure settings.
#include "simulator/bike/boot_model.h"
#include "simulator/model.h"

namespace {

int display_control(int argc, char** argv, char* out, size_t cap, size_t* len) {
  return simbike::boot_control_reply(simbike::BootDevice::kDisplay, argc, argv, out, cap, len);
}

int motor_control(int argc, char** argv, char* out, size_t cap, size_t* len) {
  return simbike::boot_control_reply(simbike::BootDevice::kMotor, argc, argv, out, cap, len);
}

const sim::Model kDisplay{"display", nullptr, nullptr, nullptr, display_control, nullptr, nullptr};
const sim::Model kMotor{"motor", nullptr, nullptr, nullptr, motor_control, nullptr, nullptr};

}  // namespace

SIM_MODEL(kDisplay)
SIM_MODEL(kMotor)
