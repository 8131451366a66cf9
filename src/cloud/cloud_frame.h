// Cloud frames: the binary payloads carried as hex text on the unit's MQTT topics. One
// definition for the service and the cloud console (tools/iot-cloud includes this header).
//
// Every multi-byte number is little-endian. Bytes 0-3 are the version, bytes 4-7 the message
// id (echoed in responses, FF FF FF FF in telemetry); the rest depends on the topic.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/le.h"

namespace cloud {

// --- topics ("%s" after devices/ is the IMEI, the last "%s" of a response the request id) ---
inline constexpr const char kTopicExtraReq[] = "ar/ebike/devices/%s/extra_data/request/+";
inline constexpr const char kTopicCmdReq[] = "ar/ebike/devices/%s/cmd/request/+";
inline constexpr const char kTopicOtaReq[] = "ar/ebike/devices/%s/ota/request/+";
inline constexpr const char kTopicAdvReq[] = "ar/ebike/devices/%s/adv/request/+";
inline constexpr const char kTopicCommonData[] = "ar/ebike/devices/%s/common/data/";
inline constexpr const char kTopicCmdResp[] = "ar/ebike/devices/%s/cmd/response/%s";
inline constexpr const char kTopicExtraResp[] = "ar/ebike/devices/%s/extra_data/response/%s";
inline constexpr const char kTopicOtaResp[] = "ar/ebike/devices/%s/ota/response/%s";
inline constexpr const char kTopicIotResp[] = "/iotresp";

// --- limits -------------------------------------------------------------------------------
inline constexpr size_t kMaxFrame = 1024;         // binary frame buffers (receive and transmit)
inline constexpr size_t kMaxHex = 2 * kMaxFrame;  // hex text of the largest frame
inline constexpr size_t kImeiSize = 20;           // IMEI text buffer, terminator included
inline constexpr size_t kMinImeiLen = 10;         // a shorter IMEI is "not available"

// --- common header ------------------------------------------------------------------------
inline constexpr uint8_t kIoTVersion[4] = {0x01, 0x02, 0x03, 0x05};
inline constexpr size_t kOffVersion = 0;
inline constexpr size_t kOffMessageId = 4;
inline constexpr size_t kHeaderLen = 8;
// Telemetry and extra-data responses: 16-bit length of what follows, at byte 8.
inline constexpr size_t kOffRestLen = 8;

// --- command request / response -------------------------------------------------------------
inline constexpr size_t kOffCmdTarget = 8;
inline constexpr size_t kOffCmdId = 9;
inline constexpr size_t kOffCmdDataLen = 11;
inline constexpr size_t kOffCmdBody = 13;
inline constexpr size_t kMaxCmdBody = kMaxFrame - kOffCmdBody;  // 1,011

enum CmdId : uint16_t {
  kCmdNone = 0,
  kCmdBikeControl = 1,
  kCmdMotorLock = 2,
  kCmdLightControl = 3,
  kCmdSpeakerControl = 4,
  kCmdDiagnosis = 1001,
  kCmdReportInterval = 1002,
  kCmdSwitchServers = 1004,
};

// --- update order / response ----------------------------------------------------------------
inline constexpr size_t kOffOtaTarget = 8;
inline constexpr size_t kOffOtaDataLen = 9;
inline constexpr size_t kOffOtaAddress = 11;  // the URL, its bytes in reverse order, then mcu_id
inline constexpr size_t kOffOtaRespResult = 9;
inline constexpr size_t kOtaRespLen = 11;

// --- telemetry: the common data record --------------------------------------------------------
inline constexpr size_t kTelemetryLen = 108;
inline constexpr uint16_t kTelemetryRestLen = kTelemetryLen - 10;  // 98

// kCopied: the source's 16 bits as they came (the drive unit's powers, the packs' currents),
// read as two's complement because those devices send signed values.
enum class FieldType : uint8_t { kUnsigned, kSigned, kBits, kFiller, kCopied };

struct Field {
  const char* name;  // JSON name and CSV column in the console, with the unit of measure
  uint8_t offset;
  uint8_t width;
  FieldType type;
};

// The record after the 10-byte header. Fields marked kFiller are always FF.
inline constexpr Field kTelemetryFields[] = {
    {"latitude_udeg", 10, 4, FieldType::kSigned},
    {"longitude_udeg", 14, 4, FieldType::kSigned},
    {"altitude_m", 18, 2, FieldType::kSigned},
    {"gnss_snr_top4_sum_dbhz", 20, 2, FieldType::kUnsigned},
    {"lte_csq", 22, 1, FieldType::kUnsigned},
    {"odometer_m", 23, 4, FieldType::kUnsigned},
    {"range_0p1km", 27, 2, FieldType::kUnsigned},
    {"error_status", 29, 4, FieldType::kUnsigned},
    {"motor_power_out_w", 33, 2, FieldType::kCopied},
    {"human_power_w", 35, 2, FieldType::kCopied},
    {"bike_speed_0p1kmh", 37, 2, FieldType::kUnsigned},
    {"cadence_rpm", 39, 2, FieldType::kUnsigned},
    {"support_level", 41, 1, FieldType::kUnsigned},
    {"constant_a", 42, 2, FieldType::kUnsigned},
    {"constant_b", 44, 2, FieldType::kUnsigned},
    {"unit_battery_voltage_mv", 46, 2, FieldType::kUnsigned},
    {"battery1_soc_pct", 48, 1, FieldType::kUnsigned},
    {"battery1_voltage_mv", 49, 2, FieldType::kUnsigned},
    {"battery1_current_10ma", 51, 2, FieldType::kCopied},
    {"battery1_temperature_degc", 53, 1, FieldType::kUnsigned},
    {"filler_54", 54, 4, FieldType::kFiller},
    {"bits_field8", 58, 1, FieldType::kBits},
    {"motion_alarm", 59, 1, FieldType::kBits},
    {"cell_mcc", 60, 4, FieldType::kSigned},
    {"cell_mnc", 64, 4, FieldType::kSigned},
    {"cell_id", 68, 4, FieldType::kSigned},
    {"cell_tac", 72, 4, FieldType::kSigned},
    {"battery1_charging", 76, 1, FieldType::kUnsigned},
    {"battery_count", 77, 1, FieldType::kUnsigned},
    {"battery2_soc_pct", 78, 1, FieldType::kUnsigned},
    {"battery2_voltage_mv", 79, 2, FieldType::kUnsigned},
    {"battery2_current_10ma", 81, 2, FieldType::kCopied},
    {"filler_83", 83, 4, FieldType::kFiller},
    {"battery2_charging", 87, 1, FieldType::kUnsigned},
    {"battery2_temperature_degc", 88, 1, FieldType::kUnsigned},
    {"battery3_soc_pct", 89, 1, FieldType::kUnsigned},
    {"battery3_voltage_mv", 90, 2, FieldType::kUnsigned},
    {"battery3_current_10ma", 92, 2, FieldType::kCopied},
    {"filler_94", 94, 4, FieldType::kFiller},
    {"battery3_charging", 98, 1, FieldType::kUnsigned},
    {"battery3_temperature_degc", 99, 1, FieldType::kUnsigned},
    {"battery1_error", 100, 2, FieldType::kUnsigned},
    {"battery2_error", 102, 2, FieldType::kUnsigned},
    {"battery3_error", 104, 2, FieldType::kUnsigned},
    {"report_interval_s", 106, 2, FieldType::kUnsigned},
};

// Offsets the service writes by name (the same numbers as the table above).
namespace tel {
inline constexpr size_t kLat = 10, kLon = 14, kAlt = 18, kSnr = 20, kCsq = 22, kOdo = 23, kOdoRange = 27,
                        kErrorStatus = 29, kMotorPowerOut = 33, kHumanPower = 35, kBikeSpeed = 37,
                        kCadence = 39, kSupportLevel = 41, kConstA = 42, kConstB = 44, kUnitBattery = 46,
                        kBat1Soc = 48, kBat1Voltage = 49, kBat1Current = 51, kBat1Temp = 53, kFiller54 = 54,
                        kField8 = 58, kAlarm = 59, kMcc = 60, kMnc = 64, kCellId = 68, kTac = 72,
                        kBat1Charging = 76, kBatNumber = 77, kBat2Soc = 78, kBat2Voltage = 79,
                        kBat2Current = 81, kFiller83 = 83, kBat2Charging = 87, kBat2Temp = 88, kBat3Soc = 89,
                        kBat3Voltage = 90, kBat3Current = 92, kFiller94 = 94, kBat3Charging = 98,
                        kBat3Temp = 99, kBat1Error = 100, kBat2Error = 102, kBat3Error = 104, kInterval = 106;
}  // namespace tel

// --- extra-data response ----------------------------------------------------------------------
inline constexpr size_t kExtraLen = 170;
inline constexpr uint16_t kExtraRestLen = kExtraLen - 10;  // 160
inline constexpr const char kUnitType[] = "Nodo20";

struct Span {
  const char* name;
  uint8_t offset;
  uint8_t width;
  bool text;  // shown as text (else as hex bytes)
};

inline constexpr Span kExtraFields[] = {
    {"motor_sw_version", 10, 4, false}, {"motor_boot_version", 14, 4, false},
    {"iccid", 18, 10, false},           {"motor_serial", 28, 24, true},
    {"unit_type", 52, 6, true},         {"display_sw_version", 58, 4, false},
    {"display_model", 62, 20, true},    {"display_branch", 82, 30, true},
    {"motor_model", 112, 20, true},     {"motor_branch", 132, 30, true},
    {"gd32_sw_version", 162, 4, false}, {"ble_sw_version", 166, 4, false},
};

// --- topics and texts --------------------------------------------------------------------------
// Copies src into dst (size bytes, always terminated); false when it had to be cut.
inline bool copy_text(char* dst, size_t size, const char* src) {
  if (size == 0) return false;
  size_t i = 0;
  for (; src != nullptr && src[i] != '\0' && i + 1 < size; ++i) dst[i] = src[i];
  dst[i] = '\0';
  return src == nullptr || src[i] == '\0';
}

// A topic pattern with its "%s" filled in order by a, then b. False when it does not fit.
inline bool format_topic(char* out, size_t size, const char* pattern, const char* a, const char* b = "") {
  const char* args[2] = {a, b};
  int next = 0;
  size_t n = 0;
  for (const char* p = pattern; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 's' && next < 2) {
      for (const char* q = args[next++]; q != nullptr && *q != '\0'; ++q) {
        if (n + 1 >= size) return false;
        out[n++] = *q;
      }
      ++p;
      continue;
    }
    if (n + 1 >= size) return false;
    out[n++] = *p;
  }
  if (size == 0) return false;
  out[n] = '\0';
  return true;
}

// --- little-endian packing: base/le.h's, under the names the cloud code uses --------------------
using ::get_le;
using ::get_le16;
using ::get_le32;
using ::put_le16;
using ::put_le32;

}  // namespace cloud
