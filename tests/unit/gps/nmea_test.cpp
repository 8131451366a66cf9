// NMEA evaluation, satellite-view groups, the fix read-out and the GPS loop's schedule.
#include "gps/nmea.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "link/bike_state.h"
#include "link/frame.h"
#include "link/ids.h"
#include "log/log.h"
#include "motion/attitude.h"
#include "support/nmea.h"
#include "support/temp_root.h"

namespace {

constexpr const char kGga[] = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47";

using iottest::nmea;

struct Fix {
  int result;
  char lon_p, lat_p;
  int32_t lon;
  uint32_t lat;
  uint8_t rate;
  uint16_t snr;
  int32_t alt, az;
};
Fix read_fix() {
  Fix f{};
  f.result = get_gps_list(&f.lon_p, &f.lon, &f.lat_p, &f.lat, &f.rate, &f.snr, &f.alt, &f.az);
  return f;
}

// The position kGga gives (4807.038 N, 01131.000 E, 545.4 m).
void expect_kgga_position(const Fix& f) {
  EXPECT_EQ(f.lat, 48117300u);
  EXPECT_EQ(f.lat_p, 'N');
  EXPECT_EQ(f.lon, 11516667);
  EXPECT_EQ(f.lon_p, 'E');
  EXPECT_EQ(f.alt, 545);
}

int feed_gsv(const std::string& s) {
  std::lock_guard<std::mutex> lk(gps_nmea_mut);
  return qx410_get_all_gpgsv_data(s.c_str());
}

class Nmea : public ::testing::Test {
 protected:
  void SetUp() override {
    nmea_reset_for_test();
    motion_reset_for_test();
    iot_log_init(0, 0);
  }
  void TearDown() override {
    iot_log_init(0, 0);
    nmea_reset_for_test();
  }
  // Switches the engine flag on (no engine runs here: its start fails, the flag stays on).
  void engine_on() { gps_module_ctl(1); }
  iottest::TempRoot root_;
};

TEST_F(Nmea, GgaExampleGivesTheFix) {
  engine_on();
  ASSERT_EQ(check_gps_gga(kGga), 1);
  const Fix f = read_fix();
  EXPECT_EQ(f.result, 8);
  expect_kgga_position(f);
}

TEST_F(Nmea, WrongChecksumChangesNothingAndIsLogged) {
  engine_on();
  ASSERT_EQ(check_gps_gga(kGga), 1);
  std::string changed = kGga;
  changed[changed.find("4807")] = '5';  // a digit changed, the old checksum kept
  iot_log_init(2, 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(check_gps_gga(changed.c_str()), 0);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(".. crc:46/47"), std::string::npos) << out;
  EXPECT_EQ(read_fix().lat, 48117300u);
}

TEST_F(Nmea, FixQualityZeroKeepsTheOldPosition) {
  engine_on();
  ASSERT_EQ(check_gps_gga(kGga), 1);
  EXPECT_EQ(check_gps_gga(nmea("GPGGA,123520,4900.000,S,01200.000,W,0,00,,,M,,M,,").c_str()), 0);
  const Fix f = read_fix();
  EXPECT_EQ(f.result, 0);
  expect_kgga_position(f);
  // without a fix, course and speed are not taken
  EXPECT_EQ(check_gps_rmc(nmea("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W").c_str()),
            0);
  EXPECT_EQ(check_gps_vtg(nmea("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K").c_str()), 0);
  EXPECT_EQ(read_fix().az, 0);
  EXPECT_EQ(read_fix().rate, 0);
}

TEST_F(Nmea, GgaFieldCases) {
  engine_on();
  struct Case {
    std::string body;
    int result, sats;
    int32_t alt;
  } cases[] = {
      {"GPGGA,1,4807.038,N,01131.000,E,1,05,,545.4,M,,M,,", 1, 5, 545},         // empty dilution
      {"GPGGA,1,4807.038,N,01131.000,E,1,04,1.2,-12.7,M,,M,,", 1, 4, -12},      // below sea level
      {"GPGGA,1,4807.038,N,01131.000,E,1,300,1.2,7,M,,M,,", 1, 300 & 0xFF, 7},  // low 8 bits
      // a field longer than its 15-character buffer fails the sentence
      {"GPGGA,1,4807.038,N,01131.000,E,1,06,1.2,1234567890123456,M,,M,,", 0, 0, 0},
      {"GPGGA,1,4807.038,N,01131.000,E,1,06,1.2,123456789012345,M,,M,,", 1, 6, INT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    nmea_reset_for_test();
    engine_on();
    EXPECT_EQ(check_gps_gga(nmea(c.body).c_str()), c.result);
    if (c.result == 1) {
      EXPECT_EQ(get_gps_list(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                c.sats >= 3 ? c.sats : 0);
      EXPECT_EQ(read_fix().alt, c.alt);
    }
  }
}

TEST_F(Nmea, CourseAndSpeedWithAFix) {
  engine_on();
  ASSERT_EQ(check_gps_gga(kGga), 1);
  EXPECT_EQ(check_gps_rmc(nmea("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.9,230394,003.1,W").c_str()),
            1);
  EXPECT_EQ(check_gps_vtg(nmea("GPVTG,054.7,T,034.4,M,005.5,N,266.9,K").c_str()), 1);
  EXPECT_EQ(read_fix().az, 84);
  EXPECT_EQ(read_fix().rate, 266 % 256);
  // an empty course keeps the old one
  EXPECT_EQ(check_gps_rmc(nmea("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,,230394,003.1,W").c_str()), 0);
  EXPECT_EQ(read_fix().az, 84);
}

TEST_F(Nmea, EngineOffReportsNoFixButWritesTheValues) {
  ASSERT_EQ(check_gps_gga(kGga), 1);
  const Fix f = read_fix();
  EXPECT_EQ(f.result, 0);
  EXPECT_EQ(f.lat, 48117300u);
}

TEST_F(Nmea, ChecksumCases) {
  struct Case {
    std::string text;
    int result;
  } cases[] = {
      {kGga, 1},
      {"$GPGSV,1,1,00*79", 1},
      {"$GPGSV,1,1,00*79\r\n", 1},
      {"$gpgsv,1,1,00*79", 0},
      {"$GPGSV,1,1,00*7a", 0},
      {"$*00", 1},  // nothing between: 0
      {"GPGSV,1,1,00*79", 0},
      {"$GPGSV,1,1,00", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(check_data_invalid(c.text.c_str()), c.result) << c.text;
  EXPECT_EQ(check_data_invalid(nmea("GPGGA,a").c_str()), 1);
  std::string lower = nmea("GPZDA,1");
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  lower[0] = '$';
  lower.replace(1, 5, "GPZDA");
  EXPECT_EQ(check_data_invalid(lower.c_str()), 1) << "lower-case checksum digits";
  EXPECT_EQ(check_data_invalid(nullptr), 0);
}

TEST_F(Nmea, FieldExtraction) {
  struct Case {
    const char* text;
    int n;
    int result;
    const char* f[4];
  } cases[] = {
      {"$X,a,b,c,d,e*00", 1, 1, {"a", "b", "c", "d"}},
      {"$X,a,b,c,d,e*00", 3, 1, {"c", "d", "e", ""}},
      {"$X,a,,c*00", 1, 1, {"a", "", "c", ""}},  // empty fields keep their places
      {"$X,,b*00", 1, 1, {"", "b", "", ""}},     // field n empty, the next one not
      {"$X,a,b*00", 3, 0, {"", "", "", ""}},     // fewer commas
      {"$X,a,b,", 3, 0, {"", "", "", ""}},       // n-th comma last
      {"$X,a,*00", 2, 0, {"", "", "", ""}},      // "*" right after
      {"$X,a,\r\n", 2, 0, {"", "", "", ""}},
      {"$X,0123456789abcde,b*00", 1, 1, {"0123456789abcde", "b", "", ""}},
      {"$X,0123456789abcdef,b*00", 1, 0, {"", "", "", ""}},  // 16 characters
      {"", 1, 0, {"", "", "", ""}},
      // counted from the first "$", where the checksum starts, not from the start of the text
      {"9,9,9$X,a,b*00", 1, 1, {"a", "b", "", ""}},
      {"$X,a,b*00\r\n$Y,c,d*00", 1, 1, {"a", "b", "", ""}},
      {"a,b,c", 1, 1, {"b", "c", "", ""}},  // no "$": from the start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " n=" + std::to_string(c.n));
    char f[4][kNmeaFieldSize] = {};
    EXPECT_EQ(get_offset_value_list(c.text, c.n, f[0], f[1], f[2], f[3]), c.result);
    for (int i = 0; i < 4; ++i) EXPECT_STREQ(f[i], c.f[i]) << i;
  }
  // null outputs are skipped; a result needs a stored character
  char snr[kNmeaFieldSize] = {};
  EXPECT_EQ(get_offset_value_list("$X,12,,,28*00", 1, nullptr, nullptr, nullptr, snr), 1);
  EXPECT_STREQ(snr, "28");
  char prn[kNmeaFieldSize] = {};
  EXPECT_EQ(get_offset_value_list("$X,,9,9,*00", 1, prn, nullptr, nullptr, snr), 0);
  // a long field that is not stored does not matter
  EXPECT_EQ(get_offset_value_list("$X,1,0123456789abcdefgh,3*00", 1, prn, nullptr, nullptr, nullptr), 1);
}

// A text that holds the tail of another sentence before the checked one: the fix comes from the
// checked sentence alone.
TEST_F(Nmea, FieldsOfTheCheckedSentenceOnly) {
  engine_on();
  const std::string tail = "3,1,12,72,05,40,083,46,4807.0,S,77\r\n";
  ASSERT_EQ(check_gps_gga((tail + kGga).c_str()), 1);
  const Fix f = read_fix();
  EXPECT_EQ(f.result, 8);
  expect_kgga_position(f);
}

TEST_F(Nmea, CoordinateConversion) {
  struct Case {
    const char* text;
    int d;
    int32_t micro;
  } cases[] = {
      {"4807.038", 2, 48117300},
      {"01131.000", 3, 11516667},
      {"0000.000", 2, 0},
      {"12000.0000", 3, 120000000},
      {"5959.9999", 2, 59999998},
      {"0030.0000", 2, 500000},
      {"17959.99999", 3, 180000000},
      {"", 2, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(name_text_2_float(c.text, c.d), c.micro) << c.text;
}

// Each prefix of a good sentence, as a receiver cut mid-line would leave it, changes nothing.
TEST_F(Nmea, CutSentencesChangeNothing) {
  engine_on();
  const std::string good = nmea("GPGGA,093000,5230.1234,N,01322.5678,E,1,09,0.8,35.0,M,41.0,M,,");
  for (size_t cut = 0; cut + 2 < good.size(); cut += 3) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(check_gps_gga(good.substr(0, cut).c_str()), 0);
  }
  EXPECT_EQ(read_fix().lat, 0u);
  EXPECT_EQ(check_gps_gga(good.c_str()), 1);
  EXPECT_EQ(read_fix().lat, 52502057u);
}

// --- satellite view ---

TEST_F(Nmea, EmptyGroupGivesEmptyListAndZeroSum) {
  ASSERT_EQ(feed_gsv("$GPGSV,1,1,00*79"), 1);
  gps_snr_list_t list;
  EXPECT_EQ(qx410_get_excellent_gpgsv_data(&list), 1);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(check_gps_gsv(nullptr), 1);
  EXPECT_EQ(read_fix().snr, 0);
  EXPECT_EQ(iot_get_gps_snr_num(0), 0);
}

TEST_F(Nmea, StrongestFourAreSummed) {
  ASSERT_EQ(feed_gsv(nmea("GPGSV,2,1,06,01,40,083,45,02,17,308,38,03,07,344,33,04,22,228,25")), 1);
  ASSERT_EQ(feed_gsv(nmea("GPGSV,2,2,06,05,10,100,19,06,20,200,21")), 1);
  gps_snr_list_t list;
  ASSERT_EQ(qx410_get_excellent_gpgsv_data(&list), 1);
  ASSERT_EQ(list.count, 5);
  const char* prns[] = {"01", "02", "03", "04", "06"};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(list.item[i].prn, prns[i]);
  EXPECT_STREQ(list.item[4].snr, "21");
  check_gps_gsv(nullptr);
  EXPECT_EQ(read_fix().snr, 141);
  EXPECT_EQ(iot_get_gps_snr_num(30), 3);
  EXPECT_EQ(iot_get_gps_snr_num(0), 5);
  EXPECT_EQ(iot_get_gps_snr_num(255), 0);
}

TEST_F(Nmea, FewerThanFourStrongCountZeroForTheRest) {
  ASSERT_EQ(feed_gsv(nmea("GPGSV,1,1,03,07,40,083,30,08,17,308,,09,,,28")), 1);
  gps_snr_list_t list;
  ASSERT_EQ(qx410_get_excellent_gpgsv_data(&list), 1);
  ASSERT_EQ(list.count, 2);  // the empty SNR is not strong; empty elevation and azimuth do not matter
  EXPECT_STREQ(list.item[1].prn, "09");
  check_gps_gsv(nullptr);
  EXPECT_EQ(read_fix().snr, 58);
}

TEST_F(Nmea, ShortLastSentenceFailsAndKeepsTheSum) {
  ASSERT_EQ(feed_gsv(nmea("GPGSV,1,1,01,01,40,083,45")), 1);
  check_gps_gsv(nullptr);
  ASSERT_EQ(read_fix().snr, 45);
  ASSERT_EQ(feed_gsv(nmea("GPGSV,2,1,06,01,40,083,45,02,17,308,38,03,07,344,33,04,22,228,25")), 1);
  ASSERT_EQ(feed_gsv(nmea("GPGSV,2,2,06,05,10,100,40")), 1);  // announces 2, carries 1
  gps_snr_list_t list;
  EXPECT_EQ(qx410_get_excellent_gpgsv_data(&list), 0);
  EXPECT_EQ(check_gps_gsv(nullptr), 1);
  EXPECT_EQ(read_fix().snr, 45);
  EXPECT_EQ(iot_get_gps_snr_num(0), 0);
}

TEST_F(Nmea, GroupPublishedOnItsLastSentence) {
  ASSERT_EQ(feed_gsv(nmea("GPGSV,1,1,01,01,40,083,45")), 1);
  gps_snr_list_t list;
  auto first_snr = [&] {
    return qx410_get_excellent_gpgsv_data(&list) == 1 && list.count > 0 ? std::string(list.item[0].snr) : "";
  };
  ASSERT_EQ(first_snr(), "45");
  ASSERT_EQ(feed_gsv(nmea("GPGSV,3,1,09,11,40,083,31,12,17,308,32,13,07,344,33,14,22,228,34")), 1);
  EXPECT_EQ(first_snr(), "45");
  ASSERT_EQ(feed_gsv(nmea("GPGSV,3,2,09,15,40,083,35,16,17,308,36,17,07,344,37,18,22,228,38")), 1);
  EXPECT_EQ(first_snr(), "45");
  ASSERT_EQ(feed_gsv(nmea("GPGSV,3,3,09,19,40,083,39")), 1);
  EXPECT_EQ(first_snr(), "31");
  EXPECT_EQ(list.count, 9);
  // a new first sentence clears the assembly only
  ASSERT_EQ(feed_gsv(nmea("GPGSV,2,1,05,21,40,083,41,22,17,308,42,23,07,344,43,24,22,228,44")), 1);
  EXPECT_EQ(first_snr(), "31");
  EXPECT_EQ(list.count, 9);
  ASSERT_EQ(feed_gsv(nmea("GPGSV,2,2,05,25,40,083,45")), 1);
  EXPECT_EQ(first_snr(), "41");
  EXPECT_EQ(list.count, 5);
  // a wrong checksum is not stored
  EXPECT_EQ(feed_gsv("$GPGSV,1,1,00*78"), 0);
  EXPECT_EQ(first_snr(), "41");
}

// More sentences than the group store holds and more strong satellites than the list holds are
// cut at the stores' sizes.
TEST_F(Nmea, OversizeGroupIsCutAtTheStores) {
  constexpr int kSentences = 14;
  int stored = 0;
  for (int k = 1; k <= kSentences; ++k) {
    char body[128];
    std::snprintf(body, sizeof body,
                  "GPGSV,%d,%d,56,%02d,40,083,30,%02d,17,308,31,%02d,07,344,32,%02d,22,228,33", kSentences, k,
                  4 * k, 4 * k + 1, 4 * k + 2, 4 * k + 3);
    stored += feed_gsv(nmea(body));
  }
  EXPECT_EQ(stored, kGsvGroupSlots);
  gps_snr_list_t list;
  ASSERT_EQ(qx410_get_excellent_gpgsv_data(&list), 1);
  EXPECT_EQ(list.count, kSnrListMax);
  EXPECT_STREQ(list.item[kSnrListMax - 1].prn, "35");
  check_gps_gsv(nullptr);
  EXPECT_EQ(read_fix().snr, 4 * 33);
}

TEST(NmeaSort, DescendingUnsigned) {
  uint8_t b[] = {3, 200, 0, 255, 7, 7};
  ar_quicksort(b, 6);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 6), (std::vector<uint8_t>{255, 200, 7, 7, 3, 0}));
  uint8_t one[] = {1, 9};
  ar_quicksort(one, 1);  // only the first count bytes
  EXPECT_EQ(one[1], 9);
  ar_quicksort(one, 0);
  ar_quicksort(one, -1);
  EXPECT_EQ(one[0], 1);
}

// --- the loop ---

// Passes until the engine flag changes from `from`; -1 when it never does within the limit.
int passes_until_change(GpsLoopCounters* c, int from, int limit) {
  for (int i = 1; i <= limit; ++i) {
    gps_loop_pass(c);
    if (get_gps_enable_flag() != from) return i;
  }
  return -1;
}

TEST_F(Nmea, LoopBacksOffWhileStill) {
  GpsLoopCounters c;
  gps_module_ctl(1);
  // no engine, so no fix: five minutes of passes force a stop
  EXPECT_EQ(passes_until_change(&c, 1, 1000), 300);
  // off for 601, 901, 1201 seconds; each time five minutes on again before the next stop (the
  // pass that switches the engine on evaluates too)
  for (int off : {601, 901, 1201}) {
    SCOPED_TRACE(off);
    EXPECT_EQ(passes_until_change(&c, 0, 2000) - 1, off);
    EXPECT_EQ(passes_until_change(&c, 1, 1000), 300 - 1);
  }
  // movement starts the engine at once and resets the back-off
  ASSERT_EQ(get_gps_enable_flag(), 0);
  gps_loop_pass(&c);
  set_ebike_move_status(1);
  EXPECT_EQ(passes_until_change(&c, 0, 1), 1);
  EXPECT_EQ(get_ebike_move_status(), 0);
  EXPECT_EQ(passes_until_change(&c, 1, 1000), 300 - 1);
  EXPECT_EQ(passes_until_change(&c, 0, 2000) - 1, 601);
}

// A bike switched on keeps the engine on: a forced stop is followed by a start on the next pass.
TEST_F(Nmea, BikeOnRestartsAtOnce) {
  bike_state_reset_for_test();
  uint8_t f[32];
  const uint8_t on = 1;
  const int n = frame_build(f, sizeof f, ADDR_BROADCAST, 0x01, 0x0001, &on, 1);
  ASSERT_GT(n, 0);
  ASSERT_EQ(handle_sys_status(f, n), 0);
  ASSERT_EQ(get_system_status(), 1);
  GpsLoopCounters c;
  gps_module_ctl(1);
  EXPECT_EQ(passes_until_change(&c, 1, 1000), 300);
  EXPECT_EQ(passes_until_change(&c, 0, 1), 1);
  EXPECT_EQ(c.restart_threshold, kGpsRestartStep);
  bike_state_reset_for_test();
}

TEST_F(Nmea, UnchangedPositionIsCounted) {
  engine_on();
  for (int i = 0; i < 301; ++i) check_gps_gga(kGga);
  EXPECT_EQ(gps_update_count_for_test(), 300);
  check_gps_gga(nmea("GPGGA,1,4807.039,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,").c_str());
  EXPECT_EQ(gps_update_count_for_test(), 0);
}

}  // namespace
