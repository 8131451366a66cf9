// The factory tool's own commands: the factory-mode switch, the test states, the LED tests, and
// the dispatcher of the factory port.
#include "link/factory.h"

#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "fake_links.h"
#include "link/mcu.h"

namespace linktest {
namespace {

// Calls the factory commands both directly and through factory_dispatch, with frames sent as the
// tool at this address, and checks the return code together with what the factory port recorded.
// Test states come from g_states through the fake reader that SetUp installs, LED values go to
// files under the temp root, and the mode switch depends on start-up having been reported. Return
// code and answer are checked separately because a command can return 0 and still send nothing.
constexpr uint8_t kTool = 0x09;

using Handler = int (*)(const uint8_t*, int);
int call(Handler h, const Bytes& f) { return h(f.data(), static_cast<int>(f.size())); }

// Completes a frame without frame_build, which gives the tests an independent expectation and
// permits frames above 255 bytes. The CRC skips the start byte, covers everything up to the end of
// the payload and is appended low byte first. A head of 9 bytes becomes a frame of 12.
Bytes sealed(Bytes head) {
  uint16_t crc = crc16_ccitt(head.data() + 1, static_cast<int>(head.size()) - 1);
  head.push_back(static_cast<uint8_t>(crc & 0xFF));
  head.push_back(static_cast<uint8_t>(crc >> 8));
  head.push_back(kFrameEnd);
  return head;
}

uint8_t g_states[3] = {0, 0, 0};
// Stands in for the modem reader: it copies the three states and reports success.
int fake_states(uint8_t s[3]) {
  for (int i = 0; i < 3; ++i) s[i] = g_states[i];
  return 1;
}

class Factory : public LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    const FactoryLinks l{fake_states};
    factory_links_set(&l);
    // Start-up is reported here because the mode switch refuses to work without it; the one case
    // that needs the opposite undoes it itself.
    app_init_success();
  }
  void TearDown() override {
    factory_links_set(nullptr);
    LinkFixture::TearDown();
  }
  std::string node(const char* unit_path) { return root_.read(unit_path); }
};

struct ModeCase {
  const char* name;
  bool started;
  uint8_t value;
  int result;
  int mode_after;
  bool answered;
};

// Before start-up the command returns -1, leaves the mode at 0 and sends nothing. Afterwards the
// value is stored as received, so 2 ends up as mode 2 and is not reduced to on or off.
TEST_F(Factory, FactoryModeSwitchFollowsTheValueOnlyAfterStartUp) {
  const ModeCase cases[] = {
      {"before start-up", false, 1, -1, 0, false},
      {"on", true, 1, 0, 1, true},
      {"off", true, 0, 0, 0, true},
      {"other value", true, 2, 0, 2, true},
  };
  for (const ModeCase& c : cases) {
    w.clear();
    // Each case starts from mode 0, otherwise the value left by the previous one could pass for a
    // result.
    set_factory_mode(0);
    if (c.started) {
      app_init_success();
    } else {
      app_init_reset_for_test();
    }
    EXPECT_EQ(call(start_factory_mode, frame(ADDR_UNIT, kTool, MSG_FACTORY_MODE, {c.value})), c.result)
        << c.name;
    EXPECT_EQ(get_factory_mode(), c.mode_after) << c.name;
    auto out = w.frames(kFactory);
    ASSERT_EQ(out.size(), c.answered ? 1U : 0U) << c.name;
    if (c.answered) {
      // The answer carries two payload bytes, the received value and a zero, although the request
      // had just one.
      EXPECT_EQ(out[0], sealed({0x02, kTool, ADDR_UNIT, 0x1F, 0xF4, 0x02, 0x00, c.value, 0x00})) << c.name;
    }
    EXPECT_EQ(w.total(), out.size()) << c.name;
  }
  EXPECT_EQ(call(start_factory_mode, frame(ADDR_UNIT, kTool, MSG_FACTORY_MODE)), -1);  // no value
}

// Each query reads its own slot: calibration slot 0, the two PCBA tests slots 1 and 2. A slot
// holding 0 gives -1 and no answer; 5 is answered as 05 00. A query that carries a payload returns
// 0 but stays unanswered even though its slot is set.
TEST_F(Factory, TestStatesAnswerOnlyWhatIsSetAndIgnoreQueriesWithPayload) {
  g_states[0] = 0;
  g_states[1] = 5;
  g_states[2] = 7;
  struct Case {
    Handler h;
    uint16_t id;
    Bytes payload;
    int result;
    Bytes answer;  // empty: none
  };
  const Case cases[] = {
      {lte_calibration, MSG_LTE_CALIBRATION, {}, -1, {}},
      {PCBA_test1, MSG_PCBA_TEST1, {}, 0, {5, 0}},
      {PCBA_test2, MSG_PCBA_TEST2, {}, 0, {7, 0}},
      {PCBA_test2, MSG_PCBA_TEST2, {1}, 0, {}},
  };
  for (const Case& c : cases) {
    w.clear();
    EXPECT_EQ(call(c.h, frame(ADDR_UNIT, kTool, c.id, c.payload)), c.result) << std::hex << c.id;
    auto out = w.frames(kFactory);
    ASSERT_EQ(out.size(), c.answer.empty() ? 0U : 1U) << std::hex << c.id;
    if (!c.answer.empty()) {
      EXPECT_EQ(frame_msg_id(out[0].data()), c.id);
      EXPECT_EQ(out[0][kOffTarget], kTool);
      EXPECT_EQ(payload_of(out[0]), c.answer);
    }
  }
  factory_links_set(nullptr);  // no modem reader: every state reads 0, nothing answered
  w.clear();
  EXPECT_EQ(call(PCBA_test1, frame(ADDR_UNIT, kTool, MSG_PCBA_TEST1)), -1);
  EXPECT_EQ(w.total(), 0U);
}

// The nodes start at the opposite of what the tests leave behind, GPS at 1 and net at 0, so a
// handler that wrote nothing would be noticed.
TEST_F(Factory, LedTestsLeaveTheLedsAndEchoTheTwoPayloadBytes) {
  root_.mkdir("/sys/bus/platform/drivers/ledctrl");
  root_.write(kNetLedNode, "0");
  root_.write(kGpsLedNode, "1");
  ASSERT_EQ(call(gps_led_test, frame(ADDR_UNIT, kTool, MSG_GPS_LED_TEST, {0xAB, 0xCD})), 0);
  EXPECT_EQ(node(kGpsLedNode), "0");
  ASSERT_EQ(call(net_led_test, frame(ADDR_UNIT, kTool, MSG_NET_LED_TEST, {0x01, 0x02})), 0);
  EXPECT_EQ(node(kNetLedNode), "1");
  auto out = w.frames(kFactory);
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[0], sealed({0x02, kTool, ADDR_UNIT, 0x27, 0xF4, 0x02, 0x00, 0xAB, 0xCD}));
  // Header 7, payload 2 and trailer 3 make 12 bytes.
  EXPECT_EQ(out[0].size(), 12U);
  EXPECT_EQ(payload_of(out[1]), (Bytes{0x01, 0x02}));
  // a query without payload bytes is still answered with two (zero) bytes: a well-formed frame
  w.clear();
  ASSERT_EQ(call(net_led_test, frame(ADDR_UNIT, kTool, MSG_NET_LED_TEST)), 0);
  ASSERT_EQ(w.frames(kFactory).size(), 1U);
  EXPECT_EQ(payload_of(w.frames(kFactory)[0]), (Bytes{0, 0}));
}

// The dump is recognised by its text on the console, so stdout is captured around each call.
// Unknown ids are dumped as well but get no answer, and the dispatcher still returns 0 for them.
TEST_F(Factory, DispatcherDumpsShortFramesOnlyAndDropsUnknownIds) {
  struct Case {
    const char* name;
    Bytes f;
    bool dumped;
    size_t answers;
  };
  const Case cases[] = {
      {"short", frame(ADDR_UNIT, kTool, MSG_NET_LED_TEST, {1, 2}), true, 1},
      // 310 bytes: dispatched, not dumped (frame_build caps at 255, so the frame is made here)
      {"300-byte payload",
       [] {
         // The length field 2C 01 is 0x012C, or 300, low byte first; with 7 header and 3 trailer
         // bytes the frame has 310. The id 0xF426 leads to the net LED test.
         Bytes f = {0x02, ADDR_UNIT, kTool, 0x26, 0xF4, 0x2C, 0x01};
         f.resize(7 + 300, 0x5A);
         return sealed(f);
       }(),
       false, 1},
      {"unknown id", frame(ADDR_UNIT, kTool, 0xF4EE), true, 0},
      {"0x0007", frame(ADDR_UNIT, kTool, MSG_BOOT_MESSAGE), true, 0},
  };
  for (const Case& c : cases) {
    w.clear();
    // Capturing starts after the case is set up and ends before the checks, so just the
    // dispatcher's own output is searched.
    testing::internal::CaptureStdout();
    EXPECT_EQ(factory_dispatch(c.f.data(), static_cast<int>(c.f.size())), 0) << c.name;
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(console.find("factory_mode_recv") != std::string::npos, c.dumped) << c.name;
    EXPECT_EQ(w.frames(kFactory).size(), c.answers) << c.name;
  }
  // the 300-byte query's first two payload bytes come back
  EXPECT_EQ(factory_dispatch(cases[1].f.data(), static_cast<int>(cases[1].f.size())), 0);
  EXPECT_EQ(payload_of(w.frames(kFactory).back()), (Bytes{0x5A, 0x5A}));
  // a frame shorter than its payload_len is never read past its end
  Bytes cut = cases[0].f;
  // The 12-byte frame loses its CRC and end byte but still announces two payload bytes; the
  // dispatcher must compare that with the real length and return -1.
  cut.resize(9);
  EXPECT_EQ(factory_dispatch(cut.data(), static_cast<int>(cut.size())), -1);
}

// The table's order decides nothing the ids could tell apart, but each id reaches its own
// handler: the answers of the shared queries come back to the tool.
TEST_F(Factory, SharedQueriesAreAnsweredToTheTool) {
  // These queries may also come from other senders, so the answer has to follow the source address
  // of the request, here the tool. The id is compared too, which would expose an entry wired to
  // the wrong handler.
  const uint16_t ids[] = {MSG_APP_VERSION, MSG_SN,          MSG_IMEI, MSG_ICCID,
                          MSG_4G_SIGNAL,   MSG_LTE_NETWORK, MSG_MODEL};
  for (uint16_t id : ids) {
    w.clear();
    Bytes q = frame(ADDR_UNIT, kTool, id);
    EXPECT_EQ(factory_dispatch(q.data(), static_cast<int>(q.size())), 0) << std::hex << id;
    auto out = w.frames(kFactory);
    ASSERT_EQ(out.size(), 1U) << std::hex << id;
    EXPECT_EQ(frame_msg_id(out[0].data()), id);
    EXPECT_EQ(out[0][kOffTarget], kTool);
  }
}

}  // namespace
}  // namespace linktest
