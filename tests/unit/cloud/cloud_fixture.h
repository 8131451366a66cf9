// A cloud-side fixture: a device table that records what the service publishes, a links table
// with an IMEI and scaled-down pauses, and a temporary unit root with a configuration file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/links.h"
#include "support/broker.h"
#include "support/temp_root.h"

namespace cloudtest {

inline constexpr const char kImei[] = "861234567890123";

struct Published {
  std::string topic;    // "" for the fixed response topic of dev_mqtt_pub
  std::string payload;  // as handed over (hex text, or binary for dev_mqtt_pub)
};

// Everything the fake table saw, in order.
std::vector<Published> published();
void clear_published();
// What the fake publish slots answer (1 accepted, 0 refused).
void set_publish_result(int rc);

// Hex text of bytes, upper case.
std::string hex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> unhex(const std::string& text);

// Links with the IMEI above and no-op pauses; the rest empty. Tests change fields and install.
CloudLinks base_links();

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Writes iot/conf/iot.ini with the given lines under [IotCfg] and loads it.
  void load_config(const std::string& lines);
  // Loads the file again as it is now (after a child changed it).
  void reload_config();
  iottest::TempRoot root_;
};

// The session against a real mosquitto (started by the test, plain or with TLS): the unit's own
// device table, the product's MQTT operations and the receive queue with its topic routing. After
// every test the session is freed and the broker ended by its PID.
class LiveSessionTest : public CloudTest {
 protected:
  void TearDown() override;
  // base_links() with the data call up: what a session dials with.
  static CloudLinks session_links();
  // Installs links and sets the session up to the point where supervision dials.
  void open_session(const CloudLinks& links);
  iottest::Broker broker_;
};

}  // namespace cloudtest
