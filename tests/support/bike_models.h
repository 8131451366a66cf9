// The bike behind the unit's serial lines, as the simulator models it: the GD32 board (with the
// bus behind it: motor controller, display, battery packs, their bootloaders) on the bike-bus
// line /dev/ttyHSL1 and the MCU on /dev/ttyHSL2, each line a pty pair linked into a temporary
// root. The unit's ports are opened on them once for the program (their threads run for the
// life of the process, as at start-up); one pump thread plays both models on the masters. Every
// model call is made under one mutex, so tests can change scenarios and read the models between
// the pump's steps.
//
// A test program registers one instance as a gtest environment (bike_models_environment); the
// tests of the program then share it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link/frame.h"
#include "simulator/bike/gd32_model.h"
#include "support/model_pump.h"
#include "support/pty.h"
#include "support/temp_root.h"

namespace iottest {

// A boot message (0x0007) as the unit wrote it on the bike bus.
struct BootSent {
  uint8_t target;
  uint8_t source;
  size_t frame_len;
  uint16_t payload_len;
  uint8_t sub;         // payload byte 0 (0xFF for an empty payload)
  uint32_t address;    // write: flash address; erase: sector
  uint16_t block_len;  // write
  int ota_mode;        // the unit's update mode when the board read the frame
};

class BikeModels : public ::testing::Environment {
 public:
  // clock_scale > 0: the service clock runs that many times faster from set-up on.
  explicit BikeModels(int clock_scale = 0);

  void SetUp() override;
  // gtest destroys its environments at exit: the pump must not outlive this object (the ports'
  // own threads only touch the service's process-wide state).
  void TearDown() override;

  // Both models afresh (a parked bike, every bootloader in its application, flash erased, no
  // failure armed), the boot messages forgotten.
  void reset_models();

  // Runs f under the models' mutex: its result.
  template <typename F>
  auto with_models(F f) {
    return pump_.locked(f);
  }

  // A scenario command of "iot-sim ctl model DEVICE ..." (device "gd32", "mcu", "display" or
  // "motor"); the reply. A refused command fails the test.
  std::string control(const std::string& device, std::vector<std::string> words);

  // The boot messages to target since the last reset, in order.
  std::vector<BootSent> boot_sent(uint8_t target);

  // The root the lines are linked into.
  TempRoot& root() { return *root_; }

  // The receiver of the unit's frames from the MCU the set-up registers: none of them is the
  // business of the tests (a test that registers the dispatcher puts this one back).
  static int ignore_mcu_frame(const uint8_t*, int) { return 0; }

 private:
  void record(const uint8_t* d, size_t n);

  int clock_scale_;
  std::unique_ptr<TempRoot> root_;
  std::unique_ptr<PtyPair> mcu_;
  std::unique_ptr<PtyPair> bus_;
  ModelPump pump_;  // both lines; its lock is the models' mutex
  uint8_t seen_buf_[simbike::kInputFrameMax];
  FrameAssembler seen_;
  std::vector<BootSent> sent_;
};

// Registers the program's models as a gtest environment (once, at static initialisation).
BikeModels* bike_models_environment(int clock_scale = 0);

}  // namespace iottest
