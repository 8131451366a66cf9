#include "cloud/respond.h"

#include <cstdio>
#include <cstring>

#include "cloud/cloud_frame.h"
#include "cloud/cmd.h"
#include "cloud/hex_text.h"
#include "cloud/links.h"
#include "devops/devops.h"
#include "iotsvr.h"

namespace {
constexpr size_t kTopicSize = 128;
uint8_t g_frame[cloud::kMaxFrame];
char g_text[cloud::kMaxHex];
}  // namespace

uint8_t* cloud_respond_buffer() { return g_frame; }

int cloud_imei(char* out) {
  std::memset(out, 0, cloud::kImeiSize);
  const CloudLinks& l = cloud_links();
  char tmp[cloud::kImeiSize + 12] = {};
  int n = l.get_imei != nullptr ? l.get_imei(tmp) : 0;
  // Without a getter, or with a result of 0 or less, out stays empty and the length test below
  // reports the failure.
  if (n > 0) cloud::copy_text(out, cloud::kImeiSize, tmp);
  if (std::strlen(out) < cloud::kMinImeiLen) {
    std::printf("IMEI get failed \r");
    return 0;
  }
  return static_cast<int>(std::strlen(out));
}

int cloud_respond_frame(const char* topic_fmt, const char* id, const uint8_t* frame, int len) {
  char imei[cloud::kImeiSize];
  if (cloud_imei(imei) == 0) return 0;
  std::printf(" id: %s \r\n", id);
  char topic[kTopicSize];
  if (!cloud::format_topic(topic, sizeof topic, topic_fmt, imei, id)) return 0;
  std::printf(" %d /%s : pub topic:%s\n", __LINE__, __func__, topic);
  std::memset(g_text, 0, sizeof g_text);
  int n = at_hex_to_chars(frame, len, g_text, static_cast<int>(sizeof g_text));
  std::printf(" \r\n mqtt_post: %.*s \r\n", n, g_text);
  return dev_mqtt_post(topic, reinterpret_cast<const uint8_t*>(g_text), n);
}

int cloud_respond_cmd(const char* id, const uint8_t* request, const uint8_t* body, int body_len) {
  if (body_len < 0 || body_len > static_cast<int>(cloud::kMaxCmdBody)) return 0;
  // This is the buffer cloud_respond_buffer hands out, so neither request nor body may point into
  // it: they would be wiped before being read.
  std::memset(g_frame, 0, sizeof g_frame);
  int len = 0;
  build_cmd_response(request, body, body_len, g_frame, &len);
  std::printf("hex_len = %d\r\n", 2 * len);
  return cloud_respond_frame(cloud::kTopicCmdResp, id, g_frame, len);
}
