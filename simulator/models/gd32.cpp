// The GD32 board and the bike bus behind it on ttyHSL1 (simulator/bike/gd32_model.h), plugged
// into iot-sim: the unit's bytes come from the paced port, answers go back through it.
#include "simulator/bike/gd32_model.h"
#include "simulator/model.h"
#include "simulator/ports.h"

namespace {

void to_unit(const uint8_t* data, size_t len, void*) {
  sim::port_send(sim::kPortHsl1, data, len);  // a full lane drops the rest, as a real line would
}

void from_unit(int, const uint8_t* data, size_t len, void*) {
  uint32_t before = simbike::gd32_rx_total();
  simbike::gd32_input(data, len, simbike::Clock::now());
  for (uint32_t n = simbike::gd32_rx_total() - before; n > 0; --n) sim::port_count_frame(sim::kPortHsl1);
}

bool start(const sim::World&) {
  simbike::gd32_reset(simbike::Clock::now());
  simbike::gd32_set_output(to_unit, nullptr);
  return sim::port_listen(sim::kPortHsl1, from_unit, nullptr) == 0;
}

void tick(std::chrono::steady_clock::time_point now) { simbike::gd32_tick(now); }

int control(int argc, char** argv, char* out, size_t cap, size_t* len) {
  return simbike::gd32_control(argc, argv, out, cap, len, simbike::Clock::now());
}

const sim::Model kGd32{"gd32", start, tick, nullptr, control, nullptr, nullptr, simbike::gd32_due};

}  // namespace

SIM_MODEL(kGd32)
