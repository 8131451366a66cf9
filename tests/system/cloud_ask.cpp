/*
 * Plays the cloud in system tests: brings the link up once the unit has its IMEI, then does
 * request and response over MQTT. The unit's console log, not the broker, tells whether a request
 * arrived, so the asking loop alternates between checking that log and draining the link.
 */
#include "system/cloud_ask.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cloud/cloud_frame.h"
#include "support/files.h"

namespace iotsys {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kAskAgain{5};

}  // namespace

std::string cloud_up(World& world, iotcloud::Link& link, std::string* imei) {
  if (!world.wait_for_imei(imei, std::chrono::seconds(60)))
    return "the unit printed no IMEI\n" + world.logs_tail();
  if (!link.connect("127.0.0.1", world.broker_port(), "", "", kBrokerWait))
    return "the console did not connect: " + link.error();
  return "";
}

iotcloud::Message ask_unit(const World& world, iotcloud::Link& link, const std::string& imei,
                           const Ask& ask) {
  const std::string id = iotcloud::fresh_request_id();
  const std::string resp = iotcloud::topic_of(ask.resp_pattern, imei, id);
  const std::string req = iotcloud::request_topic(ask.req_pattern, imei, id);
  // Subscribed before the first publish, so a quick answer is not missed; every repeat reuses the
  // same id, so an answer to any copy matches.
  const bool subscribed = link.subscribe(resp, kBrokerWait);
  EXPECT_TRUE(subscribed) << resp << ": " << link.error();
  if (!subscribed) return {};
  if (ask.seen) ask.seen({req, ask.payload});
  // The trailing space keeps a longer topic that merely begins with this one from matching.
  const std::string taken = "topic: " + req + " ";
  const auto end = Clock::now() + ask.timeout;
  iotcloud::Message m;
  // Once the unit has taken the request up it answers in its own time (an extra-data answer waits
  // for every part of the bike); another copy would only queue another round ahead of the next
  // request.
  while (Clock::now() < end) {
    if (iottest::slurp(world.path("/run/console.log")).find(taken) == std::string::npos) {
      const bool published = link.publish(req, ask.payload, kBrokerWait);
      EXPECT_TRUE(published) << req << ": " << link.error();
      if (!published) return {};
    }
    // Capped at the deadline: with a 20 s timeout, an untaken request goes out at about 0, 5, 10
    // and 15 s.
    const auto retry = std::min(end, Clock::now() + kAskAgain);
    while (link.next(&m, retry)) {
      if (ask.seen) ask.seen(m);
      if (m.topic == resp && (!ask.accept || ask.accept(m))) return m;
    }
  }
  return {};
}

int ota_result(const iotcloud::Message& response) {
  iotcloud::Bytes f;
  // The exact length check also guards the index below.
  if (response.topic.empty() || !iotcloud::unhex(response.payload, &f) || f.size() != cloud::kOtaRespLen)
    return -1;
  return f[cloud::kOffOtaRespResult];
}

}  // namespace iotsys
