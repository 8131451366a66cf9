// The update orders' tests: links that record what the orders did (responses, push answers on
// the bike bus, restarts, the delivery wait), and a fixture with a temporary root, the
// configuration the orders read and Debian's http.server for the images.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_peer.h"
#include "support/temp_root.h"
#include "update/ota.h"

namespace iottest {

// The configuration the fixture writes: a debug or sanitizer build passes as a library.
inline constexpr char kOtaOrdersIni[] = "[IotCfg]\nOtaLibraryMax=268435456\n";

// What the order handlers did through their links.
struct OtaRecord {
  std::mutex m;
  std::vector<std::vector<uint8_t>> responses;
  std::vector<std::vector<uint8_t>> answers;  // push answers on port 1
  int restarts_now = 0;
  int restarts_later = 0;
  int waited_ms = -1;
};
OtaRecord& ota_record();
// Forgets everything recorded.
void ota_record_clear();
// Links with an IMEI, a recorded response, delivery wait, restarts and push answers on port 1.
OtaLinks ota_recording_links();
// The last response (empty when none) and how many there were.
std::vector<uint8_t> ota_last_response();
size_t ota_responses();

class OtaOrderTest : public ::testing::Test {
 protected:
  // The recording links installed, nothing recorded, a root with the orders' directories and
  // kOtaOrdersIni loaded; the service clock runs 50 times faster (the orders' 1 s pauses).
  void SetUp() override;
  void TearDown() override;
  // The library selector's text ("" without one).
  std::string selector();
  // Writes content as /srv/name; the server starts at the first file.
  void serve(const std::string& name, const std::string& content);
  std::string url(const std::string& name);

  TempRoot root_;
  HttpPeer peer_;
};

}  // namespace iottest
