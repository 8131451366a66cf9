// The sub-device update tasks over the real bike-bus and MCU ports (pty pairs) against the
// simulator's bootloader models: the step tables (attempts, addresses, frame sizes, skipped
// blocks), the refusals, and what a task restores. The service clock runs five times faster, so
// the waits for missing answers and the pauses between runs take a fifth of their time (a state
// query still waits 20 ms for its answer: room for a loaded machine).
//
// The ports are opened once for the program on the lines of the bike's models
// (support/bike_models.h), which also record the boot frames the unit wrote.
#include "update/boot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/modes.h"
#include "link/frame.h"
#include "link/ids.h"
#include "simulator/bike/boot_model.h"
#include "simulator/bike/gd32_model.h"
#include "simulator/bike/mcu_model.h"
#include "support/bike_models.h"
#include "support/intel_hex.h"
#include "update/intel_hex.h"

namespace {

using namespace std::chrono_literals;
using simbike::BootDevice;
using simbike::Clock;
using Bytes = std::vector<uint8_t>;

constexpr int kClockScale = 5;

using Sent = iottest::BootSent;

iottest::BikeModels* g_models = iottest::bike_models_environment(kClockScale);

template <typename F>
auto with_models(F f) {
  return g_models->with_models(f);
}

void ctl(const char* device, std::vector<std::string> words) { g_models->control(device, std::move(words)); }

std::string fixture(const char* name) {
  std::ifstream in(std::string(IOT_SOURCE_DIR) + "/tests/unit/update/fixtures/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using iottest::intel_hex;

Bytes pattern(size_t n, uint8_t seed) { return iottest::hex_pattern(n, seed); }

class BootTask : public ::testing::Test {
 protected:
  void SetUp() override {
    // what the last test's task wrote last (a key-line frame, a start command) reaches its model
    // before the models start afresh
    std::this_thread::sleep_for(300ms);
    g_models->reset_models();
    set_ota_mode(0);
  }
  // The display and the board do not answer the start of their application: the task may return
  // before the start command has reached the device.
  static simbike::FlashView started(BootDevice d) {
    auto deadline = Clock::now() + 5s;
    while (flash(d).boot && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return flash(d);
  }
  static void put(const char* unit_path, const std::string& text) { g_models->root().write(unit_path, text); }
  static std::vector<Sent> sent(uint8_t target) { return g_models->boot_sent(target); }
  static size_t count(const std::vector<Sent>& v, uint8_t sub, long address = -1) {
    size_t n = 0;
    for (const Sent& s : v)
      n += s.sub == sub && (address < 0 || s.address == static_cast<uint32_t>(address)) ? 1 : 0;
    return n;
  }
  static simbike::FlashView flash(BootDevice d) {
    return with_models([d] { return simbike::boot_view(d); });
  }
  static uint32_t rx(uint8_t target, uint8_t source, uint16_t id) {
    return with_models([=] { return simbike::gd32_rx_count(target, source, id); });
  }
  // Backup-battery polls the MCU model received (its "rx 07 F402 N" line).
  static long mcu_polls() {
    const std::string text = g_models->control("mcu", {"state"});
    size_t at = text.find("rx 07 F402 ");
    return at == std::string::npos ? 0 : std::stol(text.substr(at + 11));
  }
  template <typename F>
  static bool eventually(F done) {
    auto deadline = Clock::now() + 10s;
    while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return done();
  }
};

TEST_F(BootTask, DisplayImageOfFourKibSendsThreeBlocksAndTheDeviceCrcMatches) {
  put("/iot/conf/TQ35_CAN.hex", fixture("display.hex"));
  uint32_t polls_before = rx(ADDR_MOTOR, ADDR_UNIT, MSG_ODOMETER);
  ASSERT_EQ(handle_ota_diaplay_task(), 1);
  simbike::FlashView f = started(BootDevice::kDisplay);
  EXPECT_FALSE(f.boot) << "the new application runs";
  EXPECT_EQ(f.erased, 120U);
  EXPECT_EQ(f.written, 3U);
  EXPECT_EQ(f.crc, hex_image_crc(kHexDisplay));
  EXPECT_EQ(f.crc, f.stored);
  std::vector<Sent> s = sent(ADDR_DISPLAY);
  ASSERT_EQ(count(s, 0x08), 3U);
  std::vector<uint32_t> addresses;
  for (const Sent& x : s) {
    EXPECT_EQ(x.source, ADDR_UPDATER);
    if (x.sub != 0x08) continue;
    addresses.push_back(x.address);
    EXPECT_EQ(x.frame_len, 2065U);
    EXPECT_EQ(x.payload_len, 0x0807);
    EXPECT_EQ(x.block_len, 2048);
  }
  EXPECT_EQ(addresses, (std::vector<uint32_t>{0x08004000, 0x08004800, 0x08004000 + 119 * 2048}));
  EXPECT_EQ(count(s, 0x01), 120U);
  EXPECT_EQ(count(s, 0x20), 1U);
  EXPECT_EQ(count(s, 0x10), 1U);
  EXPECT_EQ(count(s, 0x40), 1U);
  EXPECT_EQ(rx(ADDR_BMS1, ADDR_UNIT, MSG_BMS_STANDBY_TIME), 3U) << "three unanswered standby commands";
  // the poll threads run again: the bike-bus cycle starts with the odometer, the MCU's with the
  // backup battery
  EXPECT_TRUE(eventually([&] { return rx(ADDR_MOTOR, ADDR_UNIT, MSG_ODOMETER) > polls_before; }));
  long mcu_before = mcu_polls();
  EXPECT_TRUE(eventually([&] { return mcu_polls() > mcu_before; }));
}

struct VersionCase {
  const char* device;  // model
  BootDevice boot;
  uint8_t address;
  int mcu_id;         // motor tasks
  uint32_t attempts;  // boot version queries per run
};

TEST_F(BootTask, BootVersionOneIsRefusedAfterEveryAttemptWithoutEnteringTheBootloader) {
  put("/iot/conf/TQ35_CAN.hex", fixture("display.hex"));
  put("/iot/conf/GD32.hex", fixture("gd32.hex"));
  put("/iot/conf/PX40.hex", intel_hex(0x08005000, pattern(2048, 1)));
  put("/iot/conf/K20.hex", intel_hex(0x3E8000, pattern(2048, 2), true));
  const VersionCase cases[] = {{"display", BootDevice::kDisplay, ADDR_DISPLAY, 0, 5},
                               {"motor", BootDevice::kMotor, ADDR_MOTOR, 0, 5},
                               {"motor", BootDevice::kMotor, ADDR_MOTOR, 1, 3},
                               {"gd32", BootDevice::kGd32, ADDR_GD32, 0, 5}};
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " " + std::to_string(c.mcu_id));
    std::this_thread::sleep_for(300ms);
    g_models->reset_models();
    ctl(c.device, {"fail", "version"});
    int ret = c.boot == BootDevice::kDisplay ? handle_ota_diaplay_task()
              : c.boot == BootDevice::kGd32  ? handle_ota_gd_task()
                                             : handle_ota_motor_task(c.mcu_id);
    EXPECT_EQ(ret, 0);
    simbike::FlashView f = flash(c.boot);
    EXPECT_EQ(f.version_queries, 3 * c.attempts) << "three runs";
    EXPECT_FALSE(f.boot);
    EXPECT_TRUE(sent(c.address).empty()) << "no boot message at all";
  }
}

TEST_F(BootTask, StateOneIsNotAcceptedUpToTheAttemptLimit) {
  put("/iot/conf/TQ35_CAN.hex", fixture("display.hex"));
  ctl("display", {"fail", "state"});
  EXPECT_EQ(handle_ota_diaplay_task(), 0);
  simbike::FlashView f = flash(BootDevice::kDisplay);
  EXPECT_EQ(f.state_queries, 15U) << "five per run, three runs";
  std::vector<Sent> s = sent(ADDR_DISPLAY);
  EXPECT_EQ(count(s, 0x20), 3U);
  EXPECT_EQ(count(s, 0x01), 0U) << "nothing erased";
}

struct MotorCase {
  int mcu_id;
  const char* kind;
  uint32_t first;  // first block address
  uint32_t step;   // address step per block
  int blocks;      // of a full image
  size_t erase_attempts;
};

TEST_F(BootTask, MotorParametersFollowTheControllerKind) {
  // full images: every block carries data
  put("/iot/conf/K20.hex", intel_hex(0x3E8000, pattern(57342 * 2, 3), true));
  put("/iot/conf/PX40.hex", intel_hex(0x08005000, pattern(225276, 4)));
  const MotorCase cases[] = {{0, "k20", 0x3E8000, 1024, 56, 3}, {1, "px40", 0x08005000, 2048, 110, 5}};
  for (const MotorCase& c : cases) {
    SCOPED_TRACE(c.kind);
    std::this_thread::sleep_for(300ms);
    g_models->reset_models();
    ctl("motor", {"kind", c.kind});
    ASSERT_EQ(handle_ota_motor_task(c.mcu_id), 1);
    simbike::FlashView f = flash(BootDevice::kMotor);
    EXPECT_FALSE(f.boot);
    EXPECT_EQ(f.erased, 7U);
    EXPECT_EQ(f.written, static_cast<uint32_t>(c.blocks));
    EXPECT_EQ(f.crc, hex_image_crc(c.mcu_id == 1 ? kHexPx40 : kHexK20));
    EXPECT_EQ(f.crc, f.stored);
    std::vector<Sent> s = sent(ADDR_MOTOR);
    uint32_t expect = c.first;
    for (const Sent& x : s) {
      EXPECT_EQ(x.source, ADDR_UPDATER);
      if (x.sub != 0x08) continue;
      EXPECT_EQ(x.address, expect);
      EXPECT_EQ(x.frame_len, 2065U);
      expect += c.step;
    }
    // the erase attempts per sector differ: sector 1 never answered fails each run
    std::this_thread::sleep_for(300ms);
    g_models->reset_models();
    ctl("motor", {"kind", c.kind});
    ctl("motor", {"fail", "erase", "1"});
    EXPECT_EQ(handle_ota_motor_task(c.mcu_id), 0);
    EXPECT_EQ(count(sent(ADDR_MOTOR), 0x01, 1), 3 * c.erase_attempts);
  }
}

TEST_F(BootTask, FailedMotorTaskRestoresDisplayModeUpdateModeAndKeyLine) {
  put("/iot/conf/K20.hex", intel_hex(0x3E8000, pattern(4096, 5), true));
  ctl("motor", {"fail", "crc"});
  EXPECT_EQ(handle_ota_motor_task(0), 0);
  EXPECT_EQ(get_ota_mode(), 0);
  EXPECT_EQ(count(sent(ADDR_MOTOR), 0x10), 9U) << "three CRC checks per run, three runs";
  // each run asked for slave mode, the task's end for master mode
  EXPECT_EQ(rx(ADDR_DISPLAY, ADDR_UPDATER, MSG_SLAVE_MASTER_MODE), 4U);
  std::this_thread::sleep_for(200ms);  // the last key-line frame reaches the MCU model
  simbike::McuView m = with_models([] { return simbike::mcu_view(); });
  EXPECT_EQ(m.key_press_frames, 1U) << "key line 0 for the task";
  EXPECT_EQ(m.key_release_frames, 1U) << "and 1 after it";
  EXPECT_FALSE(m.key_held);
  simbike::BikeView v = with_models([] { return simbike::gd32_view(); });
  EXPECT_FALSE(v.display_slave);
  EXPECT_TRUE(v.powered);
}

TEST_F(BootTask, Gd32WriteFramesAreOfOneKibBlocksAndAnEraseAnsweredLateIsRetried) {
  put("/iot/conf/GD32.hex", fixture("gd32.hex"));
  ctl("gd32", {"fail", "erase", "7", "once"});
  ASSERT_EQ(handle_ota_gd_task(), 1);
  std::vector<Sent> s = sent(ADDR_GD32);
  EXPECT_EQ(count(s, 0x01, 7), 2U) << "the second attempt was answered";
  EXPECT_EQ(count(s, 0x01), 113U);
  size_t writes = 0;
  for (const Sent& x : s) {
    EXPECT_EQ(x.source, ADDR_UNIT);
    if (x.sub != 0x08) continue;
    ++writes;
    EXPECT_EQ(x.frame_len, 1041U);
    EXPECT_EQ(x.payload_len, 0x0407);
    EXPECT_EQ(x.block_len, 0x0400);
  }
  // 1024 bytes from 0x0800FE00 span two blocks, then the CRC block
  EXPECT_EQ(writes, 3U);
  simbike::FlashView f = started(BootDevice::kGd32);
  EXPECT_FALSE(f.boot);
  EXPECT_EQ(f.crc, hex_image_crc(kHexGd32));
  EXPECT_EQ(f.crc, f.stored);
}

TEST_F(BootTask, AnImageThatDoesNotLoadIsNeverSent) {
  struct Case {
    const char* file;  // nullptr: no file
    const char* text;
  };
  // a web server's directory listing of 10 KiB and more, a file cut at a line end
  std::string html = "<!DOCTYPE HTML>\n<html>\n<head><title>Directory listing for /</title></head>\n";
  while (html.size() < 10240) html += "<li><a href=\"TQ35_CAN.hex\">TQ35_CAN.hex</a></li>\n";
  std::string cut = fixture("display.hex");
  cut.resize(cut.rfind(':'));
  const Case cases[] = {{nullptr, nullptr},
                        {"/iot/conf/TQ35_CAN.hex", ":0400000001020304F1\n:00000001FF\n"},
                        {"/iot/conf/TQ35_CAN.hex", html.c_str()},
                        {"/iot/conf/TQ35_CAN.hex", cut.c_str()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? std::string(c.text).substr(0, 40) : "no file");
    g_models->reset_models();
    ::unlink(g_models->root().path("/iot/conf/TQ35_CAN.hex").c_str());
    if (c.file != nullptr) put(c.file, c.text);
    EXPECT_EQ(handle_ota_diaplay_task(), 0);
    EXPECT_EQ(flash(BootDevice::kDisplay).version_queries, 0U);
    EXPECT_TRUE(sent(ADDR_DISPLAY).empty());
  }
  ::unlink(g_models->root().path("/iot/conf/K20.hex").c_str());
  EXPECT_EQ(handle_ota_motor_task(0), 0);
  EXPECT_EQ(get_ota_mode(), 0);
  EXPECT_EQ(rx(ADDR_DISPLAY, ADDR_UPDATER, MSG_SLAVE_MASTER_MODE), 0U);
}

}  // namespace
