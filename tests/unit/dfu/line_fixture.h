// The unit's MCU line for the DFU tests: /dev/ttyHSL2 a pty pair in a temporary root, the
// simulator's model that a test puts behind it played by one pump, the service clock scaled.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/clock.h"
#include "support/model_pump.h"
#include "support/pty.h"
#include "support/temp_root.h"

namespace dfutest {

class LineTest : public ::testing::Test {
 protected:
  explicit LineTest(int clock_scale) : clock_scale_(clock_scale) {}
  // The line; the test then sets its model up and starts the pump.
  void SetUp() override {
    platform::set_clock_scale_for_test(clock_scale_);
    root = std::make_unique<iottest::TempRoot>();
    pty = std::make_unique<iottest::PtyPair>();
    pty->link_as(root->dir(), "/dev/ttyHSL2");
  }
  void TearDown() override {
    pump.stop();
    platform::set_clock_scale_for_test(1);
  }

  std::unique_ptr<iottest::TempRoot> root;
  std::unique_ptr<iottest::PtyPair> pty;
  iottest::ModelPump pump{std::chrono::milliseconds(5)};

 private:
  int clock_scale_;
};

}  // namespace dfutest
