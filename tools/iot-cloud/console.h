// The cloud side of the unit's topics: a broker connection, request frames, and decoders that
// turn every frame the unit sends into one JSON object. Frame layouts come from the service's
// own header (cloud/cloud_frame.h).
#pragma once

#include <MQTTAsync.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace iotcloud {

using Bytes = std::vector<uint8_t>;

struct Message {
  std::string topic;
  std::string payload;        // as received (hex text for every frame topic)
  uint32_t received_utc = 0;  // when it arrived (UTC seconds); 0: not from a broker
};

// Why a connection could not be made, each its own exit status of the console (docs/CLOUD.md).
enum class ConnectError : uint8_t {
  kNone = 0,
  kUnknownHost,    // the name does not resolve
  kRefused,        // nothing listens on the port
  kUnreachable,    // no answer at all from the address (filtered, down), or another socket error
  kNotMqtt,        // something answered on the port but no MQTT broker (no CONNACK)
  kBrokerRefused,  // a broker answered and refused: bad user name or password, not authorised
};

struct LinkAccess;

// One broker connection (Paho asynchronous client, clean session, TCP_NODELAY set on its socket
// after the connect). Messages of the subscriptions queue up until taken with next().
class Link {
  friend struct LinkAccess;

 public:
  Link() = default;
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // False with error() and connect_error() set when the broker did not accept the connection in
  // time; the cause is told apart by resolving the name and opening a plain TCP connection first.
  bool connect(const std::string& host, int port, const std::string& user = "", const std::string& pass = "",
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  bool subscribe(const std::string& filter,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // QoS 1, waits for the broker's acknowledgement.
  bool publish(const std::string& topic, const std::string& payload,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // The next message, or false at the deadline.
  bool next(Message* out, std::chrono::steady_clock::time_point deadline);
  void close();
  const std::string& error() const { return error_; }
  ConnectError connect_error() const { return connect_error_; }
  // False once the broker connection was lost (the broker ended, the network went) until the
  // next successful connect(); the subscriptions must then be made again (clean session).
  bool connected();
  // Whether connect() sets TCP_NODELAY (on by default; off only to measure what it saves).
  void set_nodelay(bool on) { nodelay_ = on; }

 private:
  static int on_message(void* ctx, char* topic, int topic_len, MQTTAsync_message* m);
  static void on_lost(void* ctx, char* cause);
  bool wait_done(std::chrono::milliseconds timeout);

  MQTTAsync client_ = nullptr;
  std::string host_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Message> queue_;
  int done_ = 0;          // 0 pending, 1 success, -1 failure
  int failure_code_ = 0;  // Paho's code of the last failure (a CONNACK's return code for connect)
  bool connected_ = false;
  std::string error_;
  ConnectError connect_error_ = ConnectError::kNone;
  bool nodelay_ = true;
};

// --- requests -----------------------------------------------------------------------------------
// A fresh request identifier (the last level of the request topic) and message id.
std::string fresh_request_id();
uint32_t fresh_message_id();
std::string topic_of(const char* pattern, const std::string& imei, const std::string& id = "");
// A request topic: its pattern ends in "+", where the request identifier takes its place.
std::string request_topic(const char* pattern, const std::string& imei, const std::string& id);

// Command frame: target, command id, body. Exposed for the frames the console sends.
Bytes cmd_frame(uint32_t message_id, uint8_t target, uint16_t cmd, const Bytes& body);
// From the console's words ("lock", "light on", "interval 30", "echo 0102",
// "switch-server host:1883,user,pass"); false with a message in *error for anything else.
bool command_from_words(const std::vector<std::string>& words, uint16_t* cmd, Bytes* body,
                        std::string* error);
Bytes extra_frame(uint32_t message_id);
// Update order: target by name (mc, display, opencpu, ble, gd32) or number; URL reversed.
bool ota_frame(uint32_t message_id, const std::string& target, const std::string& url, int mcu_id, Bytes* out,
               std::string* error);

// --- decoding -------------------------------------------------------------------------------------
std::string hex(const Bytes& b);
bool unhex(const std::string& text, Bytes* out);
// One JSON object (no line end) for a message on any of the unit's topics; "received_utc" when
// the message has an arrival time.
std::string to_json(const Message& m);
// The object a request prints when no response came in time (kind "timeout").
std::string timeout_json(const std::string& topic, const std::string& request_id, int waited_s,
                         uint32_t now_utc);
// A request's IMEI as the unit's topics carry it: 15 decimal digits.
bool valid_imei(const std::string& imei);
// A telemetry record in a message: live on common/data/ (no time of its own) or replayed from
// the unit's offline file on /iotresp/<imei> (with the UTC seconds it was made at).
struct TelemetryRecord {
  std::string imei;
  Bytes record;  // the 108 bytes
  bool stored = false;
  uint32_t made_utc = 0;  // stored records only
};
bool telemetry_of(const Message& m, TelemetryRecord* out);
// A field's value (signed and copied fields sign-extended); false when the field holds no data
// (all FF).
bool field_value(const Bytes& record, const char* name, int64_t* value);

// Whether a response confirms the request it answers: the result 1 for lock/light/power/
// interval/switch, the same body for echo, any well-formed answer for extra data, result 1 for
// an update.
bool confirmed(const Message& response, uint16_t cmd, const Bytes& request_body);

}  // namespace iotcloud
