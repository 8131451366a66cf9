// The MQTT session with the cloud broker: connect and subscribe, publish, the library's
// callbacks, and the once-a-second supervision that redials and, as a stronger remedy, cycles
// the radio. Plain TCP through the Paho asynchronous client.
//
// The client handle has one owner: only connect_mqtt and free_mqtt (the supervision's redial,
// or the network supervision before a data call restart) create and destroy it, under the
// session lock; every other use of the handle takes that lock; the library's callbacks never
// use it and only record events for the client they were registered with.
#pragma once

#include <MQTTAsync.h>

#include <cstdint>

#include "iotsvr.h"
#include "platform/tls_check.h"

// Supervision: consecutive failed passes above which the session is redialled, and the value
// that makes the next pass redial at once.
inline constexpr int kMqttRedialAfter = 20;
inline constexpr int kMqttRedialNow = 26;
// Redials without a usable session in between after which the radio is cycled.
inline constexpr int kMqttRetriesBeforeRadio = 4;
// After the broker's certificate was refused: the wait before the next dial, doubled at each
// further refusal up to the last; the redial jitter window is added to each.
inline constexpr int kMqttCertBackoffFirstS = 120;
inline constexpr int kMqttCertBackoffMaxS = 1920;
inline constexpr int kMqttConnectTimeoutS = 3;
inline constexpr int kMqttRetryIntervalS = 5;
inline constexpr size_t kReqTopicSize = 64;

// The session, one value. Callbacks of the library only record the transitions marked (cb);
// the supervision acts on them.
//   no client  -> connecting   a redial created the client and started the connect
//   connecting -> connected    (cb) the broker accepted the connection
//   connected  -> subscribing  the next supervision pass sent the four subscriptions
//   subscribing-> usable       (cb) the first subscription was acknowledged
//   any        -> lost         (cb) connect or subscription failed, connection lost: redial
//   any        -> no client    free_mqtt
enum class MqttState : uint8_t { kNoClient, kConnecting, kConnected, kSubscribing, kUsable, kLost };
const char* mqtt_state_name(MqttState s);
MqttState mqtt_state();

int init_mqtt();
int opencpu_mqtt_recv_register(cloud_msg_handler handler);
int connect_mqtt();
// Slot 2: creates the client and starts the connect; 0 started, -1 not.
int opencpu_mqtt_connect(mqtt_conf* conf);
void free_mqtt();
// Slots 5 and 4: 1 when the library accepted the message, else 0.
int opencpu_mqtt_post(const char* topic, const uint8_t* data, int len);
int opencpu_mqtt_pub(const uint8_t* data, int len);
// opencpu_mqtt_post whose delivered(context, ...) runs on the library's thread once the broker
// acknowledged the message (QoS 1 PUBACK); a message that dies with its client (torn down
// before the acknowledgement) never calls it. Null delivered: as opencpu_mqtt_post.
int opencpu_mqtt_post_confirmed(const char* topic, const uint8_t* data, int len,
                                MQTTAsync_onSuccess* delivered, void* context);
// True while slot 5 (4) of the registered device table is this session's, so that a publish
// through the slot is a publish through this session (and its delivery can be confirmed).
bool mqtt_post_slot_is_ours();
bool mqtt_pub_slot_is_ours();
// opencpu_mqtt_pub with the delivery callback of opencpu_mqtt_post_confirmed.
int opencpu_mqtt_pub_confirmed(const uint8_t* data, int len, MQTTAsync_onSuccess* delivered, void* context);
// Harmless commands queued to wake the library's send thread for a message whose delivery was
// overdue (a lost wake-up of the library), since start.
int mqtt_send_wakeups();
// Verdict on the broker's certificate from the last TLS connect that failed (verified when the
// certificate was not at fault, or since the session was last usable). After a refusal for the
// certificate the supervision does not redial for minutes (kMqttCertBackoffFirstS, doubling), and
// does not cycle the radio for it.
platform::TlsVerdict mqtt_last_tls_verdict();
// Retained requests dropped since start (they would repeat at every new subscription).
int mqtt_retained_dropped();

int get_mqqt_connected();
int get_mqtt_subscribel();
int get_mqtt_status();
int set_mqtt_Reregister(int value);
// Supervision step: 0 nothing wrong or nothing to do, -1 the session is not usable.
int check_mqqt_connected();
void mqtt_lock();
void mqtt_unlock();

// Waits up to timeout_ms for the delivery of the last message accepted by opencpu_mqtt_post
// (before a restart, so the cloud learns the outcome). 1 delivered, 0 not.
int mqtt_wait_last_delivery(int timeout_ms);

// The library operations the session calls; tests replace them to drive the callbacks.
struct MqttOps {
  int (*create)(MQTTAsync* handle, const char* uri, const char* client_id, int persistence,
                void* persistence_context);
  int (*set_callbacks)(MQTTAsync handle, void* context, MQTTAsync_connectionLost* cl,
                       MQTTAsync_messageArrived* ma, MQTTAsync_deliveryComplete* dc);
  int (*connect)(MQTTAsync handle, const MQTTAsync_connectOptions* options);
  int (*subscribe)(MQTTAsync handle, const char* topic, int qos, MQTTAsync_responseOptions* r);
  int (*send_message)(MQTTAsync handle, const char* topic, const MQTTAsync_message* msg,
                      MQTTAsync_responseOptions* r);
  int (*is_connected)(MQTTAsync handle);
  int (*unsubscribe)(MQTTAsync handle, const char* topic, MQTTAsync_responseOptions* r);
  void (*destroy)(MQTTAsync* handle);
  int (*wait_for_completion)(MQTTAsync handle, MQTTAsync_token token, unsigned long timeout);
  void (*free_message)(MQTTAsync_message** msg);
  void (*free_mem)(void* ptr);
  int (*is_complete)(MQTTAsync handle, MQTTAsync_token token);
};

// --- test hooks -----------------------------------------------------------------------------
void mqtt_set_ops_for_test(const MqttOps* ops);  // null restores the library
// Counters back to their start values, no client.
void mqtt_reset_for_test();
int mqtt_failed_count_for_test();
int mqtt_retry_count_for_test();
int mqtt_force_redial_for_test();
// Benchmarks: leave the library's socket as it opens it (to measure what TCP_NODELAY saves).
void mqtt_set_nodelay_for_bench(bool on);
// The library callbacks, for tests that play the library.
void onConnect_Success(void* context, MQTTAsync_successData* response);
void onConnect_Failure(void* context, MQTTAsync_failureData* response);
void onSubscribe_Success(void* context, MQTTAsync_successData* response);
void onSubscribe_Failure(void* context, MQTTAsync_failureData* response);
void MQTT_Connect_Lost(void* context, char* cause);
int MQTT_Message_Arrivd(void* context, char* topic, int topic_len, MQTTAsync_message* message);
