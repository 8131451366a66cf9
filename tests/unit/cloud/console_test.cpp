// The console's decoding of the unit's telemetry: every field as the JSON value a person reads.
#include "iot-cloud/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "cloud/cloud_frame.h"
#include "cloud/offline.h"
#include "cloud/telemetry.h"
#include "iot-cloud/export.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

// A record whose power and current fields hold negative values (regeneration, charging).
iotcloud::Message record_with(int16_t motor, int16_t human, int16_t c1, int16_t c2, int16_t c3) {
  // The structure holds these fields as unsigned 16-bit values, so a negative number goes in as
  // its bit pattern: -200 becomes 65336. The decoder has to turn it back. Clearing the structure
  // also leaves has_fix at zero, so the record has no position.
  telemetry_values v;
  std::memset(&v, 0, sizeof v);
  v.motor_power_out = static_cast<uint16_t>(motor);
  v.human_power = static_cast<uint16_t>(human);
  v.bat[0].current = static_cast<uint16_t>(c1);
  v.bat[1].current = static_cast<uint16_t>(c2);
  v.bat[2].current = static_cast<uint16_t>(c3);
  // 0xF000 is 61440 unsigned but would be -4096 if read as signed, so a decoder that treated all
  // 16-bit fields alike would be caught.
  v.unit_battery_voltage = 0xF000;  // a voltage stays unsigned
  uint8_t f[cloud::kTelemetryLen];
  build_common_data(v, f);
  iotcloud::Message m;
  m.topic = "ar/ebike/devices/861234567890123/common/data/";
  // Live telemetry travels as hex text, so the payload is two characters for each byte of the
  // frame.
  m.payload = iotcloud::hex(iotcloud::Bytes(f, f + sizeof f));
  return m;
}

using Json = nlohmann::json;

// Every line the console prints is one JSON object that a JSON parser takes.
Json parsed(const std::string& line) {
  // Parsing without exceptions returns a discarded value on bad input, which lets the check below
  // show the offending line. The checks do not stop the test, so the caller still gets the value.
  Json j = Json::parse(line, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
  EXPECT_TRUE(j.is_object()) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos) << "one line: " << line;
  return j;
}

TEST(ConsoleTelemetry, SignedFieldsArePrintedSigned) {
  iotcloud::Message m = record_with(-200, -5, -10, -300, 250);
  // 1766000010 is 19:33:30 on 17 December 2025 in UTC, the text expected below.
  m.received_utc = 1766000010u;
  Json j = parsed(iotcloud::to_json(m));
  EXPECT_EQ(j["kind"], "telemetry");
  EXPECT_EQ(j["received_utc"], "2025-12-17T19:33:30Z");
  EXPECT_EQ(j["motor_power_out_w"], -200);
  EXPECT_EQ(j["human_power_w"], -5);
  // The unit in the name is 10 mA, so -10 means -0.1 A and the -300 of the second battery means -3
  // A.
  EXPECT_EQ(j["battery1_current_10ma"], -10);
  EXPECT_EQ(j["battery2_current_10ma"], -300);
  EXPECT_EQ(j["battery3_current_10ma"], 250);
  EXPECT_EQ(j["unit_battery_voltage_mv"], 61440) << "a voltage stays unsigned";
  // The record was built without a fix; null keeps that apart from a real latitude of 0.
  EXPECT_TRUE(j["latitude_udeg"].is_null()) << "no fix: no data";
}

// A replayed record of the offline file: its time and its telemetry fields.
TEST(ConsoleTelemetry, StoredRecordsAreDecodedWithTheirTime) {
  // The stored record is built from the live one: its hex is turned back into bytes, and
  // offline_make_record packs these with the time the record was made.
  iotcloud::Message live = record_with(-200, 0, 0, 0, 0);
  iotcloud::Bytes tel;
  ASSERT_TRUE(iotcloud::unhex(live.payload, &tel));
  uint8_t rec[kStoredRecordLen];
  offline_make_record(tel.data(), 1766000000u, rec);
  iotcloud::Message m;
  // On this topic the payload is the binary record, not hex. The IMEI expected below appears
  // nowhere but in the topic.
  m.topic = "/iotresp/861234567890123";
  // The length is given because the record may hold zero bytes, at which a plain C string would
  // end.
  m.payload.assign(reinterpret_cast<const char*>(rec), sizeof rec);
  m.received_utc = 1766000100u;
  Json j = parsed(iotcloud::to_json(m));
  EXPECT_EQ(j["kind"], "stored_telemetry");
  EXPECT_EQ(j["imei"], "861234567890123");
  // The two times must not be mixed up: the record was made at 1766000000 and arrived 100 seconds
  // later, so 19:33:20 and 19:35:00.
  EXPECT_EQ(j["time"], 1766000000u);
  EXPECT_EQ(j["time_utc"], "2025-12-17T19:33:20Z");
  EXPECT_EQ(j["received_utc"], "2025-12-17T19:35:00Z");
  EXPECT_EQ(j["motor_power_out_w"], -200);
  // A single flipped bit must be enough for the record to lose its telemetry kind. It is then
  // printed whole as hex, two characters a byte, so nothing of it is lost to the reader.
  m.payload[50] ^= 1;  // damaged: shown as bytes
  Json d = parsed(iotcloud::to_json(m));
  EXPECT_EQ(d["kind"], "offline_record");
  EXPECT_EQ(d["payload_hex"].get<std::string>().size(), 2 * sizeof rec);
}

// Every kind the console prints, from every topic it watches, and topics or payloads with bytes
// a hand-made JSON writer gets wrong.
TEST(ConsoleJson, EveryKindIsOneParsableObject) {
  const std::string dev = "ar/ebike/devices/861234567890123/";
  // version and message id, then the rest of the frame
  auto frame = [](const iotcloud::Bytes& rest) { return "0102030578563412" + iotcloud::hex(rest); };
  // The extra data starts as all 0xFF, and fields left that way count as absent: display_model
  // comes out as null further down.
  iotcloud::Bytes extra(cloud::kExtraLen, 0xFF);
  // Six characters at offset 52 are the unit type. The 0xFF bytes after them must not show up in
  // the printed name.
  std::memcpy(extra.data() + 52, "Nodo20", 6);
  // Only the first byte of the ICCID is set, so it prints as 89 followed by the untouched FF
  // bytes.
  extra[18] = 0x89;
  struct Case {
    std::string topic, payload, kind;
  };
  // Beside the regular answers there are damaged ones: a command response cut after one byte
  // becomes "unknown", and text that is not hex becomes "not_a_frame". An eight-byte record is too
  // short to decode and stays an "offline_record"; its length is spelled out because it contains
  // zero bytes. The last two topics carry quotes, backslashes, a control character and a byte that
  // is not UTF-8.
  const Case cases[] = {
      {dev + "common/data/", record_with(1, 2, 3, 4, 5).payload, "telemetry"},
      {dev + "cmd/response/ab12", frame({0x06, 0x02, 0x00, 0x02, 0x00, 0x01, 0x00}), "cmd_response"},
      {dev + "extra_data/response/x", iotcloud::hex(extra), "extra_data_response"},
      {dev + "ota/response/r1", frame({0x03, 0x01, 0x00}), "ota_response"},
      {dev + "cmd/response/odd", frame({0x06}), "unknown"},
      {dev + "common/data/", "not hex", "not_a_frame"},
      {"/iotresp/861234567890123", std::string("\x5E\x00\x08\x00\x00\x00\x00\x00", 8), "offline_record"},
      {"some/other \"topic\"\\&<,", "\x01\x02", "other"},
      {"ar/ebike/devices/86\"\\\x01\xFF/common/data/", "zz", "not_a_frame"},
  };
  for (const Case& c : cases) {
    iotcloud::Message m;
    m.topic = c.topic;
    m.payload = c.payload;
    m.received_utc = 1766000000u;
    const std::string line = iotcloud::to_json(m);
    Json j = parsed(line);
    // value() with a default turns a missing key into an empty string, so the comparison fails
    // with the line shown.
    EXPECT_EQ(j.value("kind", ""), c.kind) << line;
    EXPECT_EQ(j.value("received_utc", ""), "2025-12-17T19:33:20Z") << line;
    // A lone 0xFF cannot stand in JSON text, which is UTF-8, so that topic cannot come back
    // unchanged. For it, only the parsing, the kind and the time are checked.
    if (c.topic.find('\xFF') == std::string::npos) {
      EXPECT_EQ(j.value("topic", ""), c.topic) << line;
    }
  }
  // received_utc is left unset here on purpose: the key must then be absent, not printed as a time
  // in 1970.
  iotcloud::Message ext;
  ext.topic = dev + "extra_data/response/x";
  ext.payload = iotcloud::hex(extra);
  Json e = parsed(iotcloud::to_json(ext));
  EXPECT_EQ(e["unit_type"], "Nodo20");
  EXPECT_EQ(e["iccid"], "89FFFFFFFFFFFFFFFFFF");
  EXPECT_TRUE(e["display_model"].is_null());
  EXPECT_EQ(e.count("received_utc"), 0u) << "not from a broker: no arrival time";

  // A request that got no answer is reported as an object of the same form, with the id and the
  // 900 seconds waited, so a script reads it like the other lines.
  Json t = parsed(iotcloud::timeout_json(dev + "ota/response/r1", "r1", 900, 1766000000u));
  EXPECT_EQ(t["kind"], "timeout");
  EXPECT_EQ(t["request_id"], "r1");
  EXPECT_EQ(t["waited_s"], 900);
  EXPECT_EQ(t["received_utc"], "2025-12-17T19:33:20Z");
}

TEST(ConsoleTopics, TheRequestIdTakesThePlaceOfTheWildcard) {
  const std::string imei = "861234567890123";
  // A request is published, and a publish topic may not contain a wildcard, so the id has to
  // replace it.
  EXPECT_EQ(iotcloud::request_topic(cloud::kTopicOtaReq, imei, "r7"),
            "ar/ebike/devices/" + imei + "/ota/request/r7");
  EXPECT_EQ(iotcloud::request_topic(cloud::kTopicCmdReq, imei, "x"),
            "ar/ebike/devices/" + imei + "/cmd/request/x");
  // its response topic carries the same id
  EXPECT_EQ(iotcloud::topic_of(cloud::kTopicCmdResp, imei, "x"),
            "ar/ebike/devices/" + imei + "/cmd/response/x");
}

TEST(ConsoleJson, ImeiIsFifteenDigits) {
  // The rejected ones are empty, 14 and 16 digits long, or 15 characters with a letter or a space
  // at the end. "+/#" matters because the IMEI becomes part of a topic, where those characters are
  // wildcards.
  EXPECT_TRUE(iotcloud::valid_imei("861234567890123"));
  for (const char* bad :
       {"", "86123456789012", "8612345678901234", "86123456789012a", "+/#", "86123456789012 "})
    EXPECT_FALSE(iotcloud::valid_imei(bad)) << bad;
}

}  // namespace

namespace {

using iottest::slurp;

// A live record with a position and an alarm, a stored one made earlier, one without a fix.
struct Exports : ::testing::Test {
  void SetUp() override { dir = iottest::make_temp_dir("iotexport"); }
  // rmdir removes only an empty directory, so a test that writes another file must add its name to
  // this list.
  void TearDown() override {
    for (const char* f : {"/t.csv", "/t.gpx", "/check.py"}) std::remove((dir + f).c_str());
    ::rmdir(dir.c_str());
  }
  static iotcloud::TelemetryRecord rec(double lat, double lon, uint8_t alarm, bool stored, uint32_t made) {
    telemetry_values v;
    std::memset(&v, 0, sizeof v);
    // Latitude 0 stands for "no fix" in this helper, so it cannot make a record on the equator.
    v.has_fix = lat != 0;
    // Positions are whole millionths of a degree: 51.5 becomes 51500000. Rounding is needed
    // because a product such as -4.1 * 1e6 may fall just short of the whole number, and a plain
    // cast would cut it.
    v.lat_udeg = static_cast<int32_t>(std::lround(lat * 1e6));
    v.lon_udeg = static_cast<int32_t>(std::lround(lon * 1e6));
    v.alt_m = 12;
    v.bike_speed = 253;
    v.alarm = alarm;
    v.motor_power_out = static_cast<uint16_t>(-200);
    uint8_t f[cloud::kTelemetryLen];
    build_common_data(v, f);
    iotcloud::TelemetryRecord r;
    r.imei = "861234567890123";
    r.record.assign(f, f + sizeof f);
    r.stored = stored;
    // The time made counts for stored records. Live ones are given 0 here, and the tests expect
    // their arrival time in its place.
    r.made_utc = made;
    return r;
  }
  std::string dir;
};

TEST_F(Exports, CsvHasOneNamedRowPerRecordAsItArrives) {
  iotcloud::CsvExport csv(dir + "/t.csv");
  ASSERT_TRUE(csv.ok());
  // The file is read while the exporter is still open, so the row must have left its buffers by
  // the time add returns.
  csv.add(rec(51.5, -4.1, 2, false, 0), 1766000010);
  std::string after_one = slurp(dir + "/t.csv");
  EXPECT_NE(after_one.find("received_utc,imei,kind,record_utc,latitude_udeg,longitude_udeg,altitude_m"),
            std::string::npos);
  EXPECT_EQ(std::count(after_one.begin(), after_one.end(), '\n'), 2)
      << "header and the row, readable at once";
  csv.add(rec(0, 0, 0, true, 1766000000), 1766000020);
  std::string all = slurp(dir + "/t.csv");
  // One long match checks the order of the columns as well as the values. For the live record both
  // times are the same, its arrival at 19:33:30.
  EXPECT_NE(all.find("2025-12-17T19:33:30Z,861234567890123,live,2025-12-17T19:33:30Z,51500000,-4100000,12"),
            std::string::npos)
      << all;
  // Three commas after the time mean that latitude and longitude are empty. Zeros there would be a
  // real place in the Atlantic.
  EXPECT_NE(all.find(",stored,2025-12-17T19:33:20Z,,,"), std::string::npos) << "no fix: empty cells\n" << all;
  EXPECT_NE(all.find(",-200,"), std::string::npos) << "signed fields signed";
}

TEST_F(Exports, GpxIsACompleteTrackInTimeOrderAfterEveryPoint) {
  iotcloud::GpxExport gpx(dir + "/t.gpx");
  ASSERT_TRUE(gpx.add(rec(51.5, -4.1, 0, false, 0), 1766000100));
  // The closing tag must already be there after the first point, so a reader can open the file at
  // any moment between two calls.
  std::string one = slurp(dir + "/t.gpx");
  EXPECT_EQ(one.rfind("<?xml", 0), 0u);
  EXPECT_NE(one.find("</gpx>\n"), std::string::npos) << "complete while the console runs";
  // A record without a fix still returns true: leaving it out is not a failure.
  ASSERT_TRUE(gpx.add(rec(0, 0, 0, false, 0), 1766000110));                // no fix: no point
  // This one arrives last, at 1766000120, but was made at 1766000050, 50 seconds before the live
  // point. Sorting by arrival would put it second.
  ASSERT_TRUE(gpx.add(rec(51.4, -4.0, 2, true, 1766000050), 1766000120));  // replayed, made earlier
  std::string g = slurp(dir + "/t.gpx");
  size_t points = 0;
  for (size_t at = g.find("<trkpt"); at != std::string::npos; at = g.find("<trkpt", at + 1)) ++points;
  EXPECT_EQ(points, 2u) << "the record without a fix has no point\n" << g;
  // The time in the point is the one the record was made, 19:34:10, not its arrival at 19:35:20.
  size_t earlier =
      g.find("<trkpt lat=\"51.400000\" lon=\"-4.000000\"><ele>12</ele><time>2025-12-17T19:34:10Z</time>");
  size_t later =
      g.find("<trkpt lat=\"51.500000\" lon=\"-4.100000\"><ele>12</ele><time>2025-12-17T19:35:00Z</time>");
  ASSERT_NE(earlier, std::string::npos) << g;
  ASSERT_NE(later, std::string::npos) << g;
  EXPECT_LT(earlier, later) << "in time order";
  // The speed is converted for this file: 253 tenths become 25.3 km/h.
  EXPECT_NE(g.find("<iot:speed_kmh>25.3</iot:speed_kmh><iot:motion_alarm>2</iot:motion_alarm>"),
            std::string::npos);
  EXPECT_NE(g.find("<trk><name>861234567890123</name>"), std::string::npos);
}

// What another program reads from the files: the GPX through an XML parser, the CSV through
// Python's csv module in strict mode, as a JSON summary.
Json read_back(const std::string& dir) {
  const std::string script = dir + "/check.py";
  {
    // The inner block closes the script file, which flushes it, before Python is started on it.
    std::ofstream f(script);
    f << "import csv, json, sys, xml.etree.ElementTree as ET\n"
         "ns = {'g': 'http://www.topografix.com/GPX/1/1', 'iot': 'urn:iotsvr:telemetry'}\n"
         "root = ET.parse(sys.argv[1]).getroot()\n"
         "trk = [{'name': t.find('g:name', ns).text,\n"
         "        'points': [{'time': p.find('g:time', ns).text,\n"
         "                    'received': p.find('g:extensions/iot:received', ns).text,\n"
         "                    'kind': p.find('g:extensions/iot:kind', ns).text}\n"
         "                   for p in t.iter('{http://www.topografix.com/GPX/1/1}trkpt')]}\n"
         "       for t in root.findall('g:trk', ns)]\n"
         "with open(sys.argv[2], newline='') as f:\n"
         "    rows = list(csv.reader(f, strict=True))\n"
         "print(json.dumps({'tracks': trk, 'rows': rows}))\n";
  }
  // stderr is joined to stdout, so a Python traceback lands in the text that fails to parse and is
  // shown in the failure message.
  const std::string cmd = "python3 " + script + " " + dir + "/t.gpx " + dir + "/t.csv 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  Json j = Json::parse(out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << "the files did not parse:\n" << out;
  return j;
}

// A topic level is any text a client chose: it must not break either file.
TEST_F(Exports, AStrangeUnitNameKeepsBothFilesWellFormed) {
  // The name mixes what each format treats specially: markup characters, a comma and a quote, a
  // control character, a valid two-byte UTF-8 letter and a lone 0xFF.
  const std::string strange = "86&<,\"x'>\x01\xC3\xA9\xFF";
  iotcloud::CsvExport csv(dir + "/t.csv");
  iotcloud::GpxExport gpx(dir + "/t.gpx");
  ASSERT_TRUE(csv.ok());
  auto live = rec(51.5, -4.1, 0, false, 0);
  live.imei = strange;
  auto stored = rec(51.4, -4.0, 0, true, 1766000050);
  stored.imei = strange;
  auto normal = rec(51.3, -4.2, 0, false, 0);
  // Arrival order is live, stored, normal, and the CSV rows must keep it. The GPX track must
  // instead put the stored record first, as it was made 50 seconds before the live one arrived.
  for (auto [r, at] : {std::pair{live, 1766000100u}, {stored, 1766000120u}, {normal, 1766000130u}}) {
    csv.add(r, at);
    ASSERT_TRUE(gpx.add(r, at));
  }
  Json j = read_back(dir);
  ASSERT_TRUE(j.contains("rows")) << j;
  const auto& rows = j["rows"];
  // The header and three records. A comma or quote that broke a row would change this count or the
  // number of cells.
  ASSERT_EQ(rows.size(), 4u) << j;
  for (const auto& row : rows) EXPECT_EQ(row.size(), rows[0].size()) << "one cell per column: " << row;
  // Only the 0xFF is replaced, by the three bytes of U+FFFD. The control character stays in the
  // CSV, whereas XML 1.0 does not allow it, so the track name below has a replacement there too.
  EXPECT_EQ(rows[1][1], "86&<,\"x'>\x01\xC3\xA9\xEF\xBF\xBD")
      << "the name, a byte that is not UTF-8 replaced";
  EXPECT_EQ(rows[2][2], "stored");
  EXPECT_EQ(rows[3][1], "861234567890123");
  // every numeric column names its unit, or is a count, code, flag or bit set
  for (const auto& col : rows[0]) {
    const std::string c = col.get<std::string>();
    // The comparison is with the whole name, so a column passes as soon as it carries a suffix.
    for (const char* bare : {"odometer", "range", "bike_speed", "cadence", "motor_power_out", "human_power"})
      EXPECT_NE(c, bare) << "no unit in " << c;
    if (c.find("voltage") != std::string::npos) {
      EXPECT_EQ(c.substr(c.size() - 3), "_mv") << c;
    }
    if (c.find("current") != std::string::npos) {
      EXPECT_EQ(c.substr(c.size() - 5), "_10ma") << c;
    }
  }
  // One track for each unit name: the two strange records share one and the normal record has its
  // own.
  ASSERT_EQ(j["tracks"].size(), 2u) << j;
  // The track is looked up by name, so the test does not depend on the order of the tracks.
  const Json* t = nullptr;
  for (const auto& k : j["tracks"])
    if (k["name"] == "86&<,\"x'>\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD") t = &k;
  ASSERT_NE(t, nullptr) << j;
  ASSERT_EQ((*t)["points"].size(), 2u) << j;
  // the stored record, made earlier, comes first; each point has its own time and its arrival
  EXPECT_EQ((*t)["points"][0]["time"], "2025-12-17T19:34:10Z");
  EXPECT_EQ((*t)["points"][0]["received"], "2025-12-17T19:35:20Z");
  EXPECT_EQ((*t)["points"][0]["kind"], "stored");
  EXPECT_EQ((*t)["points"][1]["time"], "2025-12-17T19:35:00Z");
  EXPECT_EQ((*t)["points"][1]["received"], "2025-12-17T19:35:00Z");
  EXPECT_EQ((*t)["points"][1]["kind"], "live");
}

TEST(ExportText, XmlAndCsvEscaping) {
  EXPECT_EQ(iotcloud::xml_text("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  EXPECT_EQ(iotcloud::xml_text("\xC3\xA9"), "\xC3\xA9") << "UTF-8 stays";
  // Three bytes are replaced one by one: the control character, the 0xFF, and a 0xC3 that begins a
  // two-byte letter but is followed by nothing.
  EXPECT_EQ(iotcloud::xml_text("x\x01\xFFy\xC3"), "x\xEF\xBF\xBD\xEF\xBF\xBDy\xEF\xBF\xBD");
  EXPECT_EQ(iotcloud::csv_field("plain"), "plain");
  EXPECT_EQ(iotcloud::csv_field("a,b"), "\"a,b\"");
  // Inside a quoted field a quote is written twice, so a field with quotes gets both the outer
  // pair and the doubled inner ones.
  EXPECT_EQ(iotcloud::csv_field("say \"hi\""), "\"say \"\"hi\"\"\"");
  // A line break is kept as it is within the quotes, so one record may span two lines of the file.
  EXPECT_EQ(iotcloud::csv_field("two\nlines"), "\"two\nlines\"");
  EXPECT_EQ(iotcloud::csv_field("\xFF"), "\xEF\xBF\xBD") << "the file stays UTF-8 text";
}

}  // namespace
