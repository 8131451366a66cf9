// Positioning and motion on the whole unit: the fix follows the simulated route, a knocked-over
// bike raises the tilt alarm, and the engine's other talkers and bad checksums do not disturb it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/files.h"
#include "system/harness.h"

namespace {

using namespace std::chrono_literals;

using iottest::slurp;

// Distinct "latitudeV:N/.../longitudeV:M" pairs the unit printed for new positions.
std::set<std::string> positions(const std::string& console) {
  std::set<std::string> out;
  const std::string key = "check_gps_gga:";
  for (size_t at = console.find(key); at != std::string::npos; at = console.find(key, at + 1)) {
    const size_t lat = console.find("latitudeV:", at);
    const size_t sats = console.find("/satellites_countV", at);
    if (lat != std::string::npos && sats != std::string::npos) out.insert(console.substr(lat, sats - lat));
  }
  return out;
}

class GpsMotion : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << world.logs_tail();
  }
  std::string console() { return slurp(world.path("/run/console.log")); }
  iotsys::World world;
};

TEST_F(GpsMotion, FixFollowsTheRoute) {
  ASSERT_TRUE(world.start()) << world.error();
  // the route starts at 48.1173 N 11.5167 E and heads north-east at 18 km/h
  ASSERT_TRUE(world.wait_for_text("/run/console.log", "check_gps_gga:lat_pV:N/latitudeV:4811", 30s));
  ASSERT_TRUE(world.wait_until([&] { return positions(console()).size() >= 3; }, 30s));
  EXPECT_NE(world.ctl("model gnss status").find("sessions=1"), std::string::npos);
  const std::string c = console();
  EXPECT_NE(c.find("/longi_pV:E/longitudeV:115"), std::string::npos);
  EXPECT_NE(c.find("satellites_countV:8"), std::string::npos);

  // other talkers and corrupted checksums: the fix keeps moving, the bad sentences are refused
  ASSERT_EQ(world.ctl("model gnss scenario talkers"), "scenario talkers\n");
  const size_t before = positions(console()).size();
  ASSERT_TRUE(world.wait_until([&] { return positions(console()).size() >= before + 2; }, 30s));
  EXPECT_EQ(console().find("latitudeV:0/"), std::string::npos);  // the $GNGGA at 0/0 was not taken
}

TEST_F(GpsMotion, KnockedOverRaisesTheTiltBit) {
  ASSERT_TRUE(world.start()) << world.error();
  ASSERT_TRUE(world.wait_for_text("/run/console.log", "--bmi160_accel_fid:0;bmi160_gyro_fid:1.", 20s));
  // the unit prints the devices it found before it enables them
  EXPECT_TRUE(world.wait_until(
      [&] { return world.ctl("model imu status").find("enabled=1") != std::string::npos; }, 20s))
      << world.ctl("model imu status");
  // the motion thread waits 10 s and warms up on nine samples; standing still raises nothing
  std::this_thread::sleep_for(12s);
  EXPECT_EQ(console().find("angle_offset > "), std::string::npos);
  // a fall is seen unless it straddles a detection window badly: a few falls make it certain
  bool tilted = false;
  for (int attempt = 0; attempt < 8 && !tilted; ++attempt) {
    world.ctl("model imu scenario standing");
    std::this_thread::sleep_for(1500ms);
    world.ctl("model imu scenario knocked");
    tilted = world.wait_for_text("/run/console.log", "  angle_offset > 45,", 5s);
  }
  EXPECT_TRUE(tilted);
  EXPECT_NE(console().find("  angle_offset > 3,"), std::string::npos);
}

}  // namespace
