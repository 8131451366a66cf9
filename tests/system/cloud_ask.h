// The system tests as the cloud asking the unit: a request on its topic with a fresh id, sent
// again until the unit has taken it up (it may still be subscribing), and the unit's response.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "iot-cloud/console.h"
#include "system/harness.h"

namespace iotsys {

// The cloud's side of a test coming up: waits until the unit has printed its IMEI (into *imei),
// then connects the console's link to the world's broker. Empty, or what did not come up (with the
// logs' tail).
std::string cloud_up(World& world, iotcloud::Link& link, std::string* imei);

struct Ask {
  const char* req_pattern;   // cloud::kTopic...Req
  const char* resp_pattern;  // cloud::kTopic...Resp
  std::string payload;       // as published (the frame's hex text)
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
  // Which message on the response topic is the answer: the first one it accepts (every one when
  // empty); the others are passed over.
  std::function<bool(const iotcloud::Message&)> accept;
  // Shown the request once as it is first published, then every message the link gives.
  std::function<void(const iotcloud::Message&)> seen;
};

// Subscribes to the response topic, publishes the request until the unit's console shows it taken
// up ("topic: <request topic> "), and waits for the answer. A failed subscribe or publish fails
// the test. The answer, or a message with an empty topic when none came within the timeout.
iotcloud::Message ask_unit(const World& world, iotcloud::Link& link, const std::string& imei, const Ask& ask);

// The result byte of an update order's response; -1 for anything else.
int ota_result(const iotcloud::Message& response);

}  // namespace iotsys
