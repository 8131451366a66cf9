// The console's decoding of the unit's telemetry: every field as the JSON value a person reads.
#include "iot-cloud/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "cloud/cloud_frame.h"
#include "cloud/offline.h"
#include "cloud/telemetry.h"
#include "iot-cloud/export.h"

namespace {

// A record whose power and current fields hold negative values (regeneration, charging).
iotcloud::Message record_with(int16_t motor, int16_t human, int16_t c1, int16_t c2, int16_t c3) {
  // Zeroed first, so that the fields a test does not set have a known value in the record.
  telemetry_values v;
  std::memset(&v, 0, sizeof v);
  // The cast keeps the bit pattern: -200 is stored as 0xFF38, or 65336 unsigned, and the console
  // has to turn it back into -200.
  v.motor_power_out = static_cast<uint16_t>(motor);
  v.human_power = static_cast<uint16_t>(human);
  v.bat[0].current = static_cast<uint16_t>(c1);
  v.bat[1].current = static_cast<uint16_t>(c2);
  v.bat[2].current = static_cast<uint16_t>(c3);
  v.unit_battery_voltage = 0xF000;  // a voltage stays unsigned
  uint8_t f[cloud::kTelemetryLen];
  build_common_data(v, f);
  iotcloud::Message m;
  m.topic = "ar/ebike/devices/861234567890123/common/data/";
  // Live telemetry travels as hex text, unlike the stored record further down, whose payload is
  // the raw bytes.
  m.payload = iotcloud::hex(iotcloud::Bytes(f, f + sizeof f));
  return m;
}

TEST(ConsoleTelemetry, SignedFieldsArePrintedSigned) {
  std::string j = iotcloud::to_json(record_with(-200, -5, -10, -300, 250));
  // The last entry guards the other direction: 0xF000 must be printed as 61440, where a signed
  // reading would give -4096.
  for (const char* want :
       {"\"motor_power_out\":-200", "\"human_power\":-5", "\"battery1_current\":-10",
        "\"battery2_current\":-300", "\"battery3_current\":250", "\"unit_battery_voltage\":61440"}) {
    EXPECT_NE(j.find(want), std::string::npos) << want << " in " << j;
  }
}

// A replayed record of the offline file: its time and its telemetry fields.
TEST(ConsoleTelemetry, StoredRecordsAreDecodedWithTheirTime) {
  iotcloud::Message live = record_with(-200, 0, 0, 0, 0);
  iotcloud::Bytes tel;
  // Turns the hex text back into the binary record, which is what offline_make_record wraps
  // together with the time.
  ASSERT_TRUE(iotcloud::unhex(live.payload, &tel));
  uint8_t rec[kStoredRecordLen];
  offline_make_record(tel.data(), 1766000000u, rec);
  iotcloud::Message m;
  m.topic = "/iotresp/861234567890123";
  // The length is passed explicitly because the binary record may contain zero bytes, which would
  // end a C string early.
  m.payload.assign(reinterpret_cast<const char*>(rec), sizeof rec);
  std::string j = iotcloud::to_json(m);
  for (const char* want :
       {"\"kind\":\"stored_telemetry\"", "\"imei\":\"861234567890123\"", "\"time\":1766000000",
        "\"time_utc\":\"2025-12-17T19:33:20Z\"", "\"motor_power_out\":-200"}) {
    EXPECT_NE(j.find(want), std::string::npos) << want << " in " << j;
  }
  // One flipped bit is enough: the record is no longer accepted as stored telemetry and its kind
  // becomes offline_record.
  m.payload[50] ^= 1;  // damaged: shown as bytes
  EXPECT_NE(iotcloud::to_json(m).find("\"kind\":\"offline_record\""), std::string::npos);
}

}  // namespace

namespace {

// A file that cannot be opened gives an empty string, so the searches in the tests then fail with
// a message.
std::string slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A live record with a position and an alarm, a stored one made earlier, one without a fix.
struct Exports : ::testing::Test {
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place with the name it picked.
    char tmpl[] = "/tmp/iotexport.XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the files go first. A test that writes another
    // file name has to add it to this list.
    for (const char* f : {"/t.csv", "/t.gpx"}) std::remove((dir + f).c_str());
    ::rmdir(dir.c_str());
  }
  static iotcloud::TelemetryRecord rec(double lat, double lon, uint8_t alarm, bool stored, uint32_t made) {
    telemetry_values v;
    std::memset(&v, 0, sizeof v);
    // A latitude of 0 stands for "no fix" in these tests, so rec(0, 0, ...) makes a record without
    // a position.
    v.has_fix = lat != 0;
    v.lat_deg = lat;
    v.lon_deg = lon;
    v.alt_m = 12;
    // Speed is in tenths of a km/h: 253 appears as 25.3 in the GPX track.
    v.bike_speed = 253;
    v.alarm = alarm;
    v.motor_power_out = static_cast<uint16_t>(-200);
    uint8_t f[cloud::kTelemetryLen];
    build_common_data(v, f);
    iotcloud::TelemetryRecord r;
    r.imei = "861234567890123";
    r.record.assign(f, f + sizeof f);
    r.stored = stored;
    // Tests pass 0 here for live records; the expected rows then show the time of receipt as the
    // record's time.
    r.made_utc = made;
    return r;
  }
  std::string dir;
};

TEST_F(Exports, CsvHasOneNamedRowPerRecordAsItArrives) {
  iotcloud::CsvExport csv(dir + "/t.csv");
  ASSERT_TRUE(csv.ok());
  csv.add(rec(51.5, -4.1, 2, false, 0), 1766000010);
  // Read while the export object is still alive, so this passes only if each row reaches the file
  // at once and not when the object is destroyed.
  std::string after_one = slurp(dir + "/t.csv");
  EXPECT_NE(after_one.find("received_utc,imei,kind,record_utc,latitude_udeg,longitude_udeg,altitude_m"),
            std::string::npos);
  EXPECT_EQ(std::count(after_one.begin(), after_one.end(), '\n'), 2)
      << "header and the row, readable at once";
  // Made at 1766000000 but received 20 seconds later, which lets the test tell the two time
  // columns apart.
  csv.add(rec(0, 0, 0, true, 1766000000), 1766000020);
  std::string all = slurp(dir + "/t.csv");
  // Positions are in millionths of a degree: 51.5 becomes 51500000 and -4.1 becomes -4100000.
  EXPECT_NE(all.find("2025-12-17T19:33:30Z,861234567890123,live,2025-12-17T19:33:30Z,51500000,-4100000,12"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find(",stored,2025-12-17T19:33:20Z,,,"), std::string::npos) << "no fix: empty cells\n" << all;
  EXPECT_NE(all.find(",-200,"), std::string::npos) << "signed fields signed";
}

TEST_F(Exports, GpxIsACompleteTrackInTimeOrderAfterEveryPoint) {
  iotcloud::GpxExport gpx(dir + "/t.gpx");
  ASSERT_TRUE(gpx.add(rec(51.5, -4.1, 0, false, 0), 1766000100));
  std::string one = slurp(dir + "/t.gpx");
  // rfind with position 0 can match only at the very start, so nothing may stand before the XML
  // declaration.
  EXPECT_EQ(one.rfind("<?xml", 0), 0u);
  EXPECT_NE(one.find("</gpx>\n"), std::string::npos) << "complete while the console runs";
  ASSERT_TRUE(gpx.add(rec(0, 0, 0, false, 0), 1766000110));                // no fix: no point
  // Arrives last but was made 50 seconds before the first point, so it has to be put in front of a
  // point already written.
  ASSERT_TRUE(gpx.add(rec(51.4, -4.0, 2, true, 1766000050), 1766000120));  // replayed, made earlier
  std::string g = slurp(dir + "/t.gpx");
  size_t points = 0;
  // Each search starts one character past the last hit; starting at the hit itself would find it
  // again forever.
  for (size_t at = g.find("<trkpt"); at != std::string::npos; at = g.find("<trkpt", at + 1)) ++points;
  EXPECT_EQ(points, 2u) << "the record without a fix has no point\n" << g;
  size_t earlier =
      g.find("<trkpt lat=\"51.400000\" lon=\"-4.000000\"><ele>12</ele><time>2025-12-17T19:34:10Z</time>");
  size_t later =
      g.find("<trkpt lat=\"51.500000\" lon=\"-4.100000\"><ele>12</ele><time>2025-12-17T19:35:00Z</time>");
  ASSERT_NE(earlier, std::string::npos) << g;
  ASSERT_NE(later, std::string::npos) << g;
  EXPECT_LT(earlier, later) << "in time order";
  EXPECT_NE(g.find("<iot:speed_kmh>25.3</iot:speed_kmh><iot:motion_alarm>2</iot:motion_alarm>"),
            std::string::npos);
  EXPECT_NE(g.find("<trk><name>861234567890123</name>"), std::string::npos);
}

}  // namespace
