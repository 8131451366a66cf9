// The bootloader models behind the GD32 board model: boot version, state, erase per sector,
// write per block, the device's own CRC check over what was written, start of the application,
// the armed failures and the control replies. Frames go in through the board model as the unit
// writes them.
#include "simulator/bike/boot_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "simulator/bike/gd32_model.h"

namespace {

using namespace simbike;
using namespace simbike_test;
using std::chrono::milliseconds;
using std::chrono::seconds;

// CRC-32/MPEG-2 of 245 756 bytes of 0xFF: the check of an erased display flash whose last four
// bytes hold that value.
constexpr uint32_t kErasedDisplayCrc = 0x0C023282;

// Drives the board model without real time or a real line. Frames go in through send() or ask(),
// whatever the model sends collects in out, and the clock moves when run() is called. The model's
// state lies outside the fixture, so reset() is what separates one test from the next.
class Boot : public ::testing::Test {
 protected:
  void SetUp() override {
    now = Clock::time_point{} + seconds(1000);
    reset();
  }
  // Also used in the middle of a test. It puts the model back and attaches the sink again, but
  // leaves now and the bytes already in out as they are.
  void reset() {
    gd32_reset(now);
    gd32_set_output(Capture::sink, &out);
  }
  void send(const Bytes& f) { gd32_input(f.data(), f.size(), now); }
  // Moves the clock in steps of 10 ms with a tick after each, so the model passes through the
  // times in between. A duration that is no multiple of 10 is rounded up: 25 ms runs 30.
  void run(milliseconds d) {
    for (Clock::time_point end = now + d; now < end;) {
      now += milliseconds(10);
      gd32_tick(now);
    }
  }
  // Takes what has been sent since the last clear, without the broadcasts. The buffer is emptied
  // as a whole, so broadcasts skipped here cannot be looked at afterwards.
  std::vector<Bytes> answers() {
    std::vector<Bytes> all = out.frames();
    out.clear();
    std::vector<Bytes> keep;
    for (Bytes& f : all) {
      if (f[kOffTarget] != ADDR_BROADCAST) keep.push_back(f);
    }
    return keep;
  }
  // The one answer to a frame: its 16-bit state, or -1 when none came.
  int ask(uint8_t target, uint8_t source, uint16_t id, const Bytes& payload = {}) {
    // No time passes between the frame and the look at out, so an answer counts if the model sends
    // it at once. Answers left over from an earlier send() would be counted too and fail the size
    // check.
    send(big_frame(target, source, id, payload));
    std::vector<Bytes> got = answers();
    if (got.empty()) return -1;
    EXPECT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0][kOffTarget], source);
    EXPECT_EQ(got[0][kOffSource], target);
    EXPECT_EQ(frame_msg_id(got[0].data()), id);
    Bytes p = payload_of(got[0]);
    // Low byte first: {0x02, 0x01} gives 0x0102. A one-byte payload gives that byte, and an empty
    // one gives -2 to keep it apart from -1, no answer at all.
    return p.size() >= 2 ? p[0] | (p[1] << 8) : p.empty() ? -2 : p[0];
  }
  // One step of the boot protocol. An empty payload asks for the state (1 application, 0
  // bootloader); otherwise the first byte picks the step: 0x01 erase, 0x08 write, 0x10 check, 0x20
  // enter the bootloader, 0x40 start the application. For erase, write and check, 2 means done and
  // 3 refused or failed.
  int boot(uint8_t target, uint8_t source, const Bytes& payload) {
    return ask(target, source, MSG_BOOT_MESSAGE, payload);
  }
  // Write frames are longer than the builders of short frames take.
  static Bytes big_frame(uint8_t target, uint8_t source, uint16_t id, const Bytes& payload) {
    Bytes f = {kFrameStart, target, source, static_cast<uint8_t>(id & 0xFF), static_cast<uint8_t>(id >> 8)};
    Bytes n = le16(static_cast<unsigned>(payload.size()));
    f.insert(f.end(), n.begin(), n.end());
    f.insert(f.end(), payload.begin(), payload.end());
    // The CRC runs from the target address to the end of the payload, leaving out the start byte,
    // so it must be computed before the CRC itself and the end byte are added.
    Bytes crc = le16(crc16_ccitt(f.data() + 1, static_cast<int>(f.size()) - 1));
    f.insert(f.end(), crc.begin(), crc.end());
    f.push_back(kFrameEnd);
    return f;
  }
  // Payload of a write step: 0x08, the address in four bytes and the length in two, both low byte
  // first, then the data. A 2048-byte block thus makes a payload of 2055 bytes.
  static Bytes write_payload(uint32_t address, const Bytes& data) {
    Bytes p = {0x08};
    Bytes a = le32(address);
    Bytes l = le16(static_cast<unsigned>(data.size()));
    p.insert(p.end(), a.begin(), a.end());
    p.insert(p.end(), l.begin(), l.end());
    p.insert(p.end(), data.begin(), data.end());
    return p;
  }
  // Runs a control command as if typed for the device; a name other than "gd32" or "motor" means
  // the display. The words are taken by value because argv needs writable pointers into strings
  // that live until the call is over.
  std::string ctl(const char* device, std::vector<std::string> words, int* rc = nullptr) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    char buf[512];
    size_t len = 0;
    int argc = static_cast<int>(argv.size());
    int r = std::string(device) == "gd32" ? gd32_control(argc, argv.data(), buf, sizeof buf, &len, now)
            : std::string(device) == "motor"
                ? boot_control_reply(BootDevice::kMotor, argc, argv.data(), buf, sizeof buf, &len)
                : boot_control_reply(BootDevice::kDisplay, argc, argv.data(), buf, sizeof buf, &len);
    if (rc != nullptr) *rc = r;
    return std::string(buf, len);
  }

  Clock::time_point now;
  Capture out;
};

// The steps build on each other: enter, erase, write, check, start. The broadcasts serve as a
// second witness, silent in the bootloader and back once the application runs.
TEST_F(Boot, DisplayRunsTheWholeProtocolAndChecksItsOwnCrc) {
  EXPECT_EQ(ask(ADDR_DISPLAY, ADDR_UPDATER, MSG_BOOT_VERSION), 0x0102) << "generation 2, then 1";
  EXPECT_EQ(boot(ADDR_DISPLAY, ADDR_UPDATER, {}), 1) << "the application runs";
  EXPECT_EQ(boot(ADDR_DISPLAY, ADDR_UPDATER, {0x20, 0x00}), -1) << "entering is not answered";
  EXPECT_EQ(boot(ADDR_DISPLAY, ADDR_UPDATER, {}), 0);
  out.clear();
  run(seconds(3));
  EXPECT_TRUE(out.frames().empty()) << "the display's broadcasts stop in its bootloader";
  // 120 sectors of 2048 bytes are 245,760 bytes: the 245,756 covered by the CRC plus the four that
  // store it.
  for (int s = 0; s < 120; ++s)
    ASSERT_EQ(boot(ADDR_DISPLAY, ADDR_UPDATER, {0x01, static_cast<uint8_t>(s)}), 2);
  EXPECT_EQ(boot(ADDR_DISPLAY, ADDR_UPDATER, {0x01, 120}), 3) << "no sector 120";
  // only the last block: erased bytes and the CRC of the erased rest
  Bytes last(2048, 0xFF);
  Bytes crc = le32(kErasedDisplayCrc);
  // The stored CRC fills the last four bytes of the flash. The rest is still 0xFF from the erase,
  // so this single block makes a complete, valid image.
  std::copy(crc.begin(), crc.end(), last.end() - 4);
  EXPECT_EQ(boot(ADDR_DISPLAY, ADDR_UPDATER, write_payload(0x08004000 + 119 * 2048, last)), 2);
  // 0x08004000 + 245,760 is 0x08040000, the first address past the end. The refused write, like
  // the refused sector 120, is not counted in the reply below.
  EXPECT_EQ(boot(ADDR_DISPLAY, ADDR_UPDATER, write_payload(0x08040000, Bytes(16, 0))), 3)
      << "beyond the flash";
  EXPECT_EQ(ctl("display", {"flash"}), "state=boot crc=0x0C023282 erased=120 written=1\n");
  EXPECT_EQ(boot(ADDR_DISPLAY, ADDR_UPDATER, {0x10, 0x00}), 2);
  EXPECT_EQ(boot(ADDR_DISPLAY, ADDR_UPDATER, {0x40, 0x00}), -1) << "the display does not confirm its start";
  EXPECT_EQ(ctl("display", {"flash"}), "state=app crc=0x0C023282 erased=120 written=1\n");
  out.clear();
  run(seconds(2));
  EXPECT_FALSE(out.frames().empty()) << "broadcasts again";
}

TEST_F(Boot, ProgrammingOnlyClearsBitsAndAWrongStoredCrcFailsTheCheck) {
  boot(ADDR_GD32, ADDR_UNIT, {0x20, 0x00});
  ASSERT_EQ(boot(ADDR_GD32, ADDR_UNIT, {0x01, 0}), 2);
  ASSERT_EQ(boot(ADDR_GD32, ADDR_UNIT, write_payload(0x08004000, Bytes(1024, 0x0F))), 2);
  // Without an erase in between, the new byte is combined with the old one: 0x0F & 0xF1 = 0x01.
  ASSERT_EQ(boot(ADDR_GD32, ADDR_UNIT, write_payload(0x08004000, Bytes(1024, 0xF1))), 2);
  uint8_t flash[4] = {};
  // The return value is the size of the whole flash, 112 blocks of 1024 bytes, although just four
  // bytes are copied out.
  EXPECT_EQ(boot_flash(BootDevice::kGd32, flash, sizeof flash), 114688U);
  EXPECT_EQ(flash[0], 0x01) << "not rewritten without an erase";
  EXPECT_EQ(boot(ADDR_GD32, ADDR_UNIT, {0x10, 0x00}), 3);
  boot(ADDR_GD32, ADDR_UNIT, {0x40, 0x00});
  EXPECT_TRUE(boot_running(BootDevice::kGd32)) << "an image that failed its check is not started";
  EXPECT_EQ(ask(ADDR_MOTOR, ADDR_UNIT, MSG_ODOMETER), -1) << "the board's bootloader does not bridge the bus";
}

// The two kinds place their flash at different addresses, so a block that suits one must be
// refused by the other. Both take sectors 1 to 7 and refuse sector 0.
TEST_F(Boot, MotorLayoutFollowsItsKind) {
  struct Case {
    const char* kind;
    uint32_t address;  // first block (a word address for the K20)
    uint32_t other;    // the other kind's first block
    int first_sector, last_sector;
  };
  const Case cases[] = {{"k20", 0x3E8000, 0x08005000, 1, 7}, {"px40", 0x08005000, 0x3E8000, 1, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // The round before left the motor in its bootloader; the application has to answer again
    // first.
    reset();
    EXPECT_EQ(ctl("motor", {"kind", c.kind}), std::string(c.kind) + "\n");
    EXPECT_GE(ask(ADDR_MOTOR, ADDR_UNIT, MSG_ODOMETER), 0) << "the application answers";
    boot(ADDR_MOTOR, ADDR_UPDATER, {0x20, 0x00});
    EXPECT_EQ(ask(ADDR_MOTOR, ADDR_UNIT, MSG_ODOMETER), -1) << "silent in its bootloader";
    EXPECT_EQ(boot(ADDR_MOTOR, ADDR_UPDATER, {0x01, 0}), 3);
    for (int s = c.first_sector; s <= c.last_sector; ++s) {
      EXPECT_EQ(boot(ADDR_MOTOR, ADDR_UPDATER, {0x01, static_cast<uint8_t>(s)}), 2);
    }
    EXPECT_EQ(boot(ADDR_MOTOR, ADDR_UPDATER, write_payload(c.address, Bytes(2048, 0x00))), 2);
    EXPECT_EQ(boot(ADDR_MOTOR, ADDR_UPDATER, write_payload(c.other, Bytes(2048, 0x00))), 3);
    EXPECT_EQ(boot(ADDR_MOTOR, ADDR_UPDATER, {0x10, 0x00}), 3);
    // A successful start would leave the bootloader; here the check failed, and the answer is the
    // state 0.
    EXPECT_EQ(boot(ADDR_MOTOR, ADDR_UPDATER, {0x40, 0x00}), 0) << "stays in its bootloader";
  }
  // a K20 block of 1024 words lands at word 0x3E8000 + 1024 = flash byte 2048, low byte first
  reset();
  // No kind is set after the reset, so this part relies on the motor then being a K20.
  boot(ADDR_MOTOR, ADDR_UPDATER, {0x20, 0x00});
  Bytes words = {0x34, 0x12};
  words.resize(2048, 0xFF);
  ASSERT_EQ(boot(ADDR_MOTOR, ADDR_UPDATER, write_payload(0x3E8000 + 1024, words)), 2);
  // Just long enough to include bytes 2048 and 2049, the first word of the block.
  uint8_t flash[2050];
  boot_flash(BootDevice::kMotor, flash, sizeof flash);
  EXPECT_EQ(flash[2048], 0x34);
  EXPECT_EQ(flash[2049], 0x12);
}

// The failures are armed one after another on the same model, so the order counts: a device keeps
// the state and the flash contents of the steps before.
TEST_F(Boot, ArmedFailures) {
  // boot version 1
  EXPECT_EQ(ctl("gd32", {"fail", "version"}), "ok\n");
  EXPECT_EQ(ask(ADDR_GD32, ADDR_UNIT, MSG_BOOT_VERSION), 0x0101);
  EXPECT_EQ(ask(ADDR_GD32, ADDR_UNIT, MSG_BOOT_VERSION), 0x0101) << "until it is taken off";
  ctl("gd32", {"fail", "off"});
  EXPECT_EQ(ask(ADDR_GD32, ADDR_UNIT, MSG_BOOT_VERSION), 0x0102);
  // a bootloader that stays in its application
  ctl("display", {"fail", "state"});
  boot(ADDR_DISPLAY, ADDR_UPDATER, {0x20, 0x00});
  EXPECT_EQ(boot(ADDR_DISPLAY, ADDR_UPDATER, {}), 1);
  ctl("display", {"fail", "off"});
  boot(ADDR_DISPLAY, ADDR_UPDATER, {0x20, 0x00});
  // no answer to the erase of one sector, once
  EXPECT_EQ(ctl("display", {"fail", "erase", "5", "once"}), "ok\n");
  // Sector 4 shows that the failure is tied to sector 5, and the repeated erase below that "once"
  // uses it up.
  EXPECT_EQ(boot(ADDR_DISPLAY, ADDR_UPDATER, {0x01, 4}), 2);
  EXPECT_EQ(boot(ADDR_DISPLAY, ADDR_UPDATER, {0x01, 5}), -1);
  EXPECT_EQ(boot(ADDR_DISPLAY, ADDR_UPDATER, {0x01, 5}), 2);
  // a weak cell: the device's check fails
  ctl("display", {"fail", "crc"});
  Bytes last(2048, 0xFF);
  Bytes crc = le32(kErasedDisplayCrc);
  std::copy(crc.begin(), crc.end(), last.end() - 4);
  // The write itself is still confirmed; the damage shows in the check, although the same block
  // passes in the display's full run.
  ASSERT_EQ(boot(ADDR_DISPLAY, ADDR_UPDATER, write_payload(0x08004000 + 119 * 2048, last)), 2);
  EXPECT_EQ(boot(ADDR_DISPLAY, ADDR_UPDATER, {0x10, 0x00}), 3);
  EXPECT_NE(boot_view(BootDevice::kDisplay).crc, kErasedDisplayCrc);
  // a start ignored; no answer to the write of one block (counted from the flash start), once
  ctl("motor", {"fail", "app"});
  boot(ADDR_MOTOR, ADDR_UPDATER, {0x20, 0x00});
  EXPECT_EQ(boot(ADDR_MOTOR, ADDR_UPDATER, {0x40, 0x00}), -1);
  EXPECT_TRUE(boot_running(BootDevice::kMotor));
  ctl("gd32", {"fail", "write", "2", "once"});
  boot(ADDR_GD32, ADDR_UNIT, {0x20, 0x00});
  // Blocks of 1024 bytes count from 0, so offset 1024 is block 1 and passes, while offset 2048 is
  // the armed block 2.
  EXPECT_EQ(boot(ADDR_GD32, ADDR_UNIT, write_payload(0x08004000 + 1024, Bytes(1024, 0))), 2);
  EXPECT_EQ(boot(ADDR_GD32, ADDR_UNIT, write_payload(0x08004000 + 2048, Bytes(1024, 0))), -1);
  EXPECT_EQ(boot(ADDR_GD32, ADDR_UNIT, write_payload(0x08004000 + 2048, Bytes(1024, 0))), 2);
  int rc = 0;
  ctl("display", {"fail", "sometimes"}, &rc);
  EXPECT_EQ(rc, -1);
  ctl("display", {"kind", "k20"}, &rc);
  EXPECT_EQ(rc, -1) << "only the motor has a kind";
}

TEST_F(Boot, DisplaySlaveModeLeavesTheBusAndThePowerKey) {
  EXPECT_EQ(ask(ADDR_DISPLAY, ADDR_UPDATER, MSG_SLAVE_MASTER_MODE, {0x01, 0x00}), 1);
  EXPECT_TRUE(gd32_view().display_slave);
  gd32_key_line(true, now);
  out.clear();
  run(seconds(3));
  EXPECT_TRUE(out.frames().empty()) << "no broadcasts in slave mode";
  EXPECT_TRUE(gd32_view().powered) << "a held key is not a long press while the display is slave";
  EXPECT_EQ(ask(ADDR_DISPLAY, ADDR_UPDATER, MSG_SLAVE_MASTER_MODE, {0x00, 0x00}), 0);
  // The key has now been down for 3.5 s, but the time spent in slave mode must not count towards a
  // long press.
  run(milliseconds(500));
  gd32_key_line(false, now);
  EXPECT_TRUE(gd32_view().powered);
  EXPECT_FALSE(gd32_view().display_slave);
}

}  // namespace
