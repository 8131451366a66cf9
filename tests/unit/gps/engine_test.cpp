// The location engine client over its platform substitute, against a scripted engine on the
// platform socket (the simulator's server framework in this process).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "gps/gps_engine.h"
#include "gps/nmea.h"
#include "log/log.h"
#include "motion/attitude.h"
#include "platform/loc.h"
#include "platform/simlink.h"
#include "simulator/loop.h"
#include "simulator/platform_server.h"
#include "support/temp_root.h"

namespace {

using namespace std::chrono_literals;

// The id that the scripted engine gives out on open. Indications carry it in their first four
// bytes, and one with another id must be ignored by the client.
constexpr uint32_t kClientId = 7;
constexpr const char kGga[] = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47";

// Counted in serve() while the loop thread runs and read by the test's thread, hence atomic.
std::atomic<int> g_opens{0};
std::atomic<int> g_starts{0};
std::atomic<int> g_stops{0};
std::atomic<int> g_closes{0};

// Plays the engine: hands out the client id, accepts the mask, and counts opens, starts, stops and
// closes. Any other message gets the unknown-message result.
int32_t serve(const sim::PlatformRequest& req, const uint8_t* p, size_t len, uint8_t* answer,
              size_t* answer_len, void*) {
  switch (req.message) {
    case kLocMsgOpen:
      ++g_opens;
      // The id goes out as four bytes, lowest first, the same order nmea() uses.
      answer[0] = kClientId;
      answer[1] = answer[2] = answer[3] = 0;
      *answer_len = 4;
      return 0;
    case kLocMsgRegisterMask:
      return 0;
    case kLocMsgSendReq:
      // The length is checked before any byte is read. A start or stop of the wrong size or
      // content is still answered with 0 but not counted, so it shows up as a wrong count in the
      // test.
      if (len >= 8 && p[4] == kLocReqStart && len == 8 + kLocStartReqSize && p[8] == 1 && p[8 + 101] == 1)
        ++g_starts;
      if (len >= 8 && p[4] == kLocReqStop && len == 8 + kLocStopReqSize && p[8] == 1) ++g_stops;
      return 0;
    case kLocMsgClose:
      ++g_closes;
      return 0;
    default:
      return simlink::kResultUnknownMessage;
  }
}

struct Indication {
  uint16_t id;
  uint8_t payload[kLocClientIdSize + kLocNmeaTextSize];
  size_t len;
};
// Runs on the loop's thread, where the platform server lives, and frees the indication that nmea()
// allocated.
void send_on_loop(void* ctx) {
  auto* ind = static_cast<Indication*>(ctx);
  sim::platform_indicate(simlink::kServiceLoc, ind->id, ind->payload, ind->len);
  delete ind;
}

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counters are shared by all tests in the process, so each test starts them from zero.
    g_opens = g_starts = g_stops = g_closes = 0;
    nmea_reset_for_test();
    motion_reset_for_test();
    iot_log_init(2, 1);
    ASSERT_EQ(sim::loop_init(), 0);
    ASSERT_EQ(sim::platform_start(root_.path("/run/platform.sock").c_str()), 0);
    // The handler is in place before the loop thread starts, so no request can be dispatched
    // without it.
    sim::platform_register(simlink::kServiceLoc, serve, nullptr);
    loop_ = std::thread([] { sim::loop_run(); });
  }
  void TearDown() override {
    // Stopping navigation sends requests that serve() has to answer, so it comes while the loop
    // still runs. The server and the loop are taken down only after the join, when nothing uses
    // them any more.
    if (qx410_loc_started() == 1) qx410_loc_stop_navigation();
    simlink::disconnect();
    sim::loop_quit();
    loop_.join();
    sim::platform_stop();
    sim::loop_shutdown();
    loc_reset_for_test();
    nmea_reset_for_test();
    iot_log_init(0, 0);
  }
  // An NMEA indication from the engine to our client.
  void nmea(const std::string& text, uint32_t client = kClientId) {
    // Zeroed on creation, which supplies the terminator that len counts below. The text must leave
    // room for it, as the copy is not bounded. Once posted, the object belongs to send_on_loop().
    auto* ind = new Indication{};
    ind->id = kLocIndNmea;
    for (int i = 0; i < 4; ++i) ind->payload[i] = static_cast<uint8_t>(client >> (8 * i));
    std::memcpy(ind->payload + 4, text.data(), text.size());
    ind->len = 4 + text.size() + 1;
    ASSERT_EQ(sim::loop_post(send_on_loop, ind), 0);
  }
  // Waits until the store's slot holds text.
  bool slot_becomes(int slot, const std::string& text) {
    // Sentences arrive through another thread, so the store is polled every 2 ms for up to 5 s. A
    // failed read is simply tried again, and s is looked at only after a successful one.
    const auto end = std::chrono::steady_clock::now() + 5s;
    gps_nmea_set_t s;
    while (std::chrono::steady_clock::now() < end) {
      if (qx410_loc_get_nmea_info(&s) == 0 && text == s.slot[slot]) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  iottest::TempRoot root_;
  std::thread loop_;
};

TEST_F(Engine, StartAndStopTwice) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(qx410_loc_start_navigation(), 0);
  EXPECT_EQ(qx410_loc_start_navigation(), -1);
  gps_nmea_set_t s;
  // Filled with x so that the empty slots below must come from the call itself.
  std::memset(&s, 'x', sizeof s);
  EXPECT_EQ(qx410_loc_get_nmea_info(&s), 0);
  for (int k = 0; k < kNmeaSlots; ++k) EXPECT_STREQ(s.slot[k], "") << k;
  EXPECT_EQ(qx410_loc_stop_navigation(), 0);
  EXPECT_EQ(qx410_loc_stop_navigation(), -1);
  std::memset(&s, 'x', sizeof s);
  EXPECT_EQ(qx410_loc_get_nmea_info(&s), -1);
  EXPECT_EQ(s.slot[0][0], 'x');  // untouched
  EXPECT_EQ(qx410_loc_get_nmea_info(nullptr), -1);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("gps has been started."), std::string::npos) << out;
  EXPECT_NE(out.find("gps not start."), std::string::npos) << out;
  // One of each in spite of the repeated calls: the refused second start and second stop never
  // reached the engine.
  EXPECT_EQ(g_opens.load(), 1);
  EXPECT_EQ(g_starts.load(), 1);
  EXPECT_EQ(g_stops.load(), 1);
  EXPECT_EQ(g_closes.load(), 1);
  // a restart opens afresh with an empty store
  EXPECT_EQ(qx410_loc_start_navigation(), 0);
  EXPECT_EQ(g_opens.load(), 2);
}

TEST_F(Engine, SentencesLandInTheirSlots) {
  ASSERT_EQ(qx410_loc_start_navigation(), 0);
  gps_snr_list_t list;
  EXPECT_EQ(iot_get_gps_snr_data(&list), 0);                                  // no group yet
  nmea("$GNGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*59");  // another talker
  nmea("$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39");
  nmea("$GPGSV,1,1,00*79");
  nmea(kGga);
  nmea("$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A", kClientId + 1);  // not ours
  nmea("$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*48");
  // This sentence was posted last, so once it shows up the earlier ones have been handled or
  // dropped too. That is what allows the check for empty slots below without another wait.
  ASSERT_TRUE(slot_becomes(kSlotVtg, "$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*48"));
  gps_nmea_set_t s;
  ASSERT_EQ(qx410_loc_get_nmea_info(&s), 0);
  EXPECT_STREQ(s.slot[kSlotGsa], "$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39");
  EXPECT_STREQ(s.slot[kSlotGsv], "$GPGSV,1,1,00*79");
  EXPECT_STREQ(s.slot[kSlotGga], kGga);
  for (int k : {kSlotRmc, kSlotGll}) EXPECT_STREQ(s.slot[k], "") << k;
  // A group announced as one sentence with 00 satellites is complete, so the result changes from 0
  // to 1 while the list stays empty.
  EXPECT_EQ(iot_get_gps_snr_data(&list), 1);  // the GSV went to the group assembly too
  EXPECT_EQ(list.count, 0);
  // a position report changes nothing; the copy stays until the next sentence of its kind
  const uint8_t report[16] = {1};
  qx410_loc_api_event_ind_callback(nullptr, kLocIndPositionReport, report, nullptr);
  gps_nmea_set_t again;
  ASSERT_EQ(qx410_loc_get_nmea_info(&again), 0);
  EXPECT_EQ(std::memcmp(&s, &again, sizeof s), 0);
}

// A stalled engine repeats its last GGA: after 300 unchanged evaluations the loop stops it.
TEST_F(Engine, FrozenPositionForcesAStop) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(gps_module_ctl(1), 0);
  nmea(kGga);
  ASSERT_TRUE(slot_becomes(kSlotGga, kGga));
  GpsLoopCounters c;
  // The first pass meets a new position and the other 299 an unchanged one, which leaves the
  // counter at 299. Pass 301 brings it to 300, and that forces the stop.
  for (int i = 1; i <= 300; ++i) {
    gps_loop_pass(&c);
    ASSERT_EQ(get_gps_enable_flag(), 1) << i;
  }
  // The 8 is the satellite count in kGga (the field 08), and null is accepted for each value the
  // caller does not want.
  EXPECT_EQ(get_gps_list(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 8);
  EXPECT_EQ(gps_update_count_for_test(), 299);
  gps_loop_pass(&c);  // the 301st evaluation
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(get_gps_enable_flag(), 0);
  EXPECT_EQ(qx410_loc_started(), 0);
  EXPECT_EQ(g_stops.load(), 1);
  EXPECT_EQ(c.restart_threshold, 600u);
  EXPECT_NE(out.find("gps_update_count 300..."), std::string::npos);
  // Both start with values other than the expected ones, so the 0 and the N must have been written
  // by the call.
  char lat_p = 0;
  uint32_t lat = 1;
  EXPECT_EQ(get_gps_list(nullptr, nullptr, &lat_p, &lat, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(lat, 0u);
  EXPECT_EQ(lat_p, 'N');  // hemispheres survive a forced stop
}

}  // namespace
