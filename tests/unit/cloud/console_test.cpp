// The console's decoding of the unit's telemetry: every field as the JSON value a person reads.
#include "iot-cloud/console.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cloud/cloud_frame.h"
#include "cloud/offline.h"
#include "cloud/telemetry.h"

namespace {

// A record whose power and current fields hold negative values (regeneration, charging).
iotcloud::Message record_with(int16_t motor, int16_t human, int16_t c1, int16_t c2, int16_t c3) {
  telemetry_values v;
  std::memset(&v, 0, sizeof v);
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
  m.payload = iotcloud::hex(iotcloud::Bytes(f, f + sizeof f));
  return m;
}

TEST(ConsoleTelemetry, SignedFieldsArePrintedSigned) {
  std::string j = iotcloud::to_json(record_with(-200, -5, -10, -300, 250));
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
  ASSERT_TRUE(iotcloud::unhex(live.payload, &tel));
  uint8_t rec[kStoredRecordLen];
  offline_make_record(tel.data(), 1766000000u, rec);
  iotcloud::Message m;
  m.topic = "/iotresp/861234567890123";
  m.payload.assign(reinterpret_cast<const char*>(rec), sizeof rec);
  std::string j = iotcloud::to_json(m);
  for (const char* want :
       {"\"kind\":\"stored_telemetry\"", "\"imei\":\"861234567890123\"", "\"time\":1766000000",
        "\"time_utc\":\"2025-12-17T19:33:20Z\"", "\"motor_power_out\":-200"}) {
    EXPECT_NE(j.find(want), std::string::npos) << want << " in " << j;
  }
  m.payload[50] ^= 1;  // damaged: shown as bytes
  EXPECT_NE(iotcloud::to_json(m).find("\"kind\":\"offline_record\""), std::string::npos);
}

}  // namespace
