#include "cloud/cmd.h"

#include <cstdio>
#include <cstring>

#include "cloud/cloud_frame.h"
#include "cloud/hex_text.h"
#include "cloud/links.h"
#include "cloud/mqtt.h"
#include "cloud/queue.h"
#include "cloud/respond.h"
#include "config/config.h"
#include "iotsvr.h"
#include "log/log.h"
#include "sys/sys.h"

namespace {

using cloud::get_le16;

// Longest texts the broker record holds (its fields less the terminator) and the position the
// original scan treats as the end of the text.
constexpr int kHostMax = static_cast<int>(sizeof(mqtt_conf::hostip)) - 1;     // 63
constexpr int kUserMax = static_cast<int>(sizeof(mqtt_conf::user_name)) - 1;  // 31
constexpr int kPassMax = static_cast<int>(sizeof(mqtt_conf::user_pass)) - 1;  // 31
constexpr int kScanLimit = 63;

bool text_char(uint8_t c) { return c >= 32 && c <= 'z'; }

// The request body, bounded by what was received and by the frame buffer. Null (with one log
// line) when the frame is too short to carry its header or claims more body than it holds.
const uint8_t* checked_body(const uint8_t* frame, int len, int* body_len) {
  if (frame == nullptr || len < static_cast<int>(cloud::kOffCmdBody)) {
    mlog(0, "%d/%s command frame too short: %d\n", __LINE__, __func__, len);
    return nullptr;
  }
  int n = get_le16(frame + cloud::kOffCmdDataLen);
  if (n > len - static_cast<int>(cloud::kOffCmdBody) || n > static_cast<int>(cloud::kMaxCmdBody)) {
    mlog(0, "%d/%s dataValidLength %d exceeds the %d bytes received, refused\n", __LINE__, __func__, n,
         len - static_cast<int>(cloud::kOffCmdBody));
    return nullptr;
  }
  *body_len = n;
  return frame + cloud::kOffCmdBody;
}

// A dump's copy of a body or frame (receive thread only).
uint8_t g_shown[cloud::kMaxFrame];

// Steps 1 and 2 of every handler: the body into the scratch buffer; null when empty.
uint8_t* take_body(const uint8_t* frame, int len, int* body_len) {
  int n = 0;
  const uint8_t* src = checked_body(frame, len, &n);
  if (src == nullptr) return nullptr;
  uint8_t* body = get_request_cmdValue(src, n, body_len);
  if (*body_len == 0) {
    std::printf(" ## body_len = 0 \r");
    return nullptr;
  }
  std::printf("body_len = %d\r\n", *body_len);
  if (get_le16(frame + cloud::kOffCmdId) == cloud::kCmdSwitchServers) {
    std::memcpy(g_shown, body, static_cast<size_t>(*body_len));
    mask_broker_credentials(g_shown, *body_len);
    dhex("--->>> body <<<---", g_shown, *body_len);
  } else {
    dhex("--->>> body <<<---", body, *body_len);
  }
  return body;
}

uint8_t g_result_buf[cloud::kMaxCmdBody];

// The result of commands 1, 2, 3 and 1002: 16 bits little-endian in a body as long as the
// request's (a 1-byte request gets the low byte only; bytes after the result are zero).
int respond_result(const char* id, const uint8_t* frame, int body_len, uint16_t result) {
  std::printf("result = %d \r\n", result);
  std::memset(g_result_buf, 0, static_cast<size_t>(body_len));
  g_result_buf[0] = static_cast<uint8_t>(result);
  if (body_len > 1) g_result_buf[1] = static_cast<uint8_t>(result >> 8);
  dhex("--->>> result_buf <<<---", g_result_buf, body_len);
  return cloud_respond_cmd(id, frame, g_result_buf, body_len);
}

using BikeOp = int (*)(const uint8_t* cmd, uint16_t* result);

int bike_command(const char* id, const uint8_t* frame, int len, BikeOp op) {
  int n = 0;
  uint8_t* body = take_body(frame, len, &n);
  if (body == nullptr) return -1;
  uint16_t result = 0;
  uint8_t cmd[2] = {body[0], n > 1 ? body[1] : static_cast<uint8_t>(0)};
  if (op != nullptr) op(cmd, &result);
  return respond_result(id, frame, n, result == 1 ? 1 : 0);
}

// The port as the leading decimal digits (none gives 0); -1 when it does not fit 16 bits.
int parse_port(const uint8_t* p, int n) {
  int v = 0;
  for (int i = 0; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
    v = v * 10 + (p[i] - '0');
    if (v > 0xFFFF) return -1;
  }
  return v;
}

}  // namespace

void build_cmd_response(const uint8_t* request, const uint8_t* body, int body_len, uint8_t* out,
                        int* out_len) {
  if (body_len < 0) body_len = 0;
  std::memcpy(out + cloud::kOffVersion, cloud::kIoTVersion, sizeof cloud::kIoTVersion);
  std::memcpy(out + cloud::kOffMessageId, request + cloud::kOffMessageId, 4);
  out[cloud::kOffCmdTarget] = request[cloud::kOffCmdTarget];
  out[cloud::kOffCmdId] = request[cloud::kOffCmdId];
  out[cloud::kOffCmdId + 1] = request[cloud::kOffCmdId + 1];
  cloud::put_le16(out + cloud::kOffCmdDataLen, static_cast<uint16_t>(body_len));
  if (body_len > 0) std::memcpy(out + cloud::kOffCmdBody, body, static_cast<size_t>(body_len));
  *out_len = static_cast<int>(cloud::kOffCmdBody) + body_len;
  std::printf("dataValidLength = %d\r\n", body_len);
}

void mask_broker_credentials(uint8_t* body, int n) {
  // Read end for end: index i of the text is byte n - 1 - i of the body.
  auto at = [&](int i) { return body[n - 1 - i]; };
  int colon = -1;
  for (int i = 0; i < n && colon < 0; ++i) {
    if (at(i) == ':') colon = i;
  }
  if (colon < 0) return;
  for (int i = colon + 1; i < n; ++i) {
    if (at(i) != ',') continue;
    for (int j = i + 1; j < n; ++j) body[n - 1 - j] = '*';
    return;
  }
}

int cmd_printable_copy(const uint8_t* frame, int len, uint8_t* out, int cap) {
  if (frame == nullptr || len <= 0 || cap <= 0) return 0;
  int n = len < cap ? len : cap;
  std::memcpy(out, frame, static_cast<size_t>(n));
  if (n >= static_cast<int>(cloud::kOffCmdBody) &&
      get_le16(out + cloud::kOffCmdId) == cloud::kCmdSwitchServers) {
    int body = get_le16(out + cloud::kOffCmdDataLen);
    int room = n - static_cast<int>(cloud::kOffCmdBody);
    // A body claimed longer than what arrived is masked as far as it arrived: its end for end
    // reading is unknown, so all of it.
    if (body > room) {
      std::memset(out + cloud::kOffCmdBody, '*', static_cast<size_t>(room));
    } else {
      mask_broker_credentials(out + cloud::kOffCmdBody, body);
    }
  }
  return n;
}

int handle_mqtt_info(const uint8_t* text, int len) {
  if (text == nullptr || len <= 0) return 0;
  // The text ends at its first character outside the accepted range.
  int end = 0;
  while (end < len && text_char(text[end])) ++end;

  int colon = -1;
  for (int i = 0; i < end; ++i) {
    if (text[i] == ':') {
      colon = i;
      break;
    }
    if (text[i] == '*') return 0;
  }
  if (colon < 0 || colon >= kScanLimit) return 0;

  int commas[3] = {-1, -1, -1};
  int found = 0;
  for (int i = colon + 1; i < end && found < 3; ++i) {
    if (text[i] == ',') commas[found++] = i;
  }
  auto within = [](int pos) { return pos >= 0 && pos < kScanLimit; };

  int port_end = within(commas[0]) ? commas[0] : end;
  int port = parse_port(text + colon + 1, port_end - colon - 1);
  if (port < 0) return 0;

  char host[kHostMax + 1] = {};
  std::memcpy(host, text, static_cast<size_t>(colon));
  char user[kUserMax + 1] = {};
  char pass[kPassMax + 1] = {};
  bool have_user = within(commas[0]) && within(commas[1]);
  bool have_pass = have_user && !within(commas[2]);
  if (have_user) {
    int n = commas[1] - commas[0] - 1;
    if (n > kUserMax) return 0;
    std::memcpy(user, text + commas[0] + 1, static_cast<size_t>(n));
  }
  if (have_pass) {
    int n = end - commas[1] - 1;
    if (n > kPassMax) return 0;
    std::memcpy(pass, text + commas[1] + 1, static_cast<size_t>(n));
  }

  // All or nothing: a host, user or password the store could not read back whole would leave
  // the unit without broker settings after the restart this order causes.
  if (broker_settings_storable(host, have_user ? user : nullptr, have_pass ? pass : nullptr) != 1) {
    mlog(0, "%d/%s broker settings refused: the store cannot hold them whole\n", __LINE__, __func__);
    std::memset(pass, 0, sizeof pass);
    return 0;
  }
  int ok = set_domain_name(host) == 1 && set_port_number(port) == 1 ? 1 : 0;
  if (ok == 1 && have_user) ok = set_user_name(user);
  if (ok == 1 && have_pass) ok = set_user_pass(pass);
  std::memset(pass, 0, sizeof pass);
  return ok;
}

int handle_bike_control(const char* id, const uint8_t* frame, int len) {
  std::printf(" ## BIKE_CONTROL \r");
  return bike_command(id, frame, len, cloud_links().get_ctrl_ecu_info);
}

int handle_motor_lock(const char* id, const uint8_t* frame, int len) {
  std::printf(" ## MOTOR_LOCK \r");
  return bike_command(id, frame, len, cloud_links().get_ctrl_lock_info);
}

int handle_light_control(const char* id, const uint8_t* frame, int len) {
  std::printf(" ## FLASH_LIGHT_CONTROL \r");
  return bike_command(id, frame, len, cloud_links().get_ctrl_light_info);
}

int handle_diagnosis_message(const char* id, const uint8_t* frame, int len) {
  int n = 0;
  uint8_t* body = take_body(frame, len, &n);
  if (body == nullptr) return -1;
  return cloud_respond_cmd(id, frame, body, n);
}

int handle_report_interval(const char* id, const uint8_t* frame, int len) {
  std::printf(" ## REPORT_INTERVAL \r");
  int n = 0;
  uint8_t* body = take_body(frame, len, &n);
  if (body == nullptr) return -1;
  set_mqtt_report_interval(body[0]);
  return respond_result(id, frame, n, 1);
}

namespace {

// Whether the host of a switch-server text (before its first ':') is a broker the unit may log in
// to. An order to any other host would restart the unit into a session it refuses to open and
// leave it off the cloud; a text without a host is the parser's to refuse.
bool host_listed(const uint8_t* text, int n) {
  const void* colon = std::memchr(text, ':', static_cast<size_t>(n));
  if (colon == nullptr) return false;
  auto hl = static_cast<size_t>(static_cast<const uint8_t*>(colon) - text);
  if (hl == 0 || hl > static_cast<size_t>(kHostMax)) return false;
  char host[kHostMax + 1] = {};
  std::memcpy(host, text, hl);
  if (mqtt_host_allowed(host) == 1) return true;
  mlog(0, "%d/%s switch-server refused: %s is not an allowed broker\n", __LINE__, __func__, host);
  return false;
}

}  // namespace

int handle_switch_servers(const char* id, const uint8_t* frame, int len) {
  std::printf(" ## SWITCH_SERVERS \r");
  int n = 0;
  uint8_t* body = take_body(frame, len, &n);
  if (body == nullptr) return -1;
  ReverseTab(body, n);
  int ok = host_listed(body, n) ? handle_mqtt_info(body, n) : 0;
  std::memset(body, 0, static_cast<size_t>(n));  // it may hold the broker password
  std::printf("result = %d \r\n", ok);
  uint8_t result[2];
  cloud::put_le16(result, static_cast<uint16_t>(ok));
  int sent = cloud_respond_cmd(id, frame, result, sizeof result);
  if (ok == 1) {
    std::printf("ready to restart \r");
    // The outcome would be lost with the restart if the message were still in flight.
    if (sent == 1 && mqtt_wait_last_delivery(kRestartDeliveryWaitMs) != 1) {
      mlog(0, "%d/%s response not confirmed before restart\n", __LINE__, __func__);
    }
    reboot_system_now();
  }
  return 0;
}

int iot_cmd_task_handle(const char* id, const uint8_t* frame, int len) {
  if (frame == nullptr || len < static_cast<int>(cloud::kOffCmdDataLen)) {
    std::printf(" ## info->CmdId = %d \r\n", 0);
    return 0;
  }
  uint16_t cmd = get_le16(frame + cloud::kOffCmdId);
  std::printf(" ## info->CmdId = %d \r\n", cmd);
  switch (cmd) {
    case cloud::kCmdBikeControl:
      return handle_bike_control(id, frame, len);
    case cloud::kCmdMotorLock:
      return handle_motor_lock(id, frame, len);
    case cloud::kCmdLightControl:
      return handle_light_control(id, frame, len);
    case cloud::kCmdSpeakerControl:
      std::printf(" ## SPEAKER_CONTROL \r");
      return 0;
    case cloud::kCmdDiagnosis:
      return handle_diagnosis_message(id, frame, len);
    case cloud::kCmdReportInterval:
      return handle_report_interval(id, frame, len);
    case cloud::kCmdSwitchServers:
      return handle_switch_servers(id, frame, len);
    default:  // 0 and unknown ids: no response
      return 0;
  }
}
