// Cloud messages as the broker delivers them: a topic and a hex payload, through the receive
// queue's decoder and topic routing into the command parser (broker settings text included).
// Input: one byte topic length, the topic, then the payload text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cloud/cloud_frame.h"
#include "cloud/cmd.h"
#include "cloud/hex_text.h"
#include "cloud/links.h"
#include "cloud/queue.h"

namespace {

// Every command except the one that restarts the unit runs as in service; the broker text of
// that one goes through its parser (no configuration is loaded, so nothing is stored).
int command(const char* id, const uint8_t* data, int len) {
  if (len >= static_cast<int>(cloud::kOffCmdBody) &&
      cloud::get_le16(data + cloud::kOffCmdId) == cloud::kCmdSwitchServers) {
    int n = cloud::get_le16(data + cloud::kOffCmdDataLen);
    if (n > len - static_cast<int>(cloud::kOffCmdBody)) return -1;
    std::vector<uint8_t> body(data + cloud::kOffCmdBody, data + cloud::kOffCmdBody + n);
    ReverseTab(body.data(), n);
    return handle_mqtt_info(body.data(), n);
  }
  return iot_cmd_task_handle(id, data, len);
}

// The fuzz target's own links: a fixed IMEI and nothing else. The built-in table asks the modem
// for the IMEI at every answered command (and retries it), which held the target to about a
// hundred inputs a second without finding anything more.
int fixed_imei(char* out) {
  static const char kImei[] = "861234567890123";
  std::memcpy(out, kImei, sizeof kImei);
  return static_cast<int>(sizeof kImei - 1);
}
void no_pause(int) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    CloudLinks links{};
    links.get_imei = fixed_imei;
    links.sleep_ms = no_pause;
    cloud_links_set_for_test(&links);
    cloud_queue_init_for_test();
    cloud_queue_set_route_for_test(1, command);
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  size_t tlen = data[0];
  if (tlen > size - 1) tlen = size - 1;
  std::vector<char> topic(data + 1, data + 1 + tlen);
  topic.push_back('\0');
  const uint8_t* payload = data + 1 + tlen;
  int plen = static_cast<int>(size - 1 - tlen);
  dev_yun_recv_handler(topic.data(), payload, plen);
  handle_cloud_recv_task();

  // The decoder on its own, into a buffer exactly as large as it asks for.
  std::vector<uint8_t> out(static_cast<size_t>(plen / 2));
  at_chars_to_hex(reinterpret_cast<const char*>(payload), plen, out.data(), static_cast<int>(out.size()));
  return 0;
}
