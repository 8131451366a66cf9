/*
 * Exercises the file that holds telemetry records while there is no broker session: how records
 * are appended, bounded, repaired after a torn write and replayed. Hand-built or stored records go
 * into the file under the fixture's root, check_offline_mqtt_data() replays them, and the tests
 * compare what was published with what is left on disk. A record is a 6-byte header starting with
 * '^', the content and a CRC, and the replay finds the next record from the length in the header,
 * so one bad record ends the run.
 */
#include "cloud/offline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/cloud_frame.h"
#include "cloud/telemetry.h"
#include "cloud_fixture.h"
#include "config/config.h"
#include "core/devtable.h"
#include "iotsvr.h"
#include "platform/os.h"

namespace {

using cloudtest::published;

// CRC-16/ARC, computed here apart from the code under test: start value 0, bits taken lowest
// first, hence the reflected polynomial 0xA001 and the right shifts.
uint16_t crc_arc(const std::string& b) {
  uint16_t crc = 0;
  for (unsigned char x : b) {
    crc ^= x;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

// A record with the given content; the long form puts the length at bytes 4-5.
std::string record(const std::string& content, bool long_form = false) {
  // The length covers the whole record: 6 header bytes, the content and 2 CRC bytes, so "first"
  // gives 13. The short form has one byte for it and so holds at most 247 bytes of content; 248
  // make 256, which needs the long form.
  size_t n = content.size() + 8;
  std::string r;
  if (long_form) {
    r = {'^', 0, static_cast<char>(0xFF), 0, static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
  } else {
    r = {'^', 1, static_cast<char>(n), 2, 3, 4};
  }
  r += content;
  uint16_t c = crc_arc(r);
  // The CRC covers header and content and is stored high byte first, unlike the little-endian time
  // inside stored records.
  r += static_cast<char>(c >> 8);
  r += static_cast<char>(c & 0xFF);
  return r;
}

// The lambdas that stand in for the sleep and the publish capture nothing, so they record into
// globals. These outlive a test: SetUp clears g_sleeps, while a test that uses g_out clears it
// itself.
std::vector<int> g_sleeps;
std::vector<std::string> g_out;

class Offline : public cloudtest::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    g_sleeps.clear();
    CloudLinks l = cloudtest::base_links();
    // Recording the pause instead of waiting keeps the tests fast and lets them count the pauses.
    l.sleep_ms = [](int ms) { g_sleeps.push_back(ms); };
    cloud_links_set_for_test(&l);
  }
  std::vector<std::string> replay(const std::string& file) {
    root_.write(kOfflinePath, file);
    EXPECT_EQ(check_offline_mqtt_data(), 0);
    EXPECT_FALSE(root_.exists(kOfflinePath)) << "the file is deleted in every case";
    std::vector<std::string> out;
    for (const auto& p : published()) {
      EXPECT_EQ(p.topic, "") << "published on the fixed response topic";
      out.push_back(p.payload);
    }
    return out;
  }
};

TEST_F(Offline, ReplayCases) {
  // The content of c is three zero bytes, which would be lost if a record were handled as a
  // terminated string instead of by its length.
  const std::string a = record("first"), b = record("second record"), c = record(std::string(3, '\0'));
  const std::string big = record(std::string(248, 'x'), true);  // 256 bytes, length 01 00
  ASSERT_EQ(big.size(), 256u);
  ASSERT_EQ(static_cast<uint8_t>(big[4]), 0x01);
  std::string bad_crc = b;
  // One flipped bit in the last CRC byte is enough. In the replay case c is intact but follows the
  // bad record, so it must not be published either.
  bad_crc.back() ^= 0x01;
  std::string too_short = {'^', 0, 5, 0, 0, 0};
  // 505 + 8 = 513 bytes, with a valid CRC, so it is the length alone that gets this record
  // refused.
  std::string too_long = record(std::string(505, 'y'), true);  // 513 bytes
  struct Case {
    const char* what;
    std::string file;
    std::vector<std::string> want;
  } cases[] = {
      {"empty", "", {}},
      {"three good records", a + b + c, {a, b, c}},
      {"long length form", big + a, {big, a}},
      {"a bad CRC ends the replay", a + bad_crc + c, {a}},
      {"wrong start byte", "x" + a, {}},
      {"cut short", a + b.substr(0, 9), {a}},
      {"length below the header", too_short + a, {}},
      {"longer than the record buffer", too_long + a, {}},
  };
  for (const Case& k : cases) {
    cloudtest::clear_published();
    g_sleeps.clear();
    EXPECT_EQ(replay(k.file), k.want) << k.what;
    // One pause of 50 ms belongs to each published record; a refused record adds none.
    EXPECT_EQ(g_sleeps, std::vector<int>(k.want.size(), 50)) << k.what;
  }
}

TEST_F(Offline, NoFileNothingToDo) {
  EXPECT_EQ(check_offline_mqtt_data(), 0);
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(save_offline_mqtt_data(), 0);
}

// A replay whose session goes away stops there and keeps what was not published; the next
// replay goes on from that record, so every record arrives once.
TEST_F(Offline, ReplayWithoutASessionStopsAndKeepsTheRest) {
  std::vector<std::string> recs;
  std::string file;
  for (int i = 0; i < 6; ++i) {
    recs.push_back(record("record " + std::to_string(i)));
    file += recs.back();
  }
  root_.write(kOfflinePath, file);
  // Static so that the captureless lambda below can reach it; the assignment that follows sets it
  // afresh on every run of the test.
  static int accepted_left;
  accepted_left = 2;
  cloudtest::set_publish_result(1);
  // The transport refuses once its session is gone (after two records here).
  dev_opencpu_t table = {};
  table.mqtt_pub = [](const uint8_t* d, int n) {
    if (accepted_left <= 0) return 0;
    --accepted_left;
    std::string rec(reinterpret_cast<const char*>(d), static_cast<size_t>(n));
    g_out.push_back(rec);
    return 1;
  };
  devtable_reset_for_test();
  dev_opencpu_register(&table);
  g_out.clear();
  EXPECT_NE(check_offline_mqtt_data(), 0) << "the file is kept";
  ASSERT_TRUE(root_.exists(kOfflinePath));
  // Records 0 and 1 were accepted and are gone; the refused record 2 must still be there, as the
  // first one of the next replay.
  EXPECT_EQ(root_.read(kOfflinePath), recs[2] + recs[3] + recs[4] + recs[5]);
  accepted_left = 100;
  EXPECT_EQ(check_offline_mqtt_data(), 0);
  EXPECT_FALSE(root_.exists(kOfflinePath));
  EXPECT_EQ(g_out, recs) << "each record once, in order";
}

// Store-and-forward: off by default; on, every interval without a session leaves its record
// with the time it was made.
TEST_F(Offline, IntervalsWithoutASessionAreStoredWithTheirTime) {
  load_config("ReportingInterval=1\n");
  check_loop();
  EXPECT_FALSE(root_.exists(kOfflinePath)) << "off by default";
  load_config("ReportingInterval=1\nMqttOfflineStore=1\n");
  // The clock is read before and after the loop, so the stored times may fall into different
  // seconds without failing the test.
  const uint32_t before = static_cast<uint32_t>(platform::wall_seconds());
  for (int i = 0; i < 3; ++i) check_loop();
  const uint32_t after = static_cast<uint32_t>(platform::wall_seconds());
  std::string f = root_.read(kOfflinePath);
  ASSERT_EQ(f.size(), 3 * kStoredRecordLen);
  for (size_t at = 0; at < f.size(); at += kStoredRecordLen) {
    std::string r = f.substr(at, kStoredRecordLen);
    EXPECT_EQ(static_cast<uint8_t>(r[0]), 0x5E);
    EXPECT_EQ(static_cast<uint8_t>(r[2]), 120);
    // The time follows the 6-byte header, in bytes 6 to 9, and the telemetry starts at byte 10.
    uint32_t t = cloud::get_le32(reinterpret_cast<const uint8_t*>(r.data()) + 6);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    EXPECT_EQ(cloudtest::hex(std::vector<uint8_t>(r.begin() + 10, r.begin() + 20)), "01020305FFFFFFFF6200");
    uint16_t crc = crc_arc(r.substr(0, kStoredRecordLen - 2));
    EXPECT_EQ(static_cast<uint8_t>(r[118]), crc >> 8);
    EXPECT_EQ(static_cast<uint8_t>(r[119]), crc & 0xFF);
  }
}

// Time of the i-th stored record; with 120-byte records, i = 2 reads from offset 246. The string
// must hold that record in full, as nothing is checked here.
uint32_t time_of(const std::string& f, size_t i) {
  return cloud::get_le32(reinterpret_cast<const uint8_t*>(f.data()) + i * kStoredRecordLen + 6);
}

TEST_F(Offline, AFullFileDropsTheOldestRecords) {
  load_config("MqttOfflineStore=1\nMqttOfflineMax=1200\n");  // ten records
  uint8_t rec[cloud::kTelemetryLen] = {};
  for (uint32_t t = 1; t <= 25; ++t) ASSERT_EQ(offline_store(rec, t), 1);
  std::string f = root_.read(kOfflinePath);
  ASSERT_EQ(f.size() % kStoredRecordLen, 0u);
  size_t n = f.size() / kStoredRecordLen;
  EXPECT_LE(n, 10u);
  EXPECT_GE(n, 8u) << "an eighth of the file goes at a time, not more";
  // The times must run without a gap up to 25: if 9 records are left, they are 17 to 25.
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(time_of(f, i), 25 - (n - 1) + i) << "the newest, in order";
}

// A power cut while a record is written leaves half a record at the end; the start-up cuts it
// off, so the records written after it can still be read.
TEST_F(Offline, AHalfWrittenRecordIsCutOffAtStartUp) {
  // MqttOfflineStore is left out, yet offline_store() is expected to succeed: the setting does not
  // govern a direct call.
  load_config("MqttOfflineMax=100000\n");
  uint8_t rec[cloud::kTelemetryLen] = {};
  for (uint32_t t = 1; t <= 3; ++t) ASSERT_EQ(offline_store(rec, t), 1);
  std::string f = root_.read(kOfflinePath);
  // Three records are 360 bytes and the torn one adds 50. Without the cut, record 4 would start at
  // 410, the replay would read the fragment and the first 70 bytes of record 4 as one record, and
  // its CRC would fail.
  root_.write(kOfflinePath, f + f.substr(0, 50), 0600);
  init_offline_store();  // the setting is off: no replay thread, only the repair
  EXPECT_EQ(root_.read(kOfflinePath), f);
  ASSERT_EQ(offline_store(rec, 4), 1);
  g_out.clear();
  EXPECT_EQ(check_offline_mqtt_data(), 0);
  std::vector<uint32_t> times;
  for (const auto& p : published()) times.push_back(time_of(p.payload, 0));
  EXPECT_EQ(times, (std::vector<uint32_t>{1, 2, 3, 4}));
}

}  // namespace
