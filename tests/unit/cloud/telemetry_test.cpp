#include "cloud/telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cloud/cloud_frame.h"
#include "cloud_fixture.h"
#include "gps/nmea.h"
#include "iotsvr.h"
#include "support/le_bytes.h"
#include "support/nmea.h"

namespace {

using cloudtest::published;
using cloudtest::unhex;

bool g_fix = true;
int g_cell_ok = 1;
int g_alarm = 0;
int g_alarm_clears = 0;

int fix(gps_position_t* pos) {
  if (!g_fix) return 0;
  pos->lat_udeg = -22500000;
  pos->lon_udeg = 113934512;
  pos->altitude_m = -12;
  pos->snr_sum = 141;
  return 1;
}
int cell(int* mcc, int* mnc, int* cid, int* lac, int* sig) {
  *mcc = 460;
  *mnc = 11;
  *cid = 0x0ABCDEF1;
  *lac = 0x2345;
  *sig = -70;
  return g_cell_ok;
}
int csq() { return 23; }
void bike(telemetry_values* v) {
  v->odo = 0x00012345;
  v->odorange = 1000;
  v->error_status = 0x80000001;
  v->motor_power_out = 250;
  v->human_power = 0xFF9C;
  v->bike_speed = 7;
  v->cadence = 85;
  v->support_level = 3;
  v->unit_battery_voltage = 0x0F3C;
  v->bat[0] = {81, 0x9C40, 0xFFF6, 25, 1, 0x0102};
  v->bat[1] = {62, 0x9A10, 0x0010, 27, 0, 0x0304};
  v->bat[2] = {43, 0x98F0, 0x0020, 29, 1, 0x0506};
  v->battery_number = 3;
  v->field8 = 0x41;
}
int alarm() { return g_alarm; }
void clear_alarm(uint8_t bits) {
  ++g_alarm_clears;
  g_alarm &= ~bits;
}

void le(std::vector<uint8_t>& f, size_t at, uint32_t v, int width) {
  const std::vector<uint8_t> b = iottest::le_bytes(v, static_cast<size_t>(width));
  std::copy(b.begin(), b.end(), f.begin() + static_cast<std::ptrdiff_t>(at));
}

// The record the unit must send for the values above, built from the field list.
std::vector<uint8_t> expected(bool with_fix, bool with_cell, uint8_t alarm_bits) {
  // Each of the 108 bytes is assigned below whichever branch is taken, so the zero fill does not
  // show in the result.
  std::vector<uint8_t> f(108, 0x00);
  // The last two bytes are a little-endian length: 0x0062 is 98, the 108 bytes less these ten.
  const uint8_t head[] = {0x01, 0x02, 0x03, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x62, 0x00};
  std::memcpy(f.data(), head, sizeof head);
  if (with_fix) {
    // Degrees times one million: -22.5 becomes -22500000, and the cast keeps its two's complement
    // bits.
    le(f, 10, static_cast<uint32_t>(-22500000), 4);
    le(f, 14, static_cast<uint32_t>(113934512), 4);
    // -12.7 is cut toward zero, not rounded to -13, and is stored as F4 FF.
    le(f, 18, static_cast<uint32_t>(-12), 2);
    le(f, 20, 141, 2);
    // A fix shuts out the cell block, although the cell stub has an answer in that case.
    std::memset(&f[60], 0xFF, 16);
  } else {
    std::memset(&f[10], 0xFF, 12);
    if (with_cell) {
      le(f, 60, 460, 4);
      le(f, 64, 11, 4);
      le(f, 68, 0x0ABCDEF1, 4);
      le(f, 72, 0x2345, 4);
    } else {
      std::memset(&f[60], 0xFF, 16);
    }
  }
  f[22] = 23;
  le(f, 23, 0x00012345, 4);
  le(f, 27, 1000, 2);
  le(f, 29, 0x80000001, 4);
  le(f, 33, 250, 2);
  le(f, 35, 0xFF9C, 2);
  le(f, 37, 7, 2);
  le(f, 39, 85, 2);
  f[41] = 3;
  le(f, 42, 1, 2);
  le(f, 44, 1, 2);
  le(f, 46, 0x0F3C, 2);
  f[48] = 81;
  le(f, 49, 0x9C40, 2);
  le(f, 51, 0xFFF6, 2);
  f[53] = 25;
  std::memset(&f[54], 0xFF, 4);
  f[58] = 0x41;
  f[59] = alarm_bits;
  f[76] = 1;
  f[77] = 3;
  f[78] = 62;
  le(f, 79, 0x9A10, 2);
  le(f, 81, 0x0010, 2);
  std::memset(&f[83], 0xFF, 4);
  // For the second and third battery the fifth member of the stub's entry comes before the fourth:
  // 0 here, then 27.
  f[87] = 0;
  f[88] = 27;
  f[89] = 43;
  le(f, 90, 0x98F0, 2);
  le(f, 92, 0x0020, 2);
  std::memset(&f[94], 0xFF, 4);
  f[98] = 1;
  f[99] = 29;
  // The sixth member of all three batteries is gathered here instead of standing with the rest of
  // each one.
  le(f, 100, 0x0102, 2);
  le(f, 102, 0x0304, 2);
  le(f, 104, 0x0506, 2);
  // The ReportingInterval loaded in SetUp().
  le(f, 106, 30, 2);
  return f;
}

class Telemetry : public cloudtest::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    CloudLinks l = cloudtest::base_links();
    l.get_gps_fix = fix;
    l.get_lte_cellinfo = cell;
    l.get_lte_csq = csq;
    l.get_bike_values = bike;
    l.get_alarm_info_t = alarm;
    l.clear_alarm_bits = clear_alarm;
    cloud_links_set_for_test(&l);
    load_config("ReportingInterval=30\n");
    g_fix = true;
    g_cell_ok = 1;
    g_alarm = 0;
    g_alarm_clears = 0;
  }
  static std::vector<uint8_t> last() {
    auto p = published();
    // With nothing published the result is empty, so callers that index it must have posted a
    // record first.
    if (p.empty()) return {};
    EXPECT_EQ(p.back().topic, std::string("ar/ebike/devices/") + cloudtest::kImei + "/common/data/");
    return unhex(p.back().payload);
  }
};

TEST_F(Telemetry, RecordByteByByteWithFixWithCellAndWithNeither) {
  struct Case {
    bool fix;
    int cell_ok;
  } cases[] = {{true, 1}, {false, 1}, {false, 0}};
  for (const Case& c : cases) {
    g_fix = c.fix;
    g_cell_ok = c.cell_ok;
    // Records pile up between cases; without this the check for exactly one would fail from the
    // second case on.
    cloudtest::clear_published();
    EXPECT_EQ(post_iot_common_data_message(), 1);
    auto p = published();
    ASSERT_EQ(p.size(), 1u);
    // Two hex digits for each of the 108 bytes.
    EXPECT_EQ(p[0].payload.size(), 216u);
    EXPECT_EQ(p[0].payload.substr(0, 20), "01020305FFFFFFFF6200");
    auto got = last();
    auto want = expected(c.fix, c.cell_ok == 1, 0);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i], want[i]) << "byte " << i << " fix " << c.fix << " cell " << c.cell_ok;
    }
  }
  // 22.5 degrees south.
  g_fix = true;
  post_iot_common_data_message();
  auto f = last();
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + 10, f.begin() + 14),
            (std::vector<uint8_t>{0x60, 0xAD, 0xA8, 0xFE}));
}

using iottest::nmea;

// A sentence's position reaches the record as the fix model holds it, signed millionths, and the
// host sees the same position in degrees. The tenths of a degree (4.1 = 04 degrees 06 minutes)
// are where a trip through double degrees loses a millionth when it cuts instead of rounding.
TEST_F(Telemetry, PositionFromTheSentenceInEveryHemisphereAndAtTheRoundingEdge) {
  struct Case {
    const char *lat, *ns, *lon, *ew;
    int32_t lat_udeg, lon_udeg;
    double lat_deg, lon_deg;
  } cases[] = {
      {"5130.0000", "N", "00406.0000", "W", 51500000, -4100000, 51.5, -4.1},
      {"3352.0000", "S", "15112.6000", "E", -33866667, 151210000, -33.866667, 151.21},
      {"2230.0000", "S", "04312.0000", "W", -22500000, -43200000, -22.5, -43.2},
      {"4807.0380", "N", "01131.0000", "E", 48117300, 11516667, 48.1173, 11.516667},
      {"0006.0000", "S", "00000.0000", "E", -100000, 0, -0.1, 0.0},
      {"8959.9999", "N", "17959.9999", "W", 89999998, -179999998, 89.999998, -179.999998},
      {"0406.0000", "", "00406.0000", "", 4100000, 4100000, 4.1, 4.1},  // no letter: positive
  };
  CloudLinks l = cloudtest::base_links();
  l.get_gps_fix = get_gps_position;
  cloud_links_set_for_test(&l);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lat) + c.ns + " " + c.lon + c.ew);
    nmea_reset_for_test();
    gps_module_ctl(1);  // the engine flag on (no engine here: its start fails, the flag stays)
    const std::string gga =
        std::string("GPGGA,1,") + c.lat + "," + c.ns + "," + c.lon + "," + c.ew + ",1,07,1.0,-3.5,M,,M,,";
    ASSERT_EQ(check_gps_gga(nmea(gga).c_str()), 1);
    cloudtest::clear_published();
    ASSERT_EQ(post_iot_common_data_message(), 1);
    const auto f = last();
    ASSERT_EQ(f.size(), 108u);
    std::vector<uint8_t> want(12, 0);
    le(want, 0, static_cast<uint32_t>(c.lat_udeg), 4);
    le(want, 4, static_cast<uint32_t>(c.lon_udeg), 4);
    le(want, 8, static_cast<uint32_t>(-3), 2);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 10, f.begin() + 20),
              std::vector<uint8_t>(want.begin(), want.begin() + 10));
    std::vector<uint8_t> no_cell(16, 0xFF);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 60, f.begin() + 76), no_cell);
    iot_gps_info_t info{};
    ASSERT_EQ(iot_get_gps_info(&info), 1);
    EXPECT_EQ(info.latitude, c.lat_deg);
    EXPECT_EQ(info.longitude, c.lon_deg);
    EXPECT_EQ(info.altitude, -3.0F);
    EXPECT_EQ(info.satellites, 7);
  }
  nmea_reset_for_test();
}

// Through a transport of the host's own nothing confirms delivery: the alarm stays raised and
// goes out again with the next record (the session's own path: Session tests).
TEST_F(Telemetry, AlarmBitsStayRaisedWithoutAConfirmedDelivery) {
  g_alarm = 0x02;
  EXPECT_EQ(post_iot_common_data_message(), 1);
  EXPECT_EQ(last()[59], 0x02);
  EXPECT_EQ(post_iot_common_data_message(), 1);
  EXPECT_EQ(last()[59], 0x02);
  EXPECT_EQ(g_alarm_clears, 0);
}

TEST_F(Telemetry, SourcesMissingLeaveTheirFieldsFF) {
  CloudLinks l = cloudtest::base_links();  // no fix, no cell, no bike state
  cloud_links_set_for_test(&l);
  post_iot_common_data_message();
  auto f = last();
  ASSERT_EQ(f.size(), 108u);
  // Samples from the fields the sources would fill, among them both ends of the position block
  // (10, 21) and of the cell block (60, 75).
  for (size_t i : {10u, 21u, 23u, 37u, 48u, 58u, 60u, 75u, 77u, 105u}) EXPECT_EQ(f[i], 0xFF) << i;
  // The alarm byte is the exception to the FF rule, since FF would read as every alarm bit raised.
  EXPECT_EQ(f[59], 0x00) << "no alarm source: no alarm";
  EXPECT_EQ(f[42], 0x01);
  EXPECT_EQ(f[106], 30);
}

TEST_F(Telemetry, NoImeiNoRecord) {
  CloudLinks l = cloudtest::base_links();
  // The other links stay as they were, so the missing IMEI alone must stop the record. The topic
  // checked in last() carries it.
  l.get_imei = nullptr;
  cloud_links_set_for_test(&l);
  EXPECT_EQ(post_iot_common_data_message(), 0);
  EXPECT_TRUE(published().empty());
}

}  // namespace
