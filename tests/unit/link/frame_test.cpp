// Link frame codec: CRCs, stored frames, validation with its log lines, assembly, builders.
#include "link/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/crc.h"
#include "support/link_frame.h"
#include "support/temp_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Exercises the codec from the checksums upwards: CRC values, the stored frames, validation,
// byte-wise assembly, and the builders for link frames, BLE packages and MCU commands. Frames made
// by the builders are fed back into the validator or the assembler, while fixed byte lists pin the
// layout independently. Where the log output matters, the call runs in a child process whose exit
// code carries the verdict, 0 for as expected and 3 for not, and whose output is compared by the
// parent.
Bytes bytes_of(const char* s) { return Bytes(s, s + std::strlen(s)); }

using iottest::frame;

// Zero-length input exposes the starting register: 0xFFFF for the CCITT variant, 0 for the IBM
// one. Mixing up the two start values would change every checksum on the wire.
TEST(Crc, CheckValues) {
  Bytes digits = bytes_of("123456789");
  EXPECT_EQ(crc16_ccitt(digits.data(), 9), 0x29B1);
  EXPECT_EQ(crc16_ccitt(digits.data(), 0), 0xFFFF);
  EXPECT_EQ(crc16_ibm(digits.data(), 9), 0xBB3D);
  EXPECT_EQ(crc16_ibm(digits.data(), 0), 0);
  // entry i of the table is the register after shifting i << 8 through the polynomial
  EXPECT_EQ(crc16_ccitt_table[1], 0x1021);
  EXPECT_EQ(crc16_ccitt_table[0x80], 0x9188);
  // Evaluated at compile time, so the table has to remain constexpr.
  static_assert(crc16_ccitt_table[0xFF] == 0x1EF0);
}

// The two frames differ in the first payload byte and therefore in the CRC, which is stored low
// byte first: EA F1 stands for 0xF1EA. Comparing with literal bytes catches a change that alters
// builder and validator alike.
TEST(StoredFrames, KeyLineFramesAreTheQuotedBytesAndValidate) {
  const Bytes reset = {0x02, 0x07, 0x06, 0x03, 0xF4, 0x02, 0x00, 0x01, 0x00, 0xEA, 0xF1, 0x03};
  const Bytes set = {0x02, 0x07, 0x06, 0x03, 0xF4, 0x02, 0x00, 0x00, 0x00, 0xDB, 0xC2, 0x03};
  EXPECT_EQ(Bytes(reset_key_cmd.begin(), reset_key_cmd.end()), reset);
  EXPECT_EQ(Bytes(set_key_cmd.begin(), set_key_cmd.end()), set);
  EXPECT_EQ(check_ardel_msg_valid(reset.data(), 12), 1);
  EXPECT_EQ(check_ardel_msg_valid(set.data(), 12), 1);
}

struct BadFrame {
  const char* what;
  Bytes bytes;
  const char* log;  // expected text in the output, or "" for none
};

// Each case damages one thing in a valid 12-byte frame. Offsets 9 and 10 hold the CRC, 11 the end
// byte, 0 the start byte and 7 the first payload byte. The log text is searched as a part of the
// output, so anything printed around it does not matter.
TEST(Validation, FailuresReturnZeroWithTheirLogLine) {
  Bytes good(reset_key_cmd.begin(), reset_key_cmd.end());
  Bytes swapped = good;
  std::swap(swapped[9], swapped[10]);
  Bytes bad_end = good;
  bad_end[11] = 0x04;
  Bytes bad_start = good;
  bad_start[0] = 0x05;
  Bytes bad_payload = good;
  // Flipping this bit turns 01 into 00, which is the payload of set_key_cmd under the CRC of
  // reset_key_cmd; the checksum is what keeps the two commands apart.
  bad_payload[7] ^= 0x01;
  const BadFrame cases[] = {
      {"swapped crc", swapped, "check_ardel_msg_valid crc_error "},
      {"payload bit", bad_payload, "check_ardel_msg_valid crc_error "},
      {"end byte", bad_end, "end byte 04 error"},
      {"start byte", bad_start, "start byte 05 error"},
  };
  for (const BadFrame& c : cases) {
    auto r = iottest::run_child(
        [&] {
          std::exit(check_ardel_msg_valid(c.bytes.data(), static_cast<int>(c.bytes.size())) == 0 ? 0 : 3);
        },
        5000);
    EXPECT_EQ(r.exit_code, 0) << c.what;
    EXPECT_NE(r.output.find(c.log), std::string::npos) << c.what << ": " << r.output;
  }
  // The return value itself becomes the exit code, so 0 here means that a null pointer was
  // rejected, and the empty output that this happened without a log line.
  auto none = iottest::run_child([] { std::exit(check_ardel_msg_valid(nullptr, 12)); }, 5000);
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.output, "");
}

// Feeds bytes in chunks of the given size; returns every completed result that is not kMore,
// and the frames.
struct Fed {
  std::vector<FeedResult> results;
  std::vector<Bytes> frames;
};
// The buffer gets 16 extra bytes of 0xEE behind the size told to the assembler; the check at the
// end fails if one of them was overwritten.
Fed feed(const AssemblyVariant& v, const Bytes& in, size_t chunk) {
  std::vector<uint8_t> buf(static_cast<size_t>(v.buffer) + 16, 0xEE);
  FrameAssembler a;
  assembler_init(&a, buf.data(), v.buffer, v.rule);
  Fed out;
  for (size_t off = 0; off < in.size(); off += chunk) {
    for (size_t i = off; i < in.size() && i < off + chunk; ++i) {
      FeedResult r = assembler_feed(&a, in[i]);
      if (r == FeedResult::kMore) continue;
      out.results.push_back(r);
      // The frame is copied out at once, because the next byte fed may start overwriting the
      // buffer.
      if (r == FeedResult::kFrame) out.frames.emplace_back(buf.begin(), buf.begin() + assembler_length(&a));
    }
  }
  // never a byte beyond the buffer
  for (size_t i = static_cast<size_t>(v.buffer); i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE);
  return out;
}

// The garbage around the frames holds no 0x02, since that value would open a frame. It does
// include 0x03, which must not count as an end byte outside a frame. All three port variants have
// to deliver exactly the two frames and no error result.
TEST(Assembly, GarbageBeforeStartIsSkippedSilentlyInAnyChunking) {
  Bytes f1 = frame(ADDR_UNIT, ADDR_MOTOR, MSG_ODOMETER, {0x10, 0x27, 0x00, 0x00});
  Bytes f2 = frame(ADDR_UNIT, ADDR_BMS2, MSG_BATTERY_SOC, {0x55});
  Bytes in = {0xFF, 0x00, 0x03, 0x41, 0x54};
  in.insert(in.end(), f1.begin(), f1.end());
  in.insert(in.end(), {0x0D, 0x0A, 0x99});
  in.insert(in.end(), f2.begin(), f2.end());
  for (const AssemblyVariant& v : {kMcuAssembly, kBusAssembly, kFactoryAssembly}) {
    for (size_t chunk : {1U, 3U, 7U, 13U, 64U}) {
      auto r = iottest::run_child(
          [&] {
            Fed f = feed(v, in, chunk);
            std::exit(f.frames.size() == 2 && f.frames[0] == f1 && f.frames[1] == f2 && f.results.size() == 2
                          ? 0
                          : 3);
          },
          5000);
      EXPECT_EQ(r.exit_code, 0) << "chunk " << chunk;
      // Empty output is part of the rule: noise between frames must not fill the log.
      EXPECT_EQ(r.output, "") << "chunk " << chunk;
    }
  }
}

// The same bytes are judged differently by the two length rules. The low byte of 0x0100 is 0, so
// the MCU port stops after 10 bytes, where the CRC and end byte do not match. The bus port reads
// 256, needs 266 bytes and reports the frame as too long.
TEST(Assembly, McuPortCountsOnlyTheLowByteOfTheLength) {
  // payload_len 0x0100: the MCU port expects a 10-byte frame, which then fails validation
  Bytes f = frame(ADDR_UNIT, ADDR_MCU, MSG_BATTERY_VOLTAGE, {0x0E, 0x10});
  f[kOffPayloadLen] = 0x00;
  f[kOffPayloadLen + 1] = 0x01;
  auto r = iottest::run_child(
      [&] {
        Fed fed = feed(kMcuAssembly, f, 1);
        std::exit(fed.results.size() == 1 && fed.results[0] == FeedResult::kInvalid ? 0 : 3);
      },
      5000);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // the bus port reads 16 bits and waits for 266 bytes: too long for its buffer
  Fed bus = feed(kBusAssembly, f, 1);
  ASSERT_EQ(bus.results.size(), 1U);
  EXPECT_EQ(bus.results[0], FeedResult::kOversize);
}

// Each limit is the buffer size less the 10 bytes of overhead, for example 64 - 10 = 54 on the
// bus. One payload byte more has to be refused, and the assembler must then find the next start
// byte by itself.
TEST(Assembly, LengthThatWouldNotFitIsRejectedAndTheNextFrameStillAssembles) {
  struct Case {
    AssemblyVariant v;
    int fits;  // largest payload that fits
  };
  const Case cases[] = {{kMcuAssembly, 246}, {kBusAssembly, 54}, {kFactoryAssembly, 2090}};
  for (const Case& c : cases) {
    Bytes big(static_cast<size_t>(c.fits) + 1, 0x55);
    Bytes over(static_cast<size_t>(c.fits) + 1 + kFrameOverhead);
    // built by hand: the builders refuse frames above 255 bytes
    over[0] = kFrameStart;
    over[1] = ADDR_UNIT;
    over[2] = ADDR_GD32;
    // The length is split low byte first: 2091 is 0x082B and becomes 2B 08. For the MCU port 247
    // still fits the low byte, so the rule that counts just this byte sees the full value.
    over[5] = static_cast<uint8_t>((c.fits + 1) & 0xFF);
    over[6] = static_cast<uint8_t>((c.fits + 1) >> 8);
    std::copy(big.begin(), big.end(), over.begin() + kOffPayload);
    Bytes ok = frame(ADDR_UNIT, ADDR_MOTOR, MSG_SUPPORT_LEVEL, {0x03});
    Bytes in = over;
    in.insert(in.end(), ok.begin(), ok.end());
    auto r = iottest::run_child(
        [&] {
          Fed f = feed(c.v, in, 5);
          // The first result has to be the rejection and the last frame the good one. Further
          // results in between are tolerated, as the rest of the rejected frame is scanned for a
          // start byte.
          std::exit(!f.frames.empty() && f.frames.back() == ok && f.results.front() == FeedResult::kOversize
                        ? 0
                        : 3);
        },
        5000);
    EXPECT_EQ(r.exit_code, 0) << "buffer " << c.v.buffer << ": " << r.output;
  }
  // the largest frame that fits the bus buffer (64 bytes) assembles
  Bytes payload(54, 0x5A);
  Bytes exact(64);
  exact[0] = kFrameStart;
  exact[1] = ADDR_UNIT;
  exact[2] = ADDR_MOTOR;
  exact[5] = 54;
  std::copy(payload.begin(), payload.end(), exact.begin() + kOffPayload);
  exact[63] = kFrameEnd;
  // Done last, because the CRC covers the header and payload filled in above.
  frame_reseal(exact.data(), 64);
  Fed f = feed(kBusAssembly, exact, 9);
  ASSERT_EQ(f.frames.size(), 1U);
  EXPECT_EQ(f.frames[0], exact);
}

// Six bytes are taken before the reset, which ends in the middle of the length field. The
// remaining eight must yield nothing, and the complete frame sent afterwards must yield exactly
// one result, so the count of 1 covers both.
TEST(Assembly, ResetDropsThePartialFrame) {
  // the tail after the stall carries no start byte, so it is skipped as garbage
  Bytes f = frame(ADDR_UNIT, ADDR_MOTOR, MSG_ODOMETER, {1, 5, 3, 4});
  // Checks the precondition of the test: a 0x02 in the tail, for instance in the CRC, would open a
  // new frame and spoil the count.
  ASSERT_EQ(std::count(f.begin() + 1, f.end(), kFrameStart), 0);
  uint8_t buf[64];
  FrameAssembler a;
  assembler_init(&a, buf, 64, LengthRule::kWord);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(assembler_feed(&a, f[i]), FeedResult::kMore);
  assembler_reset(&a);  // the reader's byte time-out
  int frames = 0;
  for (size_t i = 6; i < f.size(); ++i) frames += assembler_feed(&a, f[i]) == FeedResult::kFrame;
  for (uint8_t b : f) frames += assembler_feed(&a, b) == FeedResult::kFrame;
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(Bytes(buf, buf + assembler_length(&a)), f);
}

// The three builders differ in what they keep. A reply swaps the addresses of the request and
// keeps its id; a relay changes the target alone; readdressing works in place, replaces both
// addresses and the id and leaves the payload. Each result must pass validation, so the CRC has to
// be renewed every time.
TEST(Builders, ReplyRelayAndForward) {
  Bytes req = frame(ADDR_UNIT, ADDR_DISPLAY, MSG_IMEI, {});
  uint8_t out[64];
  const uint8_t imei[] = {'8', '6'};
  int n = frame_build_reply(req.data(), static_cast<int>(req.size()), imei, 2, out, sizeof out);
  ASSERT_EQ(n, 12);
  EXPECT_EQ(out[kOffTarget], ADDR_DISPLAY);
  EXPECT_EQ(out[kOffSource], ADDR_UNIT);
  EXPECT_EQ(frame_msg_id(out), MSG_IMEI);
  EXPECT_EQ(frame_payload_len(out), 2);
  EXPECT_EQ(check_ardel_msg_valid(out, n), 1);

  Bytes query = frame(ADDR_UNIT, ADDR_APP, MSG_GD32_APP_VERSION, {});
  n = frame_build_relay(query.data(), static_cast<int>(query.size()), ADDR_GD32, out, sizeof out);
  ASSERT_EQ(n, 10);
  EXPECT_EQ(out[kOffTarget], ADDR_GD32);
  EXPECT_EQ(out[kOffSource], ADDR_APP);
  EXPECT_EQ(frame_msg_id(out), MSG_GD32_APP_VERSION);
  EXPECT_EQ(check_ardel_msg_valid(out, n), 1);

  Bytes fwd = frame(ADDR_UNIT, ADDR_DISPLAY, MSG_DISPLAY_STATUS, {9, 8, 7});
  ASSERT_TRUE(frame_readdress(fwd.data(), static_cast<int>(fwd.size()), ADDR_APP, ADDR_UNIT, MSG_APP_STATUS));
  EXPECT_EQ(frame_msg_id(fwd.data()), MSG_APP_STATUS);
  EXPECT_EQ(fwd[kOffPayload + 1], 8);
  EXPECT_EQ(fwd.back(), kFrameEnd);
  EXPECT_EQ(check_ardel_msg_valid(fwd.data(), static_cast<int>(fwd.size())), 1);

  // too small an output, or a frame the pass-through could not carry
  EXPECT_EQ(frame_build_reply(req.data(), 10, imei, 2, out, 11), 0);
  Bytes huge(250, 0);
  uint8_t big[300];
  EXPECT_EQ(frame_build(big, sizeof big, 1, 6, 1, huge.data(), 246), 0);
  // 245 payload bytes and 10 of overhead give 255, the largest frame the builder makes; 246 would
  // give 256 and is refused above.
  EXPECT_EQ(frame_build(big, sizeof big, 1, 6, 1, huge.data(), 245), 255);
}

// A template fixes target, source, id and payload length, and the caller supplies the payload. The
// length must match exactly: the standby template takes 2 bytes, and offering 1 gives 0 rather
// than a padded frame.
TEST(Builders, TemplatesCopyTheirHeaderAndTakeExactlyTheirPayload) {
  uint8_t out[32];
  int n = frame_from_template(ebike_read[8], nullptr, 0, out, sizeof out);
  ASSERT_EQ(n, 10);
  EXPECT_EQ(out[kOffTarget], ADDR_MOTOR);
  EXPECT_EQ(out[kOffSource], ADDR_UNIT);
  EXPECT_EQ(frame_msg_id(out), MSG_DISPLAY_STATUS);
  EXPECT_EQ(check_ardel_msg_valid(out, n), 1);

  const uint8_t standby[] = {0x2C, 0x01};
  n = frame_from_template(extra_read[kExtraBmsStandby], standby, 2, out, sizeof out);
  ASSERT_EQ(n, 12);
  const Bytes want = frame(ADDR_BMS1, ADDR_UNIT, MSG_BMS_STANDBY_TIME, {0x2C, 0x01});
  EXPECT_EQ(Bytes(out, out + n), want);
  EXPECT_EQ(frame_from_template(extra_read[kExtraBmsStandby], standby, 1, out, sizeof out), 0);
  const uint8_t power[] = {0x02, 0x00, 0x00, 0x00};
  n = frame_from_template(extra_read[kExtraMainPowerOut], power, 4, out, sizeof out);
  EXPECT_EQ(n, 14);
  // This template does not name the unit as its source, so code that fills in the unit's address
  // for all templates would break it.
  EXPECT_EQ(out[kOffSource], ADDR_DISPLAY);
}

// Six bytes go in front and two behind, so 12 become 20. The sixth byte, 0x0C, is the length of
// the wrapped frame; a frame of 256 bytes would not fit in that single byte and is refused.
TEST(BlePackage, WrapsTheFrame) {
  Bytes f = frame(ADDR_APP, ADDR_UNIT, MSG_IMEI, {1, 2});
  ASSERT_EQ(f.size(), 12U);
  uint8_t out[kMaxBlePackage];
  int n = ble_package_build(f.data(), 12, out, sizeof out);
  ASSERT_EQ(n, 20);
  const Bytes head = {0x41, 0x54, 0x3E, 0x00, 0x05, 0x0C};
  EXPECT_EQ(Bytes(out, out + 6), head);
  EXPECT_EQ(Bytes(out + 6, out + 18), f);
  EXPECT_EQ(out[18], 0x0D);
  EXPECT_EQ(out[19], 0x0A);
  Bytes big(256, 0);
  EXPECT_EQ(ble_package_build(big.data(), 256, out, sizeof out), 0);
}

// Commands have their own layout: four bytes in front, then the data, then the CRC, 6 bytes more
// than the data. The CRC is the IBM variant, includes the first byte and is stored high byte
// first, the reverse of a link frame. For the watchdog case 3 data bytes give 9 in all, which is
// also the value at offset 2. Cases without expected bytes are checked for this layout alone.
TEST(McuCommand, FramesOfTheCommandTable) {
  struct Case {
    uint8_t cmd;
    Bytes data;
    Bytes want;
  };
  const Case cases[] = {
      {MCU_CMD_WATCHDOG, {MCU_WDG_FEED, 0x00, 0x3C}, {0x5E, 0x00, 0x09, 0xFF, 0xFF, 0x00, 0x3C, 0xF1, 0x63}},
      {MCU_CMD_GET_MAC, Bytes(7, 0), {}},
      {MCU_CMD_BLE_DISCONNECT, {0x01}, {}},
  };
  for (const Case& c : cases) {
    uint8_t out[kMaxMcuCmdFrame];
    int n = mcu_cmd_build(c.cmd, c.data.data(), static_cast<int>(c.data.size()), out, sizeof out);
    // This has to stop the test on failure, since the CRC checks below index from n.
    ASSERT_EQ(n, static_cast<int>(c.data.size()) + 6);
    EXPECT_EQ(out[2], n);
    EXPECT_EQ(out[3], c.cmd);
    uint16_t crc = crc16_ibm(out, n - 2);
    EXPECT_EQ(out[n - 2], crc >> 8);
    EXPECT_EQ(out[n - 1], crc & 0xFF);
    if (!c.want.empty()) {
      EXPECT_EQ(Bytes(out, out + n), c.want);
    }
  }
  Bytes big(201, 0);
  uint8_t out[300];
  EXPECT_EQ(mcu_cmd_build(MCU_CMD_PASS_DATA, big.data(), 201, out, sizeof out), 0);
  // 200 data bytes are the maximum and give 206; one more is refused with 0, although the output
  // buffer has room for it.
  EXPECT_EQ(mcu_cmd_build(MCU_CMD_PASS_DATA, big.data(), 200, out, sizeof out), 206);
}

}  // namespace
