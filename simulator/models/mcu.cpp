// The MCU on ttyHSL2 (simulator/bike/mcu_model.h), plugged into iot-sim. Its key line drives the
// bike's power through the GD32 model, as the wire from the MCU to the bike's key input does.
#include "simulator/bike/gd32_model.h"
#include "simulator/bike/mcu_model.h"
#include "simulator/model.h"
#include "simulator/ports.h"

namespace {

void to_unit(const uint8_t* data, size_t len, void*) {
  sim::port_send(sim::kPortHsl2, data, len);  // a full lane drops the rest, as a real line would
}

void from_unit(int, const uint8_t* data, size_t len, void*) {
  uint32_t before = simbike::mcu_rx_total();
  simbike::mcu_input(data, len, simbike::Clock::now());
  for (uint32_t n = simbike::mcu_rx_total() - before; n > 0; --n) sim::port_count_frame(sim::kPortHsl2);
}

void key_line(bool held, simbike::Clock::time_point now, void*) { simbike::gd32_key_line(held, now); }

bool start(const sim::World&) {
  simbike::mcu_reset(simbike::Clock::now());
  simbike::mcu_set_output(to_unit, nullptr);
  simbike::mcu_set_key_line_sink(key_line, nullptr);
  return sim::port_listen(sim::kPortHsl2, from_unit, nullptr) == 0;
}

void tick(std::chrono::steady_clock::time_point now) { simbike::mcu_tick(now); }

int control(int argc, char** argv, char* out, size_t cap, size_t* len) {
  return simbike::mcu_control(argc, argv, out, cap, len, simbike::Clock::now());
}

const sim::Model kMcu{"mcu", start, tick, nullptr, control, nullptr, nullptr, simbike::mcu_due};

}  // namespace

SIM_MODEL(kMcu)
