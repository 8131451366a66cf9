/*
 * Answers a request for the unit's identity data. The handler keeps the request's message id,
 * gives up unless the SIM's ICCID is long enough, packs that into digit pairs, and has the frame
 * laid out in the responder's buffer before it is published. Source records are read through the
 * link table into areas preset to FF, so whatever a source does not supply goes out as FF bytes.
 */
#include "cloud/extra.h"

#include <cstdio>
#include <cstring>

#include "cloud/cloud_frame.h"
#include "cloud/links.h"
#include "cloud/respond.h"
#include "log/log.h"

namespace {

constexpr size_t kIccidSize = 32;
constexpr size_t kIccidMinLen = 5;  // 4 characters or fewer: not available
constexpr size_t kIccidDigits = 2 * kIccidBytes;

// A non-hex character gives 0, not an error, so one stray character does not stop the conversion.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// One source record: an area first set to FF, filled by its owner when available.
template <int N>
struct Area {
  uint8_t b[N];
  void fetch(int (*get)(uint8_t*)) {
    std::memset(b, 0xFF, sizeof b);
    if (get != nullptr) get(b);
  }
};

}  // namespace

void iccid_to_bytes(const char* iccid, uint8_t* out) {
  // Missing characters are zero bytes, which convert to 0 like any non-hex character.
  char digits[kIccidDigits] = {};
  size_t n = iccid != nullptr ? std::strlen(iccid) : 0;
  if (n > kIccidDigits) n = kIccidDigits;
  if (n > 0) std::memcpy(digits, iccid, n);
  if (n == kIccidDigits - 1) digits[n] = '0';
  for (size_t i = 0; i < kIccidBytes; ++i) {
    // The first character of a pair is the high nibble: "89" gives 0x89.
    out[i] = static_cast<uint8_t>((hex_value(digits[2 * i]) << 4) | hex_value(digits[2 * i + 1]));
  }
}

void build_extra_response(const uint8_t* request, const uint8_t* iccid, uint8_t* out, int* out_len) {
  const CloudLinks& l = cloud_links();
  Area<kMotorRecordLen> motor;
  Area<kDisplayRecordLen> display;
  Area<kBleRecordLen> ble;
  Area<kGdRecordLen> gd;
  // A null getter only presets the area to FF, so with the bike off both records are still defined
  // and read as no data.
  motor.fetch(nullptr);
  display.fetch(nullptr);
  if (l.get_BikeOnStatus != nullptr && l.get_BikeOnStatus() == 1) {
    motor.fetch(l.get_extra_motor_info_t);
    display.fetch(l.get_extra_display_info_t);
  } else {
    std::printf(" BikeOnStatus = POWER_OFF \r");
  }
  ble.fetch(l.get_extra_ble_info_t);
  gd.fetch(l.get_extra_gd_info_t);

  std::memcpy(out + cloud::kOffVersion, cloud::kIoTVersion, sizeof cloud::kIoTVersion);
  std::memcpy(out + cloud::kOffMessageId, request + cloud::kOffMessageId, 4);
  cloud::put_le16(out + cloud::kOffRestLen, cloud::kExtraRestLen);
  // The copies from here on leave no gap: they start at byte 10 and the last ends at 166 + 4 =
  // 170. The motor record is used to its end too, 76 + 30 = 106, so a changed field length must be
  // carried through the offsets that follow.
  std::memcpy(out + 10, motor.b + 48, 4);  // software version
  std::memcpy(out + 14, motor.b + 52, 4);  // boot version
  std::memcpy(out + 18, iccid, kIccidBytes);
  std::memcpy(out + 28, motor.b + 24, 24);  // serial number
  std::memcpy(out + 52, cloud::kUnitType, 6);
  std::memcpy(out + 58, display.b + 0, 4);    // software version
  std::memcpy(out + 62, display.b + 4, 20);   // model
  std::memcpy(out + 82, display.b + 24, 30);  // branch
  std::memcpy(out + 112, motor.b + 56, 20);   // model
  std::memcpy(out + 132, motor.b + 76, 30);   // branch
  std::memcpy(out + 162, gd.b + 0, 4);
  std::memcpy(out + 166, ble.b + 5, 4);
  *out_len = static_cast<int>(cloud::kExtraLen);
}

int post_iot_extra_message(const char* id, const uint8_t* frame, int len) {
  // Only the message id is read; a shorter frame answers with zeros there.
  uint8_t request[cloud::kHeaderLen] = {};
  if (frame != nullptr && len > 0) {
    std::memcpy(request, frame,
                len < static_cast<int>(sizeof request) ? static_cast<size_t>(len) : sizeof request);
  }
  const CloudLinks& l = cloud_links();
  char iccid[kIccidSize] = {};
  char tmp[kIccidSize + 16] = {};
  int n = l.get_iccid != nullptr ? l.get_iccid(tmp) : 0;
  if (n > 0) cloud::copy_text(iccid, sizeof iccid, tmp);
  size_t ilen = std::strlen(iccid);
  // Nothing is sent in this case. A missing getter or a failed read lands here too, since the text
  // is then empty.
  if (ilen < kIccidMinLen) return -1;
  std::printf("## iccid %s \r\n", iccid);
  std::printf("## iccid_len %d \r\n", static_cast<int>(ilen));
  if (ilen == kIccidDigits - 1) std::printf("## iccid_20 %s0 \r\n", iccid);
  uint8_t ccid[kIccidBytes];
  iccid_to_bytes(iccid, ccid);
  dhex("--->>> ccid_buf <<<---", ccid, kIccidBytes);

  uint8_t* out = cloud_respond_buffer();
  std::memset(out, 0, cloud::kMaxFrame);
  int out_len = 0;
  build_extra_response(request, ccid, out, &out_len);
  // The responder reports success as 1; this handler turns that into 0, and any other result into
  // -1.
  return cloud_respond_frame(cloud::kTopicExtraResp, id, out, out_len) == 1 ? 0 : -1;
}
