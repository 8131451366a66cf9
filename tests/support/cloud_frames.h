// Cloud frames as the tests write them and expect them back: the head every request and
// response starts with (IoTVersion 01 02 03 05, the message id 11 22 33 44, the target), a
// command frame and an update order. Spelt out here, not with the service's cloud/cloud_frame.h,
// so a fault there cannot hide in the expectation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/le_bytes.h"

namespace iottest {

// IoTVersion, MessageId 11 22 33 44, TargetAddress.
inline std::vector<uint8_t> cloud_head(uint8_t target) {
  return {0x01, 0x02, 0x03, 0x05, 0x11, 0x22, 0x33, 0x44, target};
}

// A command request or its response: the head, the command id, the body's length (claimed >= 0:
// that length instead, for a frame that lies about its body), the body.
inline std::vector<uint8_t> cloud_command(uint8_t target, uint16_t cmd, const std::vector<uint8_t>& body,
                                          int claimed = -1) {
  std::vector<uint8_t> f = cloud_head(target);
  for (uint8_t b : le_bytes(cmd, 2)) f.push_back(b);
  const uint32_t n = claimed < 0 ? static_cast<uint32_t>(body.size()) : static_cast<uint32_t>(claimed);
  for (uint8_t b : le_bytes(n, 2)) f.push_back(b);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// An update order: the head, the address's length, the address with its bytes reversed, and for
// a motor order the mcu id (mcu_id >= 0).
inline std::vector<uint8_t> cloud_ota_order(uint8_t target, const std::string& url, int mcu_id = -1) {
  std::vector<uint8_t> f = cloud_head(target);
  for (uint8_t b : le_bytes(static_cast<uint32_t>(url.size()), 2)) f.push_back(b);
  for (auto it = url.rbegin(); it != url.rend(); ++it) f.push_back(static_cast<uint8_t>(*it));
  if (mcu_id >= 0) f.push_back(static_cast<uint8_t>(mcu_id));
  return f;
}

}  // namespace iottest
