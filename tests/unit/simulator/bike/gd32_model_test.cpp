// The GD32 board model: answers to the unit's polls and requests, the control operations' state
// machines, the display broadcasts, the ride and the scenarios on the line. Time is injected.
#include "simulator/bike/gd32_model.h"

#include <gtest/gtest.h>

#include <string>

#include "capture.h"

namespace {

using namespace simbike;
using namespace simbike_test;
using std::chrono::milliseconds;
using std::chrono::seconds;

class Gd32 : public ::testing::Test {
 protected:
  void SetUp() override {
    now = Clock::time_point{} + seconds(1000);
    gd32_reset(now);
    gd32_set_output(Capture::sink, &out);
  }
  void send(const Bytes& f) { gd32_input(f.data(), f.size(), now); }
  // Ticks every 10 ms for the given time.
  void run(milliseconds d) {
    Clock::time_point end = now + d;
    while (now < end) {
      now += milliseconds(10);
      gd32_tick(now);
    }
  }
  std::string ctl(std::vector<std::string> words, int* rc = nullptr) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    char buf[4096];
    size_t len = 0;
    int r = gd32_control(static_cast<int>(argv.size()), argv.data(), buf, sizeof buf, &len, now);
    if (rc != nullptr) *rc = r;
    return std::string(buf, len);
  }
  // Frames sent to the unit since the last call, broadcasts left out unless asked for.
  std::vector<Bytes> answers(bool with_broadcasts = false) {
    std::vector<Bytes> all = out.frames();
    out.clear();
    std::vector<Bytes> keep;
    for (Bytes& f : all) {
      if (with_broadcasts || f[kOffTarget] != ADDR_BROADCAST) keep.push_back(f);
    }
    return keep;
  }
  static size_t count_id(const std::vector<Bytes>& fs, uint8_t target, uint16_t id, uint8_t first = 0xFF) {
    size_t n = 0;
    for (const Bytes& f : fs) {
      bool byte_ok = first == 0xFF || (frame_payload_len(f.data()) > 0 && f[kOffPayload] == first);
      n += f[kOffTarget] == target && frame_msg_id(f.data()) == id && byte_ok ? 1 : 0;
    }
    return n;
  }

  Clock::time_point now;
  Capture out;
};

// Every entry of the unit's poll cycle gets one answer to 0x06 from the device asked, with the
// layout the unit decodes: a fresh, parked bike with three full packs.
TEST_F(Gd32, EveryPollIsAnsweredWithItsLayout) {
  const Bytes full_pack[] = {
      le16(250),    // F504 temperature, 0.1 degC
      le16(42000),  // F505 voltage, mV
      le16(0),      // F506 current
      {100},        // F507 state of charge
      le16(13400),  // F508 remaining mAh
      {0},          // F523 charging
      le16(0),      // 1002 error
  };
  const Bytes motor[] = {
      le32(0), le16(0), {2}, le16(0), le16(0), le32(12060000), {0, 0}, {0, 0}, {2, 0, 0, 0, 100, 0, 0, 0},
  };
  for (int i = 0; i < kEbikeReadCount; ++i) {
    SCOPED_TRACE(i);
    const RequestTemplate& t = ebike_read[i];
    send(from_template(t));
    std::vector<Bytes> got = answers();
    ASSERT_EQ(got.size(), 1U);
    const Bytes& a = got[0];
    EXPECT_EQ(a[kOffTarget], ADDR_UNIT);
    EXPECT_EQ(a[kOffSource], t.b[kOffTarget]);
    EXPECT_EQ(frame_msg_id(a.data()), frame_msg_id(t.b));
    Bytes want;
    if (i < 9) {
      want = motor[i];
    } else {
      // packs: 1 asks temperature first, 2 and 3 the state of charge first
      static const int order1[] = {0, 1, 2, 3, 4, 5, 6};
      static const int order23[] = {3, 0, 1, 2, 4, 5, 6};
      int k = (i - 9) % 7;
      want = full_pack[i < 16 ? order1[k] : order23[k]];
    }
    EXPECT_EQ(payload_of(a), want);
  }
}

struct IdentityCase {
  int entry;  // extra_read
  uint8_t source;
  size_t len;
  const char* text;  // nullptr for binary
};

TEST_F(Gd32, IdentityQueriesAnswerTheAskerWithTheirWidths) {
  const IdentityCase cases[] = {
      {kExtraDisplaySoftware, ADDR_DISPLAY, 4, nullptr},
      {kExtraDisplayModel, ADDR_DISPLAY, 10, "SIM-HMI-D2"},
      {kExtraDisplayBranch, ADDR_DISPLAY, 9, "sim-bikes"},
      {kExtraMotorSoftware, ADDR_MOTOR, 4, nullptr},
      {kExtraMotorBoot, ADDR_MOTOR, 4, nullptr},
      {kExtraMotorSn, ADDR_MOTOR, 24, nullptr},
      {kExtraMotorModel, ADDR_MOTOR, 12, "SIM-DRIVE-M1"},
      {kExtraMotorBranch, ADDR_MOTOR, 9, "sim-bikes"},
      {kExtraGdSoftware, ADDR_GD32, 4, nullptr},
  };
  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(c.entry);
    send(from_template(extra_read[c.entry]));
    std::vector<Bytes> got = answers();
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0][kOffTarget], ADDR_UNIT);
    EXPECT_EQ(got[0][kOffSource], c.source);
    Bytes p = payload_of(got[0]);
    EXPECT_EQ(p.size(), c.len);
    if (c.text != nullptr) {
      EXPECT_EQ(std::string(p.begin(), p.end()), c.text);
    }
  }
  // a query from the app, relayed with the asker kept, goes back to the app
  send(frame(ADDR_GD32, ADDR_APP, MSG_GD32_APP_VERSION));
  std::vector<Bytes> got = answers();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0][kOffTarget], ADDR_APP);
}

TEST_F(Gd32, LockCommandIsConfirmedToTheRemoteAddressOnceTheBoltMoved) {
  ctl({"ride", "15"});
  run(milliseconds(100));
  answers(true);
  send(frame(ADDR_MOTOR, ADDR_REMOTE, MSG_MOTOR_LOCK, {0x01, 0x00}));
  EXPECT_TRUE(answers().empty()) << "answer before the bolt moved";
  run(kLockActuation);
  std::vector<Bytes> got = answers();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0][kOffTarget], ADDR_REMOTE);
  EXPECT_EQ(got[0][kOffSource], ADDR_MOTOR);
  EXPECT_EQ(payload_of(got[0]), (Bytes{0x01, 0x00}));
  BikeView v = gd32_view();
  EXPECT_TRUE(v.locked);
  EXPECT_EQ(v.speed_dkmh, 0) << "a locked motor does not drive";
  // the poll sees it, and an unlock undoes it
  send(frame(ADDR_MOTOR, ADDR_UNIT, MSG_MOTOR_LOCK));
  EXPECT_EQ(count_id(answers(), ADDR_UNIT, MSG_MOTOR_LOCK, 0x01), 1U);
  send(frame(ADDR_MOTOR, ADDR_REMOTE, MSG_MOTOR_LOCK, {0x00, 0x00}));
  run(kLockActuation);
  EXPECT_EQ(count_id(answers(), ADDR_REMOTE, MSG_MOTOR_LOCK, 0x00), 1U);
  EXPECT_FALSE(gd32_view().locked);
}

TEST_F(Gd32, LockFromTheBikeIsReportedToTheUnit) {
  ctl({"lock"});
  std::vector<Bytes> got = answers();
  EXPECT_EQ(count_id(got, ADDR_UNIT, MSG_MOTOR_LOCK, 0x01), 1U);
  EXPECT_TRUE(gd32_view().locked);
}

TEST_F(Gd32, LightCommandIsAnsweredByTheDisplay) {
  send(frame(ADDR_DISPLAY, ADDR_UNIT, MSG_LIGHT, {0x01, 0x00}));
  std::vector<Bytes> got = answers();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0][kOffSource], ADDR_DISPLAY);
  EXPECT_EQ(got[0][kOffTarget], ADDR_UNIT);
  EXPECT_EQ(got[0][kOffPayload], 0x01);
  // the motor controller reports the same light state to the poll
  send(from_template(ebike_read[7]));
  EXPECT_EQ(count_id(answers(), ADDR_UNIT, MSG_LIGHT, 0x01), 1U);
}

TEST_F(Gd32, DisplayBroadcastsStatusOncePerPeriod) {
  run(seconds(10) - milliseconds(10));  // the first pair goes out at once
  std::vector<Bytes> got = answers(true);
  EXPECT_EQ(count_id(got, ADDR_BROADCAST, MSG_SYSTEM_STATUS, kPowerStateOnDefault), 10U);
  EXPECT_EQ(count_id(got, ADDR_BROADCAST, MSG_DISPLAY_STATUS), 10U);
  // switched off: one last state-0 broadcast, then silence (the packs still answer)
  ctl({"power", "off"});
  run(seconds(5));
  got = answers(true);
  EXPECT_EQ(got.size(), 1U);
  EXPECT_EQ(count_id(got, ADDR_BROADCAST, MSG_SYSTEM_STATUS, kPowerStateOff), 1U);
  send(from_template(ebike_read[0]));
  send(from_template(ebike_read[12]));
  got = answers();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0][kOffSource], ADDR_BMS1);
}

TEST_F(Gd32, KeyLinePowersOnAfterBootAndOffOnALongPress) {
  ctl({"power", "off"});
  answers(true);
  // a power-state query to a dark display gets nothing
  send(frame(ADDR_DISPLAY, ADDR_REMOTE, MSG_SYSTEM_STATUS));
  EXPECT_TRUE(answers(true).empty());
  gd32_key_line(true, now);
  send(frame(ADDR_DISPLAY, ADDR_REMOTE, MSG_SYSTEM_STATUS));
  run(kDisplayBoot - milliseconds(20));
  EXPECT_TRUE(answers(true).empty()) << "no answer while the display boots";
  run(milliseconds(40));
  EXPECT_EQ(count_id(answers(true), ADDR_BROADCAST, MSG_SYSTEM_STATUS, kPowerStateOnDefault), 1U);
  // the press that switched it on does not switch it off however long it is held
  run(kLongPress * 2);
  EXPECT_TRUE(gd32_view().powered);
  gd32_key_line(false, now);
  // a short press while on changes nothing; a query is answered at once with a broadcast
  gd32_key_line(true, now);
  run(kLongPress - milliseconds(100));
  gd32_key_line(false, now);
  answers(true);
  send(frame(ADDR_DISPLAY, ADDR_REMOTE, MSG_SYSTEM_STATUS));
  EXPECT_EQ(count_id(answers(true), ADDR_BROADCAST, MSG_SYSTEM_STATUS, kPowerStateOnDefault), 1U);
  // a long press switches it off with a state-0 broadcast
  gd32_key_line(true, now);
  run(kLongPress + milliseconds(20));
  EXPECT_FALSE(gd32_view().powered);
  EXPECT_EQ(count_id(answers(true), ADDR_BROADCAST, MSG_SYSTEM_STATUS, kPowerStateOff), 1U);
}

TEST_F(Gd32, DisplayOnStateIsAScenarioSetting) {
  ctl({"on-state", "1"});
  send(frame(ADDR_DISPLAY, ADDR_REMOTE, MSG_SYSTEM_STATUS));
  std::vector<Bytes> got = answers(true);
  EXPECT_EQ(count_id(got, ADDR_BROADCAST, MSG_SYSTEM_STATUS, 1), 1U);
  EXPECT_EQ(count_id(got, ADDR_BROADCAST, MSG_SYSTEM_STATUS, kPowerStateOnDefault), 0U);
}

TEST_F(Gd32, RideMovesTheOdometerDrainsThePacksAndParkStops) {
  ctl({"ride", "18", "3"});
  run(seconds(100));
  BikeView v = gd32_view();
  EXPECT_NEAR(v.odometer_m, 500, 1);  // 18 km/h = 5 m/s
  EXPECT_EQ(v.speed_dkmh, 180);
  EXPECT_GT(v.motor_w, 0);
  EXPECT_GT(v.human_w, 0);
  EXPECT_GT(v.cadence, 0);
  for (const PackView& p : v.pack) {
    EXPECT_LT(p.soc, 100.0);
    EXPECT_GT(p.current_10ma, 0);
    EXPECT_LT(p.voltage_mv, 42000);
  }
  // the display status the poll reads carries the speed as the unit decodes it
  answers(true);
  send(from_template(ebike_read[8]));
  std::vector<Bytes> got = answers();
  ASSERT_EQ(got.size(), 1U);
  Bytes p = payload_of(got[0]);
  EXPECT_EQ((p[2] >> 6) | (p[3] << 2), 180);
  EXPECT_EQ(p[0], 3);
  EXPECT_EQ(p[5], v.cadence);
  ctl({"park"});
  run(seconds(10));
  v = gd32_view();
  EXPECT_NEAR(v.odometer_m, 500, 1);
  EXPECT_EQ(v.speed_dkmh, 0);
  EXPECT_EQ(v.motor_w, 0);
  EXPECT_EQ(v.cadence, 0);
}

TEST_F(Gd32, PacksCanBeRemovedOrSilencedAndTheBusSilenced) {
  auto answered_by = [&](uint8_t pack) {
    send(frame(pack, ADDR_UNIT, MSG_BATTERY_SOC));
    return answers().size();
  };
  ctl({"pack", "2", "remove"});
  ctl({"pack", "3", "silent"});
  EXPECT_EQ(answered_by(ADDR_BMS1), 1U);
  EXPECT_EQ(answered_by(ADDR_BMS2), 0U);
  EXPECT_EQ(answered_by(ADDR_BMS3), 0U);
  // a removed pack carries no load, a silent one still does
  ctl({"ride", "20"});
  run(seconds(10));
  BikeView v = gd32_view();
  EXPECT_EQ(v.pack[1].current_10ma, 0);
  EXPECT_GT(v.pack[2].current_10ma, 0);
  ctl({"pack", "2", "insert"});
  ctl({"pack", "3", "talk"});
  EXPECT_EQ(answered_by(ADDR_BMS2), 1U);
  EXPECT_EQ(answered_by(ADDR_BMS3), 1U);
  ctl({"bus", "silent"});
  answers(true);
  send(from_template(ebike_read[0]));
  send(from_template(ebike_read[12]));
  run(seconds(3));
  EXPECT_TRUE(out.bytes.empty());
  ctl({"bus", "talk"});
  EXPECT_EQ(answered_by(ADDR_BMS1), 1U);
}

TEST_F(Gd32, NoiseBetweenFramesNeverCarriesAStartByte) {
  ctl({"noise", "7"});
  for (int i = 0; i < kEbikeReadCount; ++i) send(from_template(ebike_read[i]));
  int invalid = -1;
  std::vector<Bytes> got = out.frames(&invalid);
  EXPECT_EQ(got.size(), static_cast<size_t>(kEbikeReadCount));
  EXPECT_EQ(invalid, 0);
  size_t frame_bytes = 0;
  for (const Bytes& f : got) frame_bytes += f.size();
  EXPECT_EQ(out.bytes.size(), frame_bytes + 7U * kEbikeReadCount);
}

TEST_F(Gd32, StalledSenderCutsOneFrameAndStaysQuietPastTheByteTimeOut) {
  send(from_template(ebike_read[0]));
  size_t whole = out.bytes.size();
  out.clear();
  ctl({"stall"});
  send(from_template(ebike_read[0]));
  EXPECT_EQ(out.bytes.size(), whole / 2);
  EXPECT_TRUE(out.frames().empty());
  out.clear();
  run(kDefaultStall - milliseconds(50));
  send(from_template(ebike_read[0]));
  EXPECT_TRUE(out.bytes.empty());
  run(milliseconds(100));
  answers(true);
  send(from_template(ebike_read[0]));
  EXPECT_EQ(answers().size(), 1U);
}

TEST_F(Gd32, InputInOddChunksWithGarbageAndAStalledUnitFrame) {
  Bytes stream = {0xAA, 0x00, 0x55};
  for (int i = 0; i < 6; ++i) {
    Bytes f = from_template(ebike_read[i]);
    stream.insert(stream.end(), f.begin(), f.end());
    stream.push_back(0x7E);
  }
  for (size_t off = 0; off < stream.size(); off += 3) {
    size_t n = std::min<size_t>(3, stream.size() - off);
    gd32_input(stream.data() + off, n, now);
  }
  EXPECT_EQ(answers().size(), 6U);
  // half a frame, a pause beyond the byte time-out, then a whole frame: only the whole one counts
  Bytes f = from_template(ebike_read[0]);
  gd32_input(f.data(), 5, now);
  now += kInputByteTimeout + milliseconds(10);
  send(f);
  EXPECT_EQ(answers().size(), 1U);
  EXPECT_EQ(gd32_rx_count(ADDR_MOTOR, ADDR_UNIT, MSG_ODOMETER), 2U);
  EXPECT_EQ(gd32_rx_invalid(), 0U);
  // a bad CRC is counted, not answered
  f[f.size() - 2] ^= 0xFF;
  send(f);
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(gd32_rx_invalid(), 1U);
}

TEST_F(Gd32, ControlRejectsBadArgumentsAndReportsCounts) {
  int rc = 0;
  ctl({"pack", "4", "remove"}, &rc);
  EXPECT_EQ(rc, -1);
  ctl({"ride", "fast"}, &rc);
  EXPECT_EQ(rc, -1);
  ctl({"noise", "65"}, &rc);
  EXPECT_EQ(rc, -1);
  send(from_template(ebike_read[0]));
  send(from_template(ebike_read[0]));
  std::string rx = ctl({"rx"}, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(rx.find("01 06 010D 2\n"), std::string::npos) << rx;
  std::string state = ctl({"state"}, &rc);
  EXPECT_NE(state.find("powered 1\n"), std::string::npos) << state;
}

}  // namespace
