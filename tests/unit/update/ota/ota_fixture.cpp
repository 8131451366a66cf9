#include "ota_fixture.h"

#include <chrono>
#include <thread>

#include "link/ids.h"
#include "simulator/bike/boot_model.h"
#include "update/intel_hex.h"
#include "update/ota.h"

namespace otatest {

namespace {

using namespace std::chrono_literals;
using simbike::BootDevice;

iottest::BikeModels* const g_bike = iottest::bike_models_environment();
BootDevice device_of(uint8_t target) {
  return target == kOtaTargetMotor  ? BootDevice::kMotor
         : target == kOtaTargetGd32 ? BootDevice::kGd32
                                    : BootDevice::kDisplay;
}
const char* model_of(uint8_t target) {
  return target == kOtaTargetMotor ? "motor" : target == kOtaTargetGd32 ? "gd32" : "display";
}
// The bike-bus address of the device an order's target updates.
uint8_t address_of(uint8_t target) {
  return target == kOtaTargetMotor ? ADDR_MOTOR : target == kOtaTargetGd32 ? ADDR_GD32 : ADDR_DISPLAY;
}
HexImage image_of(uint8_t target, int mcu_id) {
  if (target == kOtaTargetMotor) return mcu_id == 1 ? kHexPx40 : kHexK20;
  return target == kOtaTargetGd32 ? kHexGd32 : kHexDisplay;
}

}  // namespace

void fresh_bike(uint8_t target, int mcu_id, const std::vector<std::string>& fail) {
  // what the last test's task wrote last (a key-line frame, a start command) reaches its model
  // before the models start afresh
  std::this_thread::sleep_for(300ms);
  g_bike->reset_models();
  if (target == kOtaTargetMotor) g_bike->control("motor", {"kind", mcu_id == 1 ? "px40" : "k20"});
  if (!fail.empty()) {
    std::vector<std::string> words = {"fail"};
    words.insert(words.end(), fail.begin(), fail.end());
    g_bike->control(model_of(target), words);
  }
}

AtDevice at_device(uint8_t target, int mcu_id, int answered) {
  AtDevice at;
  const BootDevice d = device_of(target);
  const std::vector<iottest::BootSent> sent = g_bike->boot_sent(address_of(target));
  simbike::FlashView f = g_bike->with_models([d] { return simbike::boot_view(d); });
  at.session = f.version_queries > 0 || !sent.empty();
  if (!sent.empty()) at.mode = sent.front().ota_mode;
  for (const iottest::BootSent& s : sent) {
    if (s.sub != 0x08) continue;
    at.first_write = s.address;
    break;
  }
  if (!at.session) return at;
  // the display and the board do not answer the start of their application: a task that
  // succeeded may have returned before the start command reached the device
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (answered == 1 && f.boot && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    f = g_bike->with_models([d] { return simbike::boot_view(d); });
  }
  at.runs_image = !f.boot && f.crc == f.stored && f.crc == hex_image_crc(image_of(target, mcu_id));
  return at;
}

}  // namespace otatest
