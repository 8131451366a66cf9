// The phone app behind the MCU's BLE chip (simulator/bike/mcu_model.h): its frames reach the
// unit on ttyHSL2 through the MCU model, which also keeps what the unit sends back to it.
#include "simulator/bike/mcu_model.h"
#include "simulator/model.h"

namespace {

int control(int argc, char** argv, char* out, size_t cap, size_t* len) {
  return simbike::app_control(argc, argv, out, cap, len);
}

const sim::Model kApp{"app", nullptr, nullptr, nullptr, control, nullptr, nullptr};

}  // namespace

SIM_MODEL(kApp)
