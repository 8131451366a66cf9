// The factory tool on ttyHSL3 against the whole unit under iot-sim on its paced ptys: a factory
// session (mode on, identities, signal, position, LED tests, mode off) and the bike-bus poll
// pausing while factory mode is on.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "system/harness.h"

namespace {

using namespace std::chrono_literals;

class FactoryTool : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(world.start()) << world.error(); }
  std::string query(const std::string& args) { return world.ctl("model factory query " + args); }
  // Factory mode on, once the unit has finished starting (before that the switch is not answered).
  bool enter() {
    return world.wait_until(
        [&] {
          last = query("F41F 01");
          return last.find("answer F41F") != std::string::npos;
        },
        90s);
  }
  // Bytes the unit has written on the bike-bus port so far.
  uint64_t bus_bytes() {
    std::istringstream in(world.ctl("ports"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("ttyHSL1 ", 0) != 0) continue;
      size_t at = line.find("from_unit=");
      if (at != std::string::npos) return std::stoull(line.substr(at + 10));
    }
    return 0;
  }
  iotsys::World world;
  std::string last;  // the last reply to the switch
};

TEST_F(FactoryTool, SessionReadsTheUnitAndRunsTheLedTests) {
  ASSERT_TRUE(enter()) << last << world.logs_tail();
  // mode on is answered 01 00 to the tool's address, and a second switch says the same
  EXPECT_NE(query("F41F 01").find("frame 02 09 06 1F F4 02 00 01 00 9C 7E 03"), std::string::npos);
  const std::regex digits15("text \"[0-9]{15}\"");
  EXPECT_TRUE(std::regex_search(query("F400"), digits15));
  EXPECT_NE(query("F408").find("text \"89860"), std::string::npos);
  EXPECT_NE(query("F417").find("answer F417 from 06"), std::string::npos);
  EXPECT_NE(query("F40B").find("answer F40B from 06"), std::string::npos);
  // the position once the receiver has a fix (withheld from the tool before)
  std::string pos;
  EXPECT_TRUE(world.wait_until(
      [&] {
        pos = query("F40A");
        return pos.find("answer F40A from 06") != std::string::npos;
      },
      60s));
  EXPECT_NE(pos.find(" lat "), std::string::npos) << pos;
  // the CAN test goes to the bike bus unchanged; the GD32 board's answer comes back to the tool
  EXPECT_NE(query("F425 0102").find("answer F425"), std::string::npos);
  // a test state the modem leaves at 0 is not answered
  EXPECT_EQ(query("F421"), "no answer\n");

  world.ctl("model led log clear");
  EXPECT_NE(query("F427 0102").find("payload 01 02"), std::string::npos);
  EXPECT_NE(query("F426 0304").find("payload 03 04"), std::string::npos);
  std::string log;
  ASSERT_TRUE(world.wait_until(
      [&] {
        log = world.ctl("model led log");
        return log.find("net_led 1") != std::string::npos;
      },
      5s))
      << log;
  // the GPS LED went on, then off, before the network LED's test
  size_t on = log.find("gps_led 1");
  size_t off = log.find("gps_led 0");
  size_t net = log.find("net_led 1");
  ASSERT_NE(on, std::string::npos) << log;
  ASSERT_NE(off, std::string::npos) << log;
  EXPECT_LT(on, off) << log;
  EXPECT_LT(off, net) << log;
  EXPECT_EQ(world.ctl("model led state").find("gps_led 0") != std::string::npos, true);

  EXPECT_NE(query("F41F 00").find("payload 00 00"), std::string::npos);
}

TEST_F(FactoryTool, BikeBusPollStopsInFactoryModeAndResumesAfter) {
  uint64_t before = bus_bytes();
  ASSERT_TRUE(world.wait_until([&] { return bus_bytes() > before; }, 60s)) << world.logs_tail();
  ASSERT_TRUE(enter()) << last << world.logs_tail();
  // a poll request already on its way may still leave within 500 ms; after that the bus is quiet
  std::this_thread::sleep_for(500ms);
  uint64_t quiet = bus_bytes();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(bus_bytes(), quiet);
  EXPECT_NE(query("F41F 00").find("payload 00 00"), std::string::npos);
  EXPECT_TRUE(world.wait_until([&] { return bus_bytes() > quiet; }, 10s));
}

}  // namespace
